#pragma once

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QString>

namespace qv::ui {

// The menu-bar icon: the phone glyph tinted with the panel's text colour, and a dot in its
// lower right corner, green while a phone streams and red otherwise, on a dark halo so
// that it shows on light and dark panels alike. 18 x 16 logical pixels. Main thread.
class StatusIcon {
public:
    static constexpr int kWidth = 18;
    static constexpr int kHeight = 16;
    static constexpr int kDotSize = 6;

    // The glyph: the bundle's "MenuBarIcon" asset (Contents/Resources/MenuBarIcon.svg), else
    // the icon theme's phone icon, else nothing; 16 x 16 at the given device pixel ratio,
    // only its alpha counts.
    static QImage baseGlyph(qreal devicePixelRatio);
    // Where the asset is looked for: the running executable's bundle, unless another file
    // was set (an empty path restores the bundle's).
    static QString assetPath();
    static void setAssetPath(const QString& path);

    // The icon at one device pixel ratio; `label` is the text colour it is tinted with.
    static QImage render(bool connected, const QColor& label, qreal devicePixelRatio);
    // The icon at 1x, 2x and the given ratio, for the tray.
    static QIcon icon(bool connected, const QColor& label, qreal devicePixelRatio);

    static QColor dotColor(bool connected);
    // The dot's centre in logical pixels, from the top left.
    static QPointF dotCentre();
};

} // namespace qv::ui
