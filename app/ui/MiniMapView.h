#pragma once

#include "app/ui/model/DigitalCrop.h"
#include "platform/media/PixelBuffer.h"

#include <QImage>
#include <QWidget>

#include <memory>

class QVariantAnimation;

namespace qv::ui {

// The crop map in the preview's corner: the last full-frame thumbnail, dimmed, with the crop
// outlined in yellow on it. Hidden at creation; shown at full opacity on request, faded out
// over kFadeMs and then hidden. Mouse events pass through it. Main thread.
class MiniMapView final : public QWidget {
public:
    static constexpr int kWidth = 192;
    static constexpr int kHeight = 108;
    static constexpr int kFadeMs = 250;

    explicit MiniMapView(QWidget* parent = nullptr);

    void setCrop(const DigitalCrop& crop);
    const DigitalCrop& crop() const { return crop_; }
    // A 'BGRA' thumbnail of the whole frame (copied).
    void setImage(const std::shared_ptr<const media::PixelBuffer>& thumbnail);
    bool hasImage() const { return !image_.isNull(); }

    void showAtFullOpacity();
    void fadeOut();
    double opacity() const { return opacity_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void setOpacity(double opacity);

    DigitalCrop crop_;
    QImage image_;
    double opacity_ = 1.0;
    QVariantAnimation* fade_;
};

} // namespace qv::ui
