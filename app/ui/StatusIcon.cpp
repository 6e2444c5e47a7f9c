/*
 * Paints the tray icon in layers: an optional outline, the tinted glyph, then a halo and a
 * coloured dot on top. The glyph comes from an SVG or the icon theme and serves as an alpha mask,
 * so its own colours are lost. renderSquare() and icon() both build on render(), which loads the
 * glyph afresh through baseGlyph(). The one piece of state kept between calls is the asset path
 * override. A caller can sample the panel with panelColorAround(), turn that into a label with
 * glyphColorFor() and pass it in.
 */
#include "app/ui/StatusIcon.h"

#include <QCoreApplication>
#include <algorithm>
#include <cmath>
#include <cstdlib>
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
constexpr qreal kDotInset = 0.25;
// Returned by reference, so the setter and assetPath() work on the same string. It has no lock.
QString& assetOverride() {
    static QString path;
    return path;
}
} // namespace

void StatusIcon::setAssetPath(const QString& path) { assetOverride() = path; }

QString StatusIcon::assetPath() {
    if (!assetOverride().isEmpty()) return assetOverride();
    // <bundle>.app/Contents/MacOS/<executable> → <bundle>.app/Contents/Resources
    QDir dir(QCoreApplication::applicationDirPath());
    // The path is not checked for existence here; baseGlyph() finds out when the renderer reports
    // the file invalid.
    return QFileInfo(dir.absoluteFilePath("../Resources/MenuBarIcon.svg")).absoluteFilePath();
}

QImage StatusIcon::baseGlyph(qreal dpr) {
    const QSize pixels(qRound(kGlyphSize * dpr), qRound(kGlyphSize * dpr));
    QImage glyph(pixels, QImage::Format_ARGB32_Premultiplied);
    glyph.fill(Qt::transparent);
    // Set before a painter opens on the image, so the painter works in logical units and the 16 x
    // 16 rectangles below fill it at any ratio.
    glyph.setDevicePixelRatio(dpr);
    QSvgRenderer asset(assetPath());
    if (asset.isValid()) {
        QPainter p(&glyph);
        asset.render(&p, QRectF(0, 0, kGlyphSize, kGlyphSize));
        return glyph;
    }
    // If the theme has no such icon either, the glyph stays fully transparent and render() shows
    // only the dot.
    QIcon themed = QIcon::fromTheme("phone");
    if (!themed.isNull()) {
        QPainter p(&glyph);
        themed.paint(&p, QRect(0, 0, kGlyphSize, kGlyphSize));
    }
    return glyph;
}

QColor StatusIcon::dotColor(Dot dot) {
    switch (dot) {
    case Dot::streaming: return QColor(52, 199, 89);
    case Dot::cameraUnavailable: return QColor(255, 159, 10);
    // Leaves the switch for the red below, which therefore also covers a value outside the
    // enumerators.
    case Dot::noPhone: break;
    }
    return QColor(255, 59, 48);
}

QColor StatusIcon::glyphColorFor(const QColor& panel) {
    // WCAG relative luminance of the panel; the glyph takes whichever end contrasts more.
    auto linear = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    const double l = 0.2126 * linear(panel.redF()) + 0.7152 * linear(panel.greenF()) + 0.0722 * linear(panel.blueF());
    const QColor light(242, 242, 247), dark(28, 28, 30);
    // Contrast against white-ish and black-ish: (L1 + 0.05) / (L2 + 0.05).
    const double lightL = 0.88, darkL = 0.012;
    const double withLight = (lightL + 0.05) / (l + 0.05);
    const double withDark = (l + 0.05) / (darkL + 0.05);
    // The two contrasts meet at a luminance of about 0.19, and a tie goes to light. Mid grey (128,
    // 128, 128) has about 0.216: 3.5 with light against 4.3 with dark, so the glyph is dark.
    return withLight >= withDark ? light : dark;
}

QColor StatusIcon::panelColorAround(const QImage& image) {
    if (image.isNull()) return QColor();
    const int w = image.width(), h = image.height();
    // Samples sit slightly in from the edge: 1 pixel for a 22-pixel square, 3 for a 48-pixel one.
    const int in = std::max(1, std::min(w, h) / 16);
    const QPoint corners[] = {{in, in}, {w - 1 - in, in}, {in, h - 1 - in}, {w - 1 - in, h - 1 - in}};
    QColor best;
    int bestCount = 0;
    for (const QPoint& p : corners) {
        const QColor c = image.pixelColor(p);
        int count = 0;
        for (const QPoint& q : corners) {
            const QColor d = image.pixelColor(q);
            // The tolerance is on the sum of the three channel differences: greys 30 and 37 match
            // (21), greys 30 and 38 do not (24). Each corner is also compared with itself.
            if (std::abs(c.red() - d.red()) + std::abs(c.green() - d.green()) + std::abs(c.blue() - d.blue()) < 24)
                ++count;
        }
        // Strictly greater, so on a tie the earlier corner wins. The result is one sampled colour,
        // not an average.
        if (count > bestCount) {
            best = c;
            bestCount = count;
        }
    }
    return best;
}

