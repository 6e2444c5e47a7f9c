#pragma once

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QString>

namespace qv::ui {

// The menu-bar icon: the phone glyph tinted for the panel it sits on, and a dot in its lower
// right corner — green while a phone streams into the virtual camera, amber while a phone
// streams but the virtual camera is not there, red without a phone — on a dark halo so that
// it shows on light and dark panels alike. 18 x 16 logical pixels. Main thread.
class StatusIcon {
public:
    static constexpr int kWidth = 18;
    static constexpr int kHeight = 16;
    static constexpr int kDotSize = 6;
    // The square sizes the tray's icon carries, in pixels (panels ask for these).
    static constexpr int kTraySizes[] = {16, 22, 24, 32, 48};

    enum class Dot { noPhone, cameraUnavailable, streaming };

    // The glyph: the bundle's "MenuBarIcon" asset (Contents/Resources/MenuBarIcon.svg), else
    // the icon theme's phone icon, else nothing; 16 x 16 at the given device pixel ratio,
    // only its alpha counts.
    static QImage baseGlyph(qreal devicePixelRatio);
    // Where the asset is looked for: the running executable's bundle, unless another file
    // was set (an empty path restores the bundle's).
    static QString assetPath();
    static void setAssetPath(const QString& path);

    // The icon at one device pixel ratio; `label` is the colour the glyph is tinted with. An
    // `outline` colour (valid) rings the glyph with a one-pixel edge of it, for a panel whose
    // colour is not known: the glyph then shows on light and dark panels alike.
    static QImage render(Dot dot, const QColor& label, qreal devicePixelRatio, const QColor& outline = QColor());
    static QImage render(bool connected, const QColor& label, qreal devicePixelRatio) {
        return render(connected ? Dot::streaming : Dot::noPhone, label, devicePixelRatio);
    }
    // The icon drawn into a square of `pixels` (centred, as large as fits), at ratio 1.
    static QImage renderSquare(Dot dot, const QColor& label, int pixels, const QColor& outline = QColor());
    // The icon at 1x, 2x and the given ratio, and in every kTraySizes square, for the tray.
    static QIcon icon(Dot dot, const QColor& label, qreal devicePixelRatio, const QColor& outline = QColor());

    // The glyph's colour on a panel of this colour: near white on a dark panel, near black on
    // a light one (by the panel's relative luminance).
    static QColor glyphColorFor(const QColor& panel);
    // The panel's colour from pixels sampled around an icon drawn on it: the corners of the
    // icon's square, where the glyph never reaches (the most common of them).
    static QColor panelColorAround(const QImage& iconOnPanel);

    static QColor dotColor(Dot dot);
    static QColor dotColor(bool connected) { return dotColor(connected ? Dot::streaming : Dot::noPhone); }
    // The dot's centre in logical pixels, from the top left.
    static QPointF dotCentre();
};

} // namespace qv::ui
