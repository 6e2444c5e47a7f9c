// The preview controller's gestures over the picture: tap to focus and the delayed lock, pan,
// scroll, pinch and the zoom keys, the crop's throttled sending and the phone's echoes. Its
// clock is the test's; its delayed work runs on the main queue, pumped here, at the test time
// scale.

#include "app/ui/model/PreviewWindowController.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/media/FourCC.h"
#include "platform/sys/Timing.h"

#include "tests/app/ui/model/RecordingPreviewView.h"
#include "tests/support/EnvScope.h"
#include "tests/support/ManualTimeSource.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace qv::ui {
namespace {

using namespace std::chrono_literals;
using test::RecordingView;

// Two separate times drive these tests. advance() moves the manual clock that the controller was
// created with, while delayed work such as the focus lock waits in real time on the main queue,
// shortened by the time scale. A test that needs a delay to run out has to pump, and one that
// needs the throttle, the echo window or the status hold to pass has to advance.
class PreviewCropGesturesTest : public ::testing::Test {
protected:
    void SetUp() override {
        dispatch::MainQueue::shared().becomeMainThread();
        // Must come before buildWindow(): view() casts the window to RecordingView without a
        // check, so the window has to come from the recording system.
        PreviewWindowSystem::install(std::make_shared<test::RecordingSystem>());
        preview->onCommand = [this](const CameraCommand& c) { sent.push_back(c); };
        preview->onDigitalCrop = [this](const DigitalCrop& c) { crops.push_back(c); };
        preview->buildWindow();
        preview->setConnected(true);
        preview->setDigitalZoomAvailable(true);
        // Connecting may already have sent commands; the tests compare the whole list, so it
        // starts empty here.
        sent.clear();
    }
    // The installed system is global and would otherwise stay in place for the next test.
    void TearDown() override { PreviewWindowSystem::install(nullptr); }

    RecordingView& view() { return *static_cast<RecordingView*>(preview->window()); }
    // Runs no queued work: a crop that waits for its turn stays waiting until the main queue is
    // pumped.
    void advance(std::chrono::microseconds d) { clock->advance(d); }
    // Runs the main queue's due work for `d` of real time (delays are scaled for the test).
    static void pumpFor(std::chrono::nanoseconds d) {
        // The condition never holds, so the pump lasts the whole time. That is how the tests show
        // that nothing more arrives. The cast drops fractions of a millisecond.
        dispatch::MainQueue::shared().pumpUntil([] { return false; },
                                                std::chrono::duration_cast<std::chrono::milliseconds>(d));
    }
    static bool pumpUntil(const std::function<bool()>& condition) {
        // The five seconds are a real-time limit for a failing test; callers check the result,
        // since work that never came gives false.
        return dispatch::MainQueue::shared().pumpUntil(condition, 5s);
    }
    // A crop set by the phone long after any local edit.
    void phoneCrop(const DigitalCrop& crop) {
        // One second is well past the time in which a local edit shuts out the phone's crop:
        // PhoneEchoTest has it ignored at 0.3 s and adopted at 0.6 s. No pan may be under way, or
        // the crop is ignored all the same.
        advance(1s);
        preview->applyPhoneCrop(crop);
    }
    size_t countOf(std::string_view name) const {
        size_t n = 0;
        for (const auto& c : sent) n += c.name == name;
        return n;
    }
    static ScrollInput wheel(double notches) { return ScrollInput{0, notches, false, ScrollPhase::none, false}; }

