// The preview's connection states and crop hand-over, with a window that only records what
// it is told to show.

#include "app/ui/model/PreviewWindowController.h"
#include "app/ui/model/PreviewWindowSystem.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/media/FourCC.h"
#include "platform/sys/Timing.h"
#include "tests/support/EnvScope.h"
#include "tests/support/ManualTimeSource.h"

#include "tests/app/ui/model/RecordingPreviewView.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace qv::ui {
namespace {

using namespace std::chrono_literals;

using test::RecordingSystem;

// Members are built in the order they are declared: the manual clock first, because create() takes
// it, then the environment override, so that it is already in force when the controller is
// created.
class PreviewWindowControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        dispatch::MainQueue::shared().becomeMainThread();
        // Has to come before buildWindow(), so that the window is made by the recording system
        // installed here.
        PreviewWindowSystem::install(std::make_shared<RecordingSystem>());
        preview->onCommand = [this](const CameraCommand& c) { sent.push_back(c); };
        preview->buildWindow();
    }
    void TearDown() override { PreviewWindowSystem::install(nullptr); }

    // Shows a picture as the decoder's thread would, and waits for the window to have it.
    void showAPicture() {
        // join() only means that displayFrame() has returned. The window gets the picture through
        // the main queue, which this thread has to pump itself.
        std::thread([this] { preview->pictureFeed().displayFrame(picture()); }).join();
        // A failed assertion here leaves only this helper; the calling test goes on.
        ASSERT_TRUE(dispatch::MainQueue::shared().pumpUntil([&] { return preview->window()->showsPicture(); }, 2s));
    }

    static std::shared_ptr<media::PixelBuffer> picture() {
        return media::PixelBuffer::create(64, 36, media::kPixelFormat420v).value();
    }

    // The controller's clock: the reconnect fallback comes when the test moves it.
    std::shared_ptr<qv::test::ManualTimeSource> time = std::make_shared<qv::test::ManualTimeSource>();
    qv::test::EnvScope config_{"XDG_CONFIG_HOME", "/nonexistent-quorvi-test-config"}; // nothing stored
    std::shared_ptr<PreviewWindowController> preview = PreviewWindowController::create(time);
    std::vector<CameraCommand> sent;
};

// The picture on show is what turns a lost connection into the reconnecting state. Without
// showAPicture() the controller resets at once, as ALostStreamWithoutAPictureResetsAtOnce checks.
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

    // Still reconnecting just before the fallback's time, reset once it has come.
    const auto fallback = sys::Timing::scaled(PreviewWindowController::kReconnectFallback);
    // The next timer is due after exactly the fallback, so the two steps below land on either side
    // of it: first 1 ms short, then right on it.
    ASSERT_EQ(time->untilNext(), fallback);
    time->advance(fallback - 1ms);
    // Runs whatever has been posted by now, so that a reset coming too early would show in the
    // next check.
    dispatch::MainQueue::shared().pump();
    EXPECT_TRUE(preview->isReconnecting());
    time->advance(1ms);
    ASSERT_TRUE(dispatch::MainQueue::shared().pumpUntil([&] { return !preview->isReconnecting(); }, 5s));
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
    EXPECT_EQ(time->pending(), 0u); // the reset was called off
    // Twice the fallback goes by, so a reset still scheduled would run here and wipe the facing
    // checked below.
    time->advance(sys::Timing::scaled(PreviewWindowController::kReconnectFallback) * 2);
    dispatch::MainQueue::shared().pump();
    EXPECT_EQ(preview->cameraState().facing, "front");
    EXPECT_EQ(sent.size(), 2u); // one getStatus per connection
}

// The clock is not moved and the queue is not pumped, so the reset has to be complete when
// setConnected(false) returns.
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
    // Drops the getStatus sent on connecting, so that the count below covers only what
    // applyStatus() sends.
    sent.clear();
    // The phone's own maximum of 6 would allow a zoom of 5; it is the lower cap in
    // PhoneCameraState that has the controller answer with a setZoom.
    preview->applyStatus(R"({"minZoom":1,"maxZoom":6,"zoom":5})");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], CameraCommand::setZoom(PhoneCameraState::kLensZoomCap));
}

} // namespace
} // namespace qv::ui
