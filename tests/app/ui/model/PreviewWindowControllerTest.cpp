// The preview's connection states and crop hand-over, with a window that only records what
// it is told to show.

#include "app/ui/model/PreviewWindowController.h"
#include "app/ui/model/PreviewWindowSystem.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/media/FourCC.h"
#include "platform/sys/Timing.h"

#include "tests/app/ui/model/RecordingPreviewView.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace qv::ui {
namespace {

using namespace std::chrono_literals;

using test::RecordingSystem;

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

TEST_F(PreviewWindowControllerTest, ZoomAboveTheAllowedMaximumIsSentBackOnce) {
    preview->setConnected(true);
    sent.clear();
    preview->applyStatus(R"({"minZoom":1,"maxZoom":6,"zoom":5})");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], CameraCommand::setZoom(PhoneCameraState::kLensZoomCap));
}

} // namespace
} // namespace qv::ui
