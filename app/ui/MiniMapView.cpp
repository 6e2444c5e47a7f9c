/*
 * Paints a small picture of the whole frame with the crop outlined on it, and fades out by
 * animating a single opacity value. The setters store their input and schedule a repaint, and
 * paintEvent builds the result from crop_, image_ and opacity_. Showing and fading share one
 * animation, so showing the map again cancels a fade in progress.
 */
#include "app/ui/MiniMapView.h"

#include "platform/media/FourCC.h"

#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

namespace qv::ui {

MiniMapView::MiniMapView(QWidget* parent) : QWidget(parent), fade_(new QVariantAnimation(this)) {
    setObjectName(QStringLiteral("miniMap"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    resize(kWidth, kHeight);
    fade_->setDuration(kFadeMs);
    QObject::connect(fade_, &QVariantAnimation::valueChanged, this,
                     [this](const QVariant& v) { setOpacity(v.toDouble()); });
    QObject::connect(fade_, &QVariantAnimation::finished, this, [this] {
        // Hides only when the opacity has really run down, so a hidden widget always needs
        // showAtFullOpacity to come back.
        if (opacity_ < 0.01) hide();
    });
    hide();
}

void MiniMapView::setCrop(const DigitalCrop& crop) {
    if (crop == crop_) return;
    crop_ = crop;
    update();
}

void MiniMapView::setImage(const std::shared_ptr<const media::PixelBuffer>& thumbnail) {
    if (!thumbnail || thumbnail->pixelFormat() != media::kPixelFormatBGRA) return;
    // The QImage only wraps the thumbnail's memory; copy() gives image_ its own pixels, so the
    // buffer may go once this returns.
    image_ = QImage(thumbnail->baseAddress(), thumbnail->width(), thumbnail->height(),
                    qsizetype(thumbnail->bytesPerRow()), QImage::Format_RGB32)
                 .copy();
    update();
}

void MiniMapView::setOpacity(double opacity) {
    opacity_ = opacity;
    update();
}

void MiniMapView::showAtFullOpacity() {
    fade_->stop();
    setOpacity(1.0);
    if (isHidden()) show();
    raise();
}

void MiniMapView::fadeOut() {
    if (isHidden()) return;
    fade_->stop();
    // Starting from the current opacity avoids a jump: a fade restarted at 0.4 runs from 0.4 to 0.
    fade_->setStartValue(opacity_);
    fade_->setEndValue(0.0);
    fade_->start();
}

void MiniMapView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(opacity_);
    const QRectF bounds(rect());
    QPainterPath rounded;
    rounded.addRoundedRect(bounds, 4, 4);
    painter.setClipPath(rounded);
    painter.fillRect(bounds, QColor(0, 0, 0, 217));
    if (!image_.isNull()) {
        painter.save();
        painter.setOpacity(opacity_ * 0.6);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(bounds, image_);
        painter.restore();
    }
    const DigitalCrop c = crop_.clamped();
    // The crop covers 1/zoom of each dimension. At zoom 2 centred on 0.5, 0.5, side is 0.5, giving
    // a 96 by 54 rectangle at 48, 27 in a 192 by 108 view.
    const double side = 1.0 / c.zoom;
    const QRectF cropRect((c.cx - side / 2) * bounds.width(), (c.cy - side / 2) * bounds.height(),
                          side * bounds.width(), side * bounds.height());
    painter.setPen(QPen(QColor(255, 214, 10), 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(cropRect.adjusted(1, 1, -1, -1));
    painter.setPen(QPen(QColor(255, 255, 255, 128), 1));
    painter.drawRoundedRect(bounds.adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
}

} // namespace qv::ui