// With the present sizes this is (15, 13), the middle of the dot's rectangle in render().
QPointF StatusIcon::dotCentre() { return {kWidth - kDotSize / 2.0, kHeight - kDotSize / 2.0}; }

QImage StatusIcon::render(Dot dotState, const QColor& label, qreal dpr, const QColor& outline) {
    QImage image(qRound(kWidth * dpr), qRound(kHeight * dpr), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    image.setDevicePixelRatio(dpr);

    // The glyph's shape in the label colour: fill, then keep what the glyph covers.
    QImage tinted(qRound(kGlyphSize * dpr), qRound(kGlyphSize * dpr), QImage::Format_ARGB32_Premultiplied);
    tinted.setDevicePixelRatio(dpr);
    tinted.fill(label);
    {
        QPainter p(&tinted);
        // DestinationIn multiplies the label fill by the glyph's alpha, so soft edges stay soft.
        // The block ends this painter before the image is drawn elsewhere.
        p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
        p.drawImage(QPointF(0, 0), baseGlyph(dpr));
    }

    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    if (outline.isValid()) {
        // The glyph's shape in the outline colour, one device pixel out in every direction.
        QImage edge(tinted.size(), QImage::Format_ARGB32_Premultiplied);
        edge.setDevicePixelRatio(dpr);
        edge.fill(outline);
        {
            QPainter e(&edge);
            e.setCompositionMode(QPainter::CompositionMode_DestinationIn);
            e.drawImage(QPointF(0, 0), baseGlyph(dpr));
        }
        // One device pixel in logical units, 0.5 at ratio 2. Eight shifted copies make the ring;
        // the tinted glyph must follow them, or they would cover it.
        const qreal step = 1 / dpr;
        for (int dx = -1; dx <= 1; ++dx)
            for (int dy = -1; dy <= 1; ++dy)
                if (dx || dy) p.drawImage(QRectF(dx * step, dy * step, kGlyphSize, kGlyphSize), edge);
    }
    p.drawImage(QRectF(0, 0, kGlyphSize, kGlyphSize), tinted);

    // The dot, in the lower right corner.
    const QRectF dot(kWidth - kDotSize, kHeight - kDotSize, kDotSize, kDotSize);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, qRound(255 * kHaloAlpha)));
    // The halo is 7.5 across and the disc over it 5.5, which leaves a dark ring 1 logical pixel
    // wide. Both come after the glyph because they overlap its lower right corner.
    p.drawEllipse(dot.adjusted(-kHaloGrowth, -kHaloGrowth, kHaloGrowth, kHaloGrowth));
    p.setBrush(dotColor(dotState));
    p.drawEllipse(dot.adjusted(kDotInset, kDotInset, -kDotInset, -kDotInset));
    return image;
}

QImage StatusIcon::renderSquare(Dot dot, const QColor& label, int pixels, const QColor& outline) {
    const qreal ratio = qreal(pixels) / kWidth;
    QImage drawn = render(dot, label, ratio, outline);
    // Back to 1 so that the drawing is copied pixel for pixel; with the ratio kept, it would be
    // painted at its 18 x 16 logical size.
    drawn.setDevicePixelRatio(1);
    QImage square(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    square.fill(Qt::transparent);
    QPainter p(&square);
    // The width fills the square and the height is centred: for 22 pixels the drawing is 22 x 20,
    // placed 1 pixel down.
    p.drawImage(QPoint((pixels - drawn.width()) / 2, (pixels - drawn.height()) / 2), drawn);
    return square;
}

QIcon StatusIcon::icon(Dot dot, const QColor& label, qreal dpr, const QColor& outline) {
    QIcon icon;
    // These pixmaps keep their ratio, so the 2x one has 36 x 32 pixels but still measures 18 x 16;
    // the tray squares are plain pixel sizes.
    for (qreal ratio : {qreal(1), qreal(2), dpr})
        icon.addPixmap(QPixmap::fromImage(render(dot, label, ratio, outline)));
    for (int size : kTraySizes) icon.addPixmap(QPixmap::fromImage(renderSquare(dot, label, size, outline)));
    return icon;
}

} // namespace qv::ui
