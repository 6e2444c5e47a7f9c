/*
 * Paints the status icon in memory: an SVG asset or a themed icon serves as an alpha mask for the
 * label colour, and a status dot on a dark halo goes on top. icon() calls render() once per pixel
 * ratio, and render() calls baseGlyph(), which loads the file at assetPath() anew each time.
 * Drawing is in logical pixels, since each image carries its device pixel ratio. The path override
 * is the only state shared between calls.
 */
#include "app/ui/StatusIcon.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QSvgRenderer>

namespace qv::ui {

namespace {
constexpr int kGlyphSize = 16;
// The halo under the dot: black at this opacity, 0.75 wider than the dot on each side.
constexpr qreal kHaloAlpha = 0.55;
constexpr qreal kHaloGrowth = 0.75;
// Drawn this far inside its 6 pixel square, the dot is 5.5 across and the halo 7.5.
constexpr qreal kDotInset = 0.25;
QString& assetOverride() {
    static QString path;
    return path;
}
} // namespace

// Takes effect at the next render; icons already built keep their pixmaps.
void StatusIcon::setAssetPath(const QString& path) { assetOverride() = path; }

QString StatusIcon::assetPath() {
    if (!assetOverride().isEmpty()) return assetOverride();
    // <bundle>.app/Contents/MacOS/<executable> → <bundle>.app/Contents/Resources
    QDir dir(QCoreApplication::applicationDirPath());
    return QFileInfo(dir.absoluteFilePath("../Resources/MenuBarIcon.svg")).absoluteFilePath();
}

QImage StatusIcon::baseGlyph(qreal dpr) {
    const QSize pixels(qRound(kGlyphSize * dpr), qRound(kGlyphSize * dpr));
    QImage glyph(pixels, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined pixels, and leftover alpha would show up in the mask.
    glyph.fill(Qt::transparent);
    glyph.setDevicePixelRatio(dpr);
    QSvgRenderer asset(assetPath());
    if (asset.isValid()) {
        QPainter p(&glyph);
        asset.render(&p, QRectF(0, 0, kGlyphSize, kGlyphSize));
        return glyph;
    }
    QIcon themed = QIcon::fromTheme("phone");
    if (!themed.isNull()) {
        QPainter p(&glyph);
        themed.paint(&p, QRect(0, 0, kGlyphSize, kGlyphSize));
    }
    // With neither source the glyph stays transparent, the tint is masked away and only the dot
    // and halo remain.
    return glyph;
}

QColor StatusIcon::dotColor(bool connected) {
    return connected ? QColor(52, 199, 89) : QColor(255, 59, 48);
}

QPointF StatusIcon::dotCentre() { return {kWidth - kDotSize / 2.0, kHeight - kDotSize / 2.0}; }

QImage StatusIcon::render(bool connected, const QColor& label, qreal dpr) {
    QImage image(qRound(kWidth * dpr), qRound(kHeight * dpr), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    image.setDevicePixelRatio(dpr);

    // The glyph's shape in the label colour: fill, then keep what the glyph covers.
    QImage tinted(qRound(kGlyphSize * dpr), qRound(kGlyphSize * dpr), QImage::Format_ARGB32_Premultiplied);
    tinted.setDevicePixelRatio(dpr);
    tinted.fill(label);
    {
        QPainter p(&tinted);
        // DestinationIn keeps the label colour in proportion to the glyph's alpha, so the glyph's
        // own colours drop out.
        p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
        p.drawImage(QPointF(0, 0), baseGlyph(dpr));
    }

    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.drawImage(QRectF(0, 0, kGlyphSize, kGlyphSize), tinted);

    // The dot, in the lower right corner.
    const QRectF dot(kWidth - kDotSize, kHeight - kDotSize, kDotSize, kDotSize);
    p.setPen(Qt::NoPen);
    // The halo is painted first so that the dot covers its middle.
    p.setBrush(QColor(0, 0, 0, qRound(255 * kHaloAlpha)));
    p.drawEllipse(dot.adjusted(-kHaloGrowth, -kHaloGrowth, kHaloGrowth, kHaloGrowth));
    p.setBrush(dotColor(connected));
    p.drawEllipse(dot.adjusted(kDotInset, kDotInset, -kDotInset, -kDotInset));
    return image;
}

QIcon StatusIcon::icon(bool connected, const QColor& label, qreal dpr) {
    QIcon icon;
    // A dpr of 1.5 gives images 18, 36 and 27 pixels wide.
    for (qreal ratio : {qreal(1), qreal(2), dpr}) icon.addPixmap(QPixmap::fromImage(render(connected, label, ratio)));
    return icon;
}

} // namespace qv::ui
