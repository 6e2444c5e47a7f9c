#pragma once

#include "app/ui/model/DigitalCrop.h"
#include "app/ui/model/DisplayGeometry.h"
#include "app/ui/model/PreviewControls.h"
#include "app/ui/model/PreviewGestures.h"
#include "platform/media/PixelBuffer.h"

#include <memory>
#include <string>

namespace qv::ui {

class PreviewWindowController;

// The window a PreviewWindowController shows itself in, as the controller drives it: built
// by the installed PreviewWindowSystem, owned by its controller, called on the main thread
// only. It reports the user's actions and the window's events back to the controller that
// created it (which outlives it).
class PreviewWindowView {
public:
    virtual ~PreviewWindowView() = default;

    virtual void setTitle(const std::string& title) = 0;
    // Brings the window to the front and makes it the key window.
    virtual void present() = 0;
    // Orders the window out (it stays built).
    virtual void orderOut() = 0;
    virtual bool isOnScreen() const = 0;

    // The window's frame in stored coordinates (DisplayRect).
    virtual DisplayRect frame() const = 0;
    virtual void setFrame(const DisplayRect& frame) = 0;
    // Centres the window on the primary screen's visible area.
    virtual void centre() = 0;

    // Floating above other windows ("Keep on Top") or a normal window.
    virtual void setFloating(bool floating) = 0;

    virtual void showControls(const PreviewControls& controls) = 0;

    // A picture converted for display: a 'BGRA' buffer of at most the display size.
    virtual void showPicture(std::shared_ptr<const media::PixelBuffer> picture) = 0;
    virtual void clearPicture() = 0;
    virtual bool showsPicture() const = 0;
    // A small full-frame picture for the crop map (about 320 wide), 'BGRA'.
    virtual void showThumbnail(std::shared_ptr<const media::PixelBuffer> thumbnail) = 0;

    // Where the picture is drawn in the overlay that takes the user's gestures (the whole
    // picture area while no picture is shown).
    virtual OverlayRect pictureRect() const = 0;
    // The crop map: the crop it outlines on the thumbnail; whether it has a thumbnail to show;
    // shown at once at full opacity; faded out (then hidden).
    virtual void setMiniMapCrop(const DigitalCrop& crop) = 0;
    virtual bool miniMapHasImage() const = 0;
    virtual void showMiniMap() = 0;
    virtual void fadeOutMiniMap() = 0;
    // Whether a drag would pan changed: the overlay's cursor follows.
    virtual void refreshCursor() = 0;
};

} // namespace qv::ui
