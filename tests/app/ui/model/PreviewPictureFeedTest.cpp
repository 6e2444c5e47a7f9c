// The decoder's side of a preview: pacing, the size it converts to, the one waiting picture,
// and the hand-over to a controller that may be gone. The main queue is pumped by the test.

#include "app/ui/model/PreviewPictureFeed.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/media/FourCC.h"
#include "tests/support/ManualTimeSource.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace qv::ui {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<media::PixelBuffer> frame(int w, int h) {
    return media::PixelBuffer::create(w, h, media::kPixelFormat420v).value();
}

class PreviewPictureFeedTest : public ::testing::Test {
protected:
    void SetUp() override {
        dispatch::MainQueue::shared().becomeMainThread();
        feed->setShowing(true);
        feed->onPicture = [this](std::shared_ptr<const media::PixelBuffer> picture, int w, int h) {
            shown.push_back({picture->width(), picture->height(), w, h});
        };
    }
    // As the decoder's output thread would.
    void decode(int w, int h) {
        std::thread([&] { feed->displayFrame(frame(w, h)); }).join();
    }
    // The hand-overs were posted before decode() returned: run what is due, without waiting.
    void pump() { dispatch::MainQueue::shared().pump(); }

    struct Shown {
        int width, height, sourceWidth, sourceHeight;
        bool operator==(const Shown&) const = default;
    };
    std::shared_ptr<qv::test::ManualTimeSource> time = std::make_shared<qv::test::ManualTimeSource>();
    std::shared_ptr<PreviewPictureFeed> feed = PreviewPictureFeed::create(time);
    std::vector<Shown> shown;
};

TEST_F(PreviewPictureFeedTest, ConvertsToTheDisplaySizeNeverAboveThePicturesOwn) {
    decode(3840, 2160); // no display size told yet: 960 × 540
    pump();
    feed->setDisplayPixelSize(1800, 1000);
    time->advance(40ms);
    decode(3840, 2160);
    pump();
    time->advance(40ms);
    decode(640, 360); // smaller than the display: as it is
    pump();
    EXPECT_EQ(shown, (std::vector<Shown>{{960, 540, 3840, 2160}, {1778, 1000, 3840, 2160}, {640, 360, 640, 360}}));
}

TEST_F(PreviewPictureFeedTest, OnePictureWaitsForTheMainQueueTheNewestOne) {
    // Three slots' pictures before the main queue runs: one hand-over, with the last.
    decode(64, 36);
    time->advance(40ms);
    decode(128, 72);
    time->advance(40ms);
    decode(256, 144);
    pump();
    EXPECT_EQ(shown, (std::vector<Shown>{{256, 144, 256, 144}}));
    EXPECT_EQ(feed->displayedFrames(), 3);
}

TEST_F(PreviewPictureFeedTest, NothingIsConvertedWhileNoWindowShowsItAndNobodyIsCalledOnceTheFeedIsGone) {
    feed->setShowing(false);
    decode(64, 36);
    pump();
    EXPECT_TRUE(shown.empty());
    EXPECT_EQ(feed->displayedFrames(), 1) << "paced and counted all the same";

    feed->setShowing(true);
    time->advance(40ms);
    decode(64, 36);
    feed.reset(); // the hand-over is posted; its feed goes before it runs
    pump();
    EXPECT_TRUE(shown.empty());
}

} // namespace
} // namespace qv::ui
