#include "app/ui/PreviewImageView.h"

#include "platform/media/FourCC.h"

#include <QPainter>
#include <QResizeEvent>

#include <algorithm>
#include <cmath>

namespace qv::ui {

PreviewImageView::PreviewImageView(QWidget* parent) : QWidget(parent) {
    // Qt no longer erases the background with this set, so paintEvent has to fill the whole view
    // itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
}

QRectF PreviewImageView::aspectFit(const QSizeF& size, const QRectF& rect) {
    if (size.width() <= 0 || size.height() <= 0 || rect.width() <= 0 || rect.height() <= 0) return rect;
    // The smaller ratio lets both sides fit: 1920 by 1080 in 800 by 600 takes 800/1920, giving 800
    // by 450 with 75 left above and below.
    const double scale = std::min(rect.width() / size.width(), rect.height() / size.height());
    const QSizeF fitted = size * scale;
    return QRectF(rect.center().x() - fitted.width() / 2, rect.center().y() - fitted.height() / 2, fitted.width(),
                  fitted.height());
}

void PreviewImageView::setPicture(std::shared_ptr<const media::PixelBuffer> picture) {
    if (!picture || picture->pixelFormat() != media::kPixelFormatBGRA) return;
    // Bytes B, G, R, A in memory are 0xAARRGGBB words on this little-endian machine: RGB32.
    image_ = QImage(picture->baseAddress(), picture->width(), picture->height(), qsizetype(picture->bytesPerRow()),
                    QImage::Format_RGB32);
    // Moved last: the calls above still read through picture, and the old buffer is released only
    // after image_ has stopped pointing into it.
    picture_ = std::move(picture);
    update();
}

void PreviewImageView::setMirrored(bool mirrored) {
    if (mirrored_ == mirrored) return;
    mirrored_ = mirrored;
    update();
}

void PreviewImageView::clear() {
    image_ = QImage();
    picture_.reset();
    update();
}

QRect PreviewImageView::pictureRect() const {
    if (image_.isNull()) return rect();
    return aspectFit(QSizeF(image_.size()), QRectF(rect())).toAlignedRect();
}

void PreviewImageView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    if (image_.isNull()) return;
    const QRectF target = aspectFit(QSizeF(image_.size()), QRectF(rect()));
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    if (mirrored_) {
        // About the picture's vertical centre line: it stays where it was, swapped.
        painter.translate(target.center().x() * 2, 0);
        painter.scale(-1, 1);
    }
    painter.drawImage(target, image_);
}

void PreviewImageView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (!onDisplaySizeChanged) return;
    // The whole area in device pixels: a maximised window gets a picture as sharp as the
    // screen allows (the feed never converts beyond the picture's own size).
    const double scale = devicePixelRatioF();
    const int w = int(std::lround(width() * scale));
    const int h = int(std::lround(height() * scale));
    onDisplaySizeChanged(w, h);
}

} // namespace qv::ui