    // Members are built in the order of declaration. The time scale and the config directory
    // therefore have to stand above the controller, to be in force when it is created and until it
    // is destroyed. At 0.05 a delay of one second takes 50 ms.
    qv::test::TimeScaleScope timeScale_{0.05};
    qv::test::EnvScope config_{"XDG_CONFIG_HOME", "/nonexistent-quorvi-test-config"}; // nothing stored
    std::shared_ptr<qv::test::ManualTimeSource> clock = std::make_shared<qv::test::ManualTimeSource>();
    // Takes the clock declared just above, so the two lines can't change places.
    std::shared_ptr<PreviewWindowController> preview = PreviewWindowController::create(clock);
    std::vector<CameraCommand> sent;
    std::vector<DigitalCrop> crops;
};

// ---- Tap to focus ----

struct ClickCase {
    const char* name;
    bool cropMode;
    DigitalCrop crop;
    // A point of the shown picture, from 0 to 1 on each axis; x and y below are the point of the
    // whole frame that the command should carry.
    NormalPoint clicked;
    double x, y;
    const char* status;
};

class FocusClickTest : public PreviewCropGesturesTest, public ::testing::WithParamInterface<ClickCase> {};

TEST_P(FocusClickTest, AClickFocusesOnTheFramePointUnderIt) {
    const auto& p = GetParam();
    phoneCrop(p.crop);
    if (!p.cropMode) preview->setDigitalZoomAvailable(false); // the crop is forgotten
    // The second argument is the click's number in a row: 1 for a single click, 2 for the second
    // of a double click.
    preview->handleClick(p.clicked, 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].name, CameraCommand::kSetFocusPoint);
    EXPECT_NEAR(sent[0].parameters["x"].get<double>(), p.x, 1e-9);
    EXPECT_NEAR(sent[0].parameters["y"].get<double>(), p.y, 1e-9);
    EXPECT_EQ(preview->statusText(), p.status);
}

