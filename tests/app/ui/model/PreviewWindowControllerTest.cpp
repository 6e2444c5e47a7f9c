// The preview's connection states and crop hand-over, with a window that only records what
// it is told to show.

#include "app/ui/model/PreviewWindowController.h"
#include "app/ui/model/PreviewWindowSystem.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/media/FourCC.h"
#include "platform/sys/Timing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace qv::ui {
namespace {

using namespace std::chrono_literals;

class RecordingView final : public PreviewWindowView {
public:
    void setTitle(const std::string&) override {}
    void present() override { shown = true; }
    void orderOut() override { shown = false; }
    bool isOnScreen() const override { return shown; }
    DisplayRect frame() const override { return frame_; }
    void setFrame(const DisplayRect& f) override { frame_ = f; }
    void centre() override {}
    void setFloating(bool) override {}
    void showControls(const PreviewControls&) override {}
    void showPicture(std::shared_ptr<const media::PixelBuffer> p) override { picture = std::move(p); }
    void clearPicture() override { picture.reset(); }
    bool showsPicture() const override { return picture != nullptr; }
    void showThumbnail(std::shared_ptr<const media::PixelBuffer>) override {}

    bool shown = false;
    DisplayRect frame_;
    std::shared_ptr<const media::PixelBuffer> picture;
};

class RecordingSystem final : public PreviewWindowSystem {
public:
    std::unique_ptr<PreviewWindowView> createWindow(PreviewWindowController&) override {
        return std::make_unique<RecordingView>();
    }
    DisplayScreens screens() const override { return {}; }
    double displayScale() const override { return 1.0; }
};

class PreviewWindowControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        sys::Timing::setScaleForTesting(0.05);
        dispatch::MainQueue::shared().becomeMainThread();
        PreviewWindowSystem::install(std::make_shared<RecordingSystem>());
        ::setenv("XDG_CONFIG_HOME", "/nonexistent-quorvi-test-config", 1); // nothing stored
        preview->onCommand = [this](const CameraCommand& c) { sent.push_back(c); };
        preview->buildWindow();
    }
    void TearDown() override {
        sys::Timing::setScaleForTesting(0);
        PreviewWindowSystem::install(nullptr);
    }

    // Shows a picture as the decoder's thread would, and waits for the window to have it.
    void showAPicture() {
        std::thread([this] { preview->displayFrame(picture()); }).join();
        ASSERT_TRUE(dispatch::MainQueue::shared().pumpUntil([&] { return preview->window()->showsPicture(); }, 2s));
    }

    static std::shared_ptr<media::PixelBuffer> picture() {
        return std::get<std::shared_ptr<media::PixelBuffer>>(media::PixelBuffer::create(64, 36, media::kPixelFormat420v));
    }

    std::shared_ptr<PreviewWindowController> preview = PreviewWindowController::create();
    std::vector<CameraCommand> sent;
};

TEST_F(PreviewWindowControllerTest, ALostStreamWithAPictureReconnectsForAWhileThenResets) {
    preview->setConnected(true);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], CameraCommand::getStatus());
    preview->applyStatus(R"({"facing":"back","lenses":[{"id":"wide","name":"1x"},{"id":"ultra","name":"0.5x"}]})");
    ASSERT_EQ(preview->cameraState().lenses.size(), 2u);
    showAPicture();

    preview->setConnected(false);
    EXPECT_TRUE(preview->isReconnecting());
    EXPECT_EQ(preview->statusText(), "Reconnecting…");
    EXPECT_EQ(preview->cameraState().lenses.size(), 2u); // kept while reconnecting

    ASSERT_TRUE(dispatch::MainQueue::shared().pumpUntil([&] { return !preview->isReconnecting(); }, 2s));
    EXPECT_EQ(preview->statusText(), "Not connected");
    EXPECT_TRUE(preview->cameraState().lenses.empty());
    EXPECT_EQ(preview->cameraState().facing, PhoneCameraState::kUnknownFacing);
    EXPECT_FALSE(preview->window()->showsPicture());
}

TEST_F(PreviewWindowControllerTest, ReconnectingInTimeKeepsTheStateAndCancelsTheReset) {
    preview->setConnected(true);
    preview->applyStatus(R"({"facing":"front"})");
    showAPicture();
    preview->setConnected(false);
    preview->setConnected(true);
    EXPECT_FALSE(preview->isReconnecting());
    dispatch::MainQueue::shared().pumpUntil([] { return false; },
                                            std::chrono::duration_cast<std::chrono::milliseconds>(
                                                sys::Timing::scaled(PreviewWindowController::kReconnectFallback) * 3));
    EXPECT_EQ(preview->cameraState().facing, "front");
    EXPECT_EQ(sent.size(), 2u); // one getStatus per connection
}

TEST_F(PreviewWindowControllerTest, ALostStreamWithoutAPictureResetsAtOnce) {
    preview->setConnected(true);
    preview->applyStatus(R"({"facing":"front"})");
    preview->setConnected(false);
    EXPECT_FALSE(preview->isReconnecting());
    EXPECT_EQ(preview->statusText(), "Not connected");
    EXPECT_EQ(preview->cameraState().facing, PhoneCameraState::kUnknownFacing);
}

TEST_F(PreviewWindowControllerTest, ThePhonesCropIsIgnoredRightAfterALocalEdit) {
    std::vector<DigitalCrop> cropsSent;
    preview->onDigitalCrop = [&](const DigitalCrop& c) { cropsSent.push_back(c); };
    preview->setDigitalZoomAvailable(true);
    preview->setCropFromUser(DigitalCrop{2.0, 0.4, 0.6});
    ASSERT_EQ(cropsSent.size(), 1u);
    preview->applyPhoneCrop(DigitalCrop{3.0, 0.5, 0.5}); // an echo of an older state
    EXPECT_EQ(preview->crop(), (DigitalCrop{2.0, 0.4, 0.6}));

    // Leaving digital crop mode goes back to the identity without sending anything.
    preview->setDigitalZoomAvailable(false);
    EXPECT_EQ(preview->crop(), DigitalCrop::identity());
    EXPECT_EQ(cropsSent.size(), 1u);
}

TEST_F(PreviewWindowControllerTest, ZoomAboveTheAllowedMaximumIsSentBackOnce) {
    preview->setConnected(true);
    sent.clear();
    preview->applyStatus(R"({"minZoom":1,"maxZoom":6,"zoom":5})");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], CameraCommand::setZoom(PhoneCameraState::kLensZoomCap));
}

} // namespace
} // namespace qv::ui
