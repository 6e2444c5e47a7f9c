#pragma once

#include "platform/media/PixelBuffer.h"

#include <QImage>
#include <QWidget>

#include <functional>
#include <memory>

namespace qv::ui {

// Shows the phone's picture on black, scaled to fit with its aspect ratio kept and centred.
// The picture is a 'BGRA' pixel buffer already converted for display; it is drawn straight
// from the buffer's memory, which the view holds while it shows it. Main thread.
class PreviewImageView final : public QWidget {
public:
    explicit PreviewImageView(QWidget* parent = nullptr);

    void setPicture(std::shared_ptr<const media::PixelBuffer> picture);
    void clear();
    bool hasPicture() const { return picture_ != nullptr; }
    const QImage& image() const { return image_; }
    // Where the picture is drawn, in the view's coordinates (the whole view without one).
    QRect pictureRect() const;
    // Draws the picture left–right swapped (in the same place).
    void setMirrored(bool mirrored);
    bool mirrored() const { return mirrored_; }

    // The view's size changed: the largest picture worth converting, in device pixels.
    std::function<void(int width, int height)> onDisplaySizeChanged;

    // The size rule of the picture area: `size` fitted into `rect`, centred.
    static QRectF aspectFit(const QSizeF& size, const QRectF& rect);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    std::shared_ptr<const media::PixelBuffer> picture_;
    QImage image_; // over picture_'s memory
    bool mirrored_ = false;
};

} // namespace qv::ui