// The frame point is the crop's centre plus the click's distance from the picture's middle,
// divided by the zoom. At zoom 2 the top-left corner gives 0.5 - 0.5 / 2 = 0.25; at zoom 4 around
// 0.875 the bottom-right corner gives 0.875 + 0.5 / 4 = 1.
INSTANTIATE_TEST_SUITE_P(
    Clicks, FocusClickTest,
    ::testing::Values(ClickCase{"Zoom2Centre", true, {2, 0.5, 0.5}, {0.5, 0.5}, 0.5, 0.5, "Focus 50%,50%"},
                      ClickCase{"Zoom2TopLeft", true, {2, 0.5, 0.5}, {0, 0}, 0.25, 0.25, "Focus 25%,25%"},
                      ClickCase{"Zoom4BottomRightCorner", true, {4, 0.875, 0.875}, {1, 1}, 1, 1, "Focus 100%,100%"},
                      // Lens mode maps through the identity whatever crop was last known.
                      ClickCase{"LensMode", false, {2, 0.3, 0.3}, {0.75, 0.25}, 0.75, 0.25, "Focus 75%,25%"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PreviewCropGesturesTest, TheFocusTextStaysAWhileBeforeThePicturesLineReturns) {
    // Shows pictures, as the decoder's thread would, until `done` holds (a picture goes on at
    // most every 1/30 s: a try too early is dropped and the next one waits its turn).
    auto showPicturesUntil = [this](const std::function<bool()>& done) {
        // Measured in real time, unlike the pacing: the manual clock moves on with each round and
        // can't tell that the test hangs.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            // Joined before the pump, so the picture has been handed to the feed from another
            // thread by the time the main queue runs.
            std::thread([this] {
                auto frame = media::PixelBuffer::create(64, 36, media::kPixelFormat420v);
                preview->pictureFeed().displayFrame(frame.value());
            }).join();
            advance(PreviewPictureFeed::kMinDisplayInterval); // the next picture's slot
            dispatch::MainQueue::shared().pump(10ms);
            if (done()) return true;
        }
        return false;
    };
    const std::string pictureLine = "Decode OK — 64×36";
    ASSERT_TRUE(showPicturesUntil([&] { return preview->statusText() == pictureLine; }));
    preview->handleClick({0.5, 0.5}, 1);
    // Three more pictures have to go by while the focus text is up; with none, the text would stay
    // even if pictures were free to overwrite it. Their slots move the test clock too, so they
    // must fit within the hold time.
    const int64_t shown = preview->pictureFeed().displayedFrames();
    ASSERT_TRUE(showPicturesUntil([&] { return preview->pictureFeed().displayedFrames() >= shown + 3; }));
    EXPECT_EQ(preview->statusText(), "Focus 50%,50%");
    advance(PreviewWindowController::kGestureStatusHold + 1ms);
    // The hold's end alone isn't enough here: the condition is looked at after a further picture
    // has been fed.
    EXPECT_TRUE(showPicturesUntil([&] { return preview->statusText() == pictureLine; }));
}

// What happens between the second click and the end of the lock's delay.
enum class AfterDoubleClick { nothing, streamDrops, streamDropsAndReturns, thirdClick };

struct LockCase {
    const char* name;
    AfterDoubleClick then;
    size_t locks;
};

class DoubleClickLockTest : public PreviewCropGesturesTest, public ::testing::WithParamInterface<LockCase> {};

TEST_P(DoubleClickLockTest, ADoubleClickLocksFocusAndExposureLaterUnlessSomethingComesFirst) {
    const auto& p = GetParam();
    phoneCrop({2, 0.5, 0.5});
    preview->handleClick({0, 0}, 1);
    preview->handleClick({0, 0}, 2);
    // Two clicks, one focus command: the first click focuses at 0.5 - 0.5 / 2 = 0.25, and the
    // second just starts the wait for the lock.
    EXPECT_EQ(sent, std::vector<CameraCommand>{CameraCommand::setFocusPoint(0.25, 0.25)});
    EXPECT_EQ(preview->statusText(), "Locking focus & exposure…");
    dispatch::MainQueue::shared().pump(); // not at once
    EXPECT_EQ(countOf(CameraCommand::kSetAEAFLock), 0u);

    switch (p.then) {
    case AfterDoubleClick::nothing: break;
    case AfterDoubleClick::streamDrops: preview->setConnected(false); break;
    // The drop must cancel the lock for good. If the lock merely checked the connection when its
    // delay ended, it would go out here, to a stream that came back in between.
    case AfterDoubleClick::streamDropsAndReturns:
        preview->setConnected(false);
        preview->setConnected(true);
        break;
    // Starts the wait anew at another point: the corner (1, 1) at zoom 2 is 0.5 + 0.5 / 2 = 0.75
    // of the frame, which the final status text must name.
    case AfterDoubleClick::thirdClick: preview->handleClick({1, 1}, 3); break;
    }
    // The queue waits in real time, so the delay is scaled here just as the fixture scales it.
    const auto wait = sys::Timing::scaled(PreviewWindowController::kAEAFLockDelay);
    if (p.locks > 0) {
        ASSERT_TRUE(pumpUntil([&] { return countOf(CameraCommand::kSetAEAFLock) > 0; }));
    }
    // Where no lock is expected, this is the wait in which a wrong one would show up.
    pumpFor(wait * 3); // long enough for a second one
    EXPECT_EQ(countOf(CameraCommand::kSetAEAFLock), p.locks);
    if (p.locks == 0) return;
    EXPECT_EQ(sent.back(), CameraCommand::setAEAFLock(true));
    EXPECT_TRUE(preview->controls().aeafLocked);
    EXPECT_EQ(preview->statusText(),
              p.then == AfterDoubleClick::thirdClick ? "AE/AF locked at 75%,75%" : "AE/AF locked at 25%,25%");
}

INSTANTIATE_TEST_SUITE_P(
    Endings, DoubleClickLockTest,
    ::testing::Values(LockCase{"LocksAfterTheDelay", AfterDoubleClick::nothing, 1},
                      LockCase{"NotWhenTheStreamDrops", AfterDoubleClick::streamDrops, 0},
                      LockCase{"NotWhenTheStreamDropsEvenIfItReturns", AfterDoubleClick::streamDropsAndReturns, 0},
                      LockCase{"AThirdClickReplacesIt", AfterDoubleClick::thirdClick, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Pan and the throttle ----

TEST_F(PreviewCropGesturesTest, DraggingRightByTheWholePictureAtZoomTwoStopsAtTheEdge) {
    phoneCrop({2, 0.5, 0.5});
    // The map needs a thumbnail; without one it stays hidden even when zoomed.
    view().miniMapImage = true;
    preview->handlePan(0, 0, PanPhase::began);
    EXPECT_TRUE(preview->isPanning());
    EXPECT_TRUE(view().miniMapShown);
    // The picture is 960 x 540 here, so this is its full width. At zoom 2 that is half the frame,
    // which would put cx at 0.5 - 0.5 = 0; the crop must stay inside the frame, so cx stops at 0.5
    // / 2 = 0.25.
    preview->handlePan(960, 0, PanPhase::changed);
    EXPECT_EQ(preview->crop(), (DigitalCrop{2, 0.25, 0.5}));
    EXPECT_EQ(view().miniMapCrop, preview->crop());
    advance(5ms);
    // 135 of 540 is a quarter of the height, an eighth of the frame at zoom 2: cy goes from 0.5 to
    // 0.375.
    preview->handlePan(0, 135, PanPhase::changed); // a quarter down, within 1/30 s: waits
    EXPECT_EQ(crops.size(), 1u);
    // Moves nothing itself, but ending the pan sends the crop that was waiting.
    preview->handlePan(0, 0, PanPhase::ended); // forced
    EXPECT_FALSE(preview->isPanning());
    EXPECT_EQ(crops, (std::vector<DigitalCrop>{{2, 0.25, 0.5}, {2, 0.25, 0.375}}));
    // The map lingers, then fades.
    EXPECT_TRUE(view().miniMapShown);
    ASSERT_TRUE(pumpUntil([&] { return !view().miniMapShown; }));
    pumpFor(50ms);
    EXPECT_EQ(crops.size(), 2u); // nothing was left waiting
}

struct DragRateCase {
    const char* name;
    int eventsPerSecond;
};

class FastDragTest : public PreviewCropGesturesTest, public ::testing::WithParamInterface<DragRateCase> {};

// The main queue isn't pumped during the drag, so crops leave either at once from an event or
// forced by the end. At 1000 events a second, one goes out every 34 ms: 30 in all, and the forced
// one makes 31, the very limit.
TEST_P(FastDragTest, AOneSecondDragSendsAtMostThirtyOneCropsTheLastOneFinal) {
    const int rate = GetParam().eventsPerSecond;
    phoneCrop({4, 0.5, 0.5});
    preview->handlePan(0, 0, PanPhase::began);
    // Left across half the picture in one second, one event per 1/rate s.
    for (int i = 1; i <= rate; ++i) {
        // The division rounds down: at 60 Hz a step is 16666 µs. Two steps, 33332 µs, are still
        // within the 1/30 s, so every third event sends.
        advance(std::chrono::microseconds(1000000 / rate));
        preview->handlePan(-480.0 / rate, 0, PanPhase::changed);
    }
    preview->handlePan(0, 0, PanPhase::ended);
    EXPECT_LE(crops.size(), 31u);
    EXPECT_GE(crops.size(), 15u);
    ASSERT_FALSE(crops.empty());
    EXPECT_EQ(crops.back(), preview->crop());
    // The steps add up to 480 of 960, half the width, divided by zoom 4. Dragging left moves the
    // centre right, to 0.625, short of the edge stop at 0.875.
    EXPECT_NEAR(preview->crop().cx, 0.5 + 0.5 / 4, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Rates, FastDragTest,
                         ::testing::Values(DragRateCase{"Mouse60Hz", 60}, DragRateCase{"Mouse125Hz", 125},
                                           DragRateCase{"Mouse1000Hz", 1000}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each notch adds 0.1. The crop at 1.1 leaves at once; 1.2 waits and is replaced by 1.3, so 1.2 is
// never sent.
TEST_F(PreviewCropGesturesTest, AnEditInsideTheIntervalGoesOutLaterWithTheNewestCrop) {
    preview->handleScroll(wheel(1), NormalPoint{0, 0});
    advance(5ms);
    preview->handleScroll(wheel(1), NormalPoint{0, 0});
    advance(5ms);
    preview->handleScroll(wheel(1), NormalPoint{0, 0});
    ASSERT_EQ(crops.size(), 1u);
    ASSERT_TRUE(pumpUntil([&] { return crops.size() == 2; }));
    EXPECT_EQ(crops.back(), preview->crop());
    EXPECT_NEAR(preview->crop().zoom, 1.3, 1e-9);
    // A send left over from the replaced edit would come in this time.
    pumpFor(100ms);
    EXPECT_EQ(crops.size(), 2u);
}

// ---- Scroll, pinch, keys ----

struct ScrollCase {
    const char* name;
    bool cropMode;
    DigitalCrop start;
    ScrollInput input;
    // None: the cursor isn't over the picture, and a wheel then zooms around the centre.
    std::optional<NormalPoint> point;
    std::optional<DigitalCrop> cropSent; // none: no crop sent
    std::optional<double> lensZoomSent;  // "setZoom"
};

class ScrollTest : public PreviewCropGesturesTest, public ::testing::WithParamInterface<ScrollCase> {};

TEST_P(ScrollTest, ScrollingZoomsAroundTheCursorOrPans) {
    const auto& p = GetParam();
    // Gives the lens a range to zoom in, so that a wheel in lens mode has somewhere to go from 1.
    preview->applyStatus(R"({"minZoom":1,"maxZoom":2,"zoom":1})");
    if (!p.cropMode) preview->setDigitalZoomAvailable(false);
    else phoneCrop(p.start);
    // Clears what the setup above may have sent; otherwise the checks on lens commands would count
    // it.
    sent.clear();
    preview->handleScroll(p.input, p.point);
    if (p.cropSent) {
        ASSERT_EQ(crops.size(), 1u);
        EXPECT_DOUBLE_EQ(crops[0].zoom, p.cropSent->zoom);
        // The table gives centres to four digits (0.4545 for 0.5 / 1.1), hence the wider tolerance
        // than for the zoom.
        EXPECT_NEAR(crops[0].cx, p.cropSent->cx, 1e-4);
        EXPECT_NEAR(crops[0].cy, p.cropSent->cy, 1e-4);
        EXPECT_EQ(preview->controls().zoomValue, crops[0].zoom);
    } else {
        EXPECT_TRUE(crops.empty());
    }
    if (p.lensZoomSent) {
        EXPECT_EQ(sent, std::vector<CameraCommand>{CameraCommand::setZoom(*p.lensZoomSent)});
    } else {
        EXPECT_TRUE(sent.empty());
    }
}

constexpr DigitalCrop kIdentity{1, 0.5, 0.5};
constexpr DigitalCrop kZoom2{2, 0.5, 0.5};

// A wheel notch is a step of 0.1 and a precise unit one of 0.01, so 10 units give 1.1, while 5
// notches or 80 units hit the cap of 0.3. Panning divides by the picture's size and the zoom: 240
// / 960 / 2 = 0.125 moves cx from 0.5 to 0.375, and -135 / 540 / 2 moves cy to 0.625.
INSTANTIATE_TEST_SUITE_P(
    Inputs, ScrollTest,
    ::testing::Values(
        // The frame's top-left corner stays under the cursor: centre 0.5/1.1.
        ScrollCase{"WheelInAtTopLeft", true, kIdentity, {0, 1}, NormalPoint{0, 0}, DigitalCrop{1.1, 0.4545, 0.4545}, {}},
        ScrollCase{"WheelOffThePictureZoomsAtTheCentre", true, kIdentity, {0, 1}, {}, DigitalCrop{1.1, 0.5, 0.5}, {}},
        ScrollCase{"WheelOutAtZoom2", true, kZoom2, {0, -1}, NormalPoint{0.5, 0.5}, DigitalCrop{1.9, 0.5, 0.5}, {}},
        ScrollCase{"InvertedWheelZoomsOut", true, kZoom2, {0, 1, false, ScrollPhase::none, true},
                   NormalPoint{0.5, 0.5}, DigitalCrop{1.9, 0.5, 0.5}, {}},
        ScrollCase{"AnEighthOfANotchIsAnEighthOfAStep", true, kIdentity, {0, 0.125}, NormalPoint{0.5, 0.5},
                   DigitalCrop{1.0125, 0.5, 0.5}, {}},
        ScrollCase{"FastWheelStepsAreCappedAt0_3", true, kIdentity, {0, 5}, NormalPoint{0.5, 0.5},
                   DigitalCrop{1.3, 0.5, 0.5}, {}},
        ScrollCase{"WheelInAtZoom4SendsNothing", true, {4, 0.5, 0.5}, {0, 1}, NormalPoint{0.5, 0.5}, {}, {}},
        ScrollCase{"WheelOutAtZoom1SendsNothing", true, kIdentity, {0, -1}, NormalPoint{0.5, 0.5}, {}, {}},
        ScrollCase{"PreciseWithoutPhaseStepsByItsSize", true, kIdentity, {0, 10, true}, NormalPoint{0.5, 0.5},
                   DigitalCrop{1.1, 0.5, 0.5}, {}},
        ScrollCase{"PreciseStepsAreCappedAt0_3", true, kIdentity, {0, 80, true}, NormalPoint{0.5, 0.5},
                   DigitalCrop{1.3, 0.5, 0.5}, {}},
        // A trackpad's fingers pan: a quarter of the picture's width right moves cx left.
        ScrollCase{"TrackpadPans", true, kZoom2, {240, 0, true, ScrollPhase::changed}, {}, DigitalCrop{2, 0.375, 0.5},
                   {}},
        ScrollCase{"TrackpadMomentumPans", true, kZoom2, {0, -135, true, ScrollPhase::momentum}, {},
                   DigitalCrop{2, 0.5, 0.625}, {}},
        ScrollCase{"TrackpadAtZoom1DoesNothing", true, kIdentity, {240, 0, true, ScrollPhase::changed}, {}, {}, {}},
        ScrollCase{"TrackpadInLensModeDoesNothing", false, kIdentity, {0, 50, true, ScrollPhase::began}, {}, {}, {}},
        ScrollCase{"WheelInLensModeZoomsTheLens", false, kIdentity, {0, 1}, NormalPoint{0, 0}, {}, 1.05}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PreviewCropGesturesTest, NothingScrollsWhileDisconnected) {
    preview->setConnected(false);
    preview->handleScroll(wheel(1), NormalPoint{0.5, 0.5});
    EXPECT_TRUE(crops.empty());
    EXPECT_EQ(preview->crop(), DigitalCrop::identity());
}

TEST_F(PreviewCropGesturesTest, APinchZoomsFromTheCurrentValueAndLeavesTheMapUp) {
    view().miniMapImage = true;
    preview->handleMagnify(1.5);
    EXPECT_EQ(crops, std::vector<DigitalCrop>{(DigitalCrop{1.5, 0.5, 0.5})});
    EXPECT_TRUE(view().miniMapShown);
    // After a pan the map fades once its linger time is over; a pinch starts no such wait, so
    // three times that long changes nothing.
    pumpFor(sys::Timing::scaled(PreviewWindowController::kMiniMapLinger) * 3);
    EXPECT_TRUE(view().miniMapShown);
}

struct KeyCase {
    const char* name;
    bool cropMode;
    // After the key's text come three flags: from the keypad, the window is key, a text field has
    // focus.
    ZoomKeyInput key;
    bool connected;
    // What handleZoomKey() returns. A key that isn't consumed must send nothing either.
    bool consumed;
    std::optional<double> cropZoom; // crop sent, from zoom 2
    std::optional<double> lensZoom; // "setZoom" sent, from 1.5
};

class ZoomKeyTest : public PreviewCropGesturesTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(ZoomKeyTest, PlusAndMinusStepTheZoom) {
    const auto& p = GetParam();
    preview->applyStatus(R"({"minZoom":1,"maxZoom":2,"zoom":1.5})");
    if (p.cropMode) phoneCrop({2, 0.5, 0.5});
    else preview->setDigitalZoomAvailable(false);
    // Comes after the crop and the mode are set, so that the connection is the one thing that
    // differs from the case "Plus".
    if (!p.connected) preview->setConnected(false);
    sent.clear();
    EXPECT_EQ(preview->handleZoomKey(p.key), p.consumed);
    if (p.cropZoom) {
        ASSERT_EQ(crops.size(), 1u);
        EXPECT_NEAR(crops[0].zoom, *p.cropZoom, 1e-9);
    } else {
        EXPECT_TRUE(crops.empty());
    }
    if (p.lensZoom) {
        EXPECT_EQ(sent, std::vector<CameraCommand>{CameraCommand::setZoom(*p.lensZoom)});
    } else {
        EXPECT_TRUE(sent.empty());
    }
}

// From crop zoom 2 a key steps by 0.1; from lens zoom 1.5 it steps by 0.05. "=" and "_" share
// their keys with "+" and "-" on common layouts and count the same.
INSTANTIATE_TEST_SUITE_P(
    Keys, ZoomKeyTest,
    ::testing::Values(KeyCase{"Plus", true, {"+"}, true, true, 2.1, {}},
                      KeyCase{"Equals", true, {"="}, true, true, 2.1, {}},
                      KeyCase{"KeypadMinus", true, {"-", true}, true, true, 1.9, {}},
                      KeyCase{"Underscore", true, {"_"}, true, true, 1.9, {}},
                      KeyCase{"LensPlus", false, {"+"}, true, true, {}, 1.55},
                      KeyCase{"LensMinus", false, {"-"}, true, true, {}, 1.45},
                      KeyCase{"OtherKey", true, {"a"}, true, false, {}, {}},
                      KeyCase{"WhileATextFieldHasFocus", true, {"+", false, true, true}, true, false, {}, {}},
                      KeyCase{"WindowNotKey", true, {"+", false, false}, true, false, {}, {}},
                      KeyCase{"Disconnected", true, {"+"}, false, false, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PreviewCropGesturesTest, ZoomInAtFourSendsNothingByKeyOrSlider) {
    phoneCrop({4, 0.5, 0.5});
    // Consumed although the zoom is at its maximum: the key was meant for the zoom, even if there
    // is nothing to send.
    EXPECT_TRUE(preview->handleZoomKey({"+"}));
    // A release normally sends at once, but here the value is unchanged and no crop waits.
    preview->zoomChanged(4.0, true);
    EXPECT_TRUE(crops.empty());
}

TEST_F(PreviewCropGesturesTest, DraggingTheSliderThrottlesAndReleasingItSendsTheLastValue) {
    preview->zoomChanged(1.5, false);
    advance(2ms);
    preview->zoomChanged(1.6, false);
    advance(2ms);
    // A difference of 0.0002 is too small to count as an edit, so the waiting 1.6 stays as it is.
    preview->zoomChanged(1.6002, false); // no change
    EXPECT_EQ(crops.size(), 1u);
    // The value equals the current one, yet it has to go out, because the crop at 1.6 hasn't been
    // sent. Compare the release at zoom 4 above, where nothing waited.
    preview->zoomChanged(1.6, true); // released: the waiting value goes now
    ASSERT_EQ(crops.size(), 2u);
    EXPECT_DOUBLE_EQ(crops[1].zoom, 1.6);
    pumpFor(100ms);
    EXPECT_EQ(crops.size(), 2u);
}

// ---- The phone's echoes ----

struct EchoCase {
    const char* name;
    // On the test's clock, counted from the last pan event.
    std::chrono::milliseconds afterEdit;
    bool panning;
    bool adopted;
};

class PhoneEchoTest : public PreviewCropGesturesTest, public ::testing::WithParamInterface<EchoCase> {};

TEST_P(PhoneEchoTest, ThePhonesCropIsIgnoredRightAfterALocalEditAndWhilePanning) {
    const auto& p = GetParam();
    phoneCrop({2, 0.5, 0.5});
    preview->handlePan(0, 0, PanPhase::began);
    preview->handlePan(96, 0, PanPhase::changed);
    // Without this end the pan stays open, and the phone's crop is refused however much time
    // passes: the table tries 2 s.
    if (!p.panning) preview->handlePan(0, 0, PanPhase::ended);
    const DigitalCrop local = preview->crop();
    advance(p.afterEdit);
    // Called directly, as phoneCrop() would add a second and carry the 0.3 s case past the window
    // under test.
    preview->applyPhoneCrop({3, 0.5, 0.5});
    const DigitalCrop expected = p.adopted ? DigitalCrop{3, 0.5, 0.5} : local;
    EXPECT_EQ(preview->crop(), expected);
    EXPECT_EQ(preview->controls().zoomValue, p.adopted ? 3.0 : 2.0);
}

INSTANTIATE_TEST_SUITE_P(Windows, PhoneEchoTest,
                         ::testing::Values(EchoCase{"At0_3sIgnored", 300ms, false, false},
                                           EchoCase{"At0_6sAdopted", 600ms, false, true},
                                           EchoCase{"WhilePanningIgnored", 2000ms, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Reset, leaving crop mode, the map ----

TEST_F(PreviewCropGesturesTest, ResetZoomSendsBothResetsDropsTheWaitingCropAndHidesTheMap) {
    view().miniMapImage = true;
    preview->handleScroll(wheel(1), NormalPoint{0.5, 0.5});
    advance(1ms);
    // This crop, at zoom 1.2, is the one at stake: if it still left after the reset, it would zoom
    // the phone in again.
    preview->handleScroll(wheel(1), NormalPoint{0.5, 0.5}); // waits
    EXPECT_TRUE(view().miniMapShown);
    preview->resetZoom();
    // The lens and the crop are reset by separate commands, in this order.
    EXPECT_EQ(sent, (std::vector<CameraCommand>{CameraCommand::resetZoom(), CameraCommand::resetDigitalCrop()}));
    EXPECT_EQ(preview->crop(), DigitalCrop::identity());
    ASSERT_TRUE(pumpUntil([&] { return !view().miniMapShown; }));
    pumpFor(100ms);
    EXPECT_EQ(crops.size(), 1u);
}

TEST_F(PreviewCropGesturesTest, TheMapShowsOnlyWhileZoomedAndWithAThumbnail) {
    preview->handleScroll(wheel(1), NormalPoint{0.5, 0.5});
    EXPECT_FALSE(view().miniMapShown); // no thumbnail yet
    view().miniMapImage = true;
    // Lets the throttle's interval pass, so each of these notches counts as an edit of its own
    // that may be sent at once.
    advance(1s);
    preview->handleScroll(wheel(1), NormalPoint{0.5, 0.5});
    EXPECT_TRUE(view().miniMapShown);
    EXPECT_EQ(view().miniMapCrop, preview->crop());
    advance(1s);
    preview->handleScroll(wheel(-1), NormalPoint{0.5, 0.5});
    advance(1s);
    preview->handleScroll(wheel(-1), NormalPoint{0.5, 0.5}); // back at 1: hides at once
    ASSERT_TRUE(pumpUntil([&] { return !view().miniMapShown; }));
    // At zoom 1 the crop covers the whole frame and leaves no room to move.
    EXPECT_FALSE(preview->canPan());
}

TEST_F(PreviewCropGesturesTest, LeavingCropModeDropsTheWaitingSendAndTheCrop) {
    preview->handleScroll(wheel(1), NormalPoint{0.5, 0.5});
    advance(1ms);
    preview->handleScroll(wheel(1), NormalPoint{0.5, 0.5});
    // Stops the second notch's crop, which would otherwise be sent after the mode has changed; the
    // one crop counted below is the first notch's.
    preview->setDigitalZoomAvailable(false);
    EXPECT_EQ(preview->crop(), DigitalCrop::identity());
    pumpFor(100ms);
    EXPECT_EQ(crops.size(), 1u);
}

} // namespace
} // namespace qv::ui
