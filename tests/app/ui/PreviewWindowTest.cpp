// The real preview window on the offscreen platform, driven through its controls with QTest.

#include "app/ui/PreviewImageView.h"
#include "app/ui/PreviewOverlayView.h"
#include "app/ui/PreviewWindow.h"
#include "app/ui/QtPreviewWindowSystem.h"
#include "app/ui/ScreenCoordinates.h"
#include "app/ui/SegmentedPicker.h"
#include "app/ui/model/PreviewWindowController.h"
#include "app/ui/model/PreviewWindowPlacement.h"
#include "platform/media/FourCC.h"
#include "platform/qt/QtMainQueue.h"
#include "platform/sys/Timing.h"
#include "platform/sys/UserDefaults.h"

#include "tests/app/ui/QtTestApplication.h"
#include "tests/support/EnvScope.h"
#include "tests/support/ManualTimeSource.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMenuBar>
#include <QWindow>
#include <QPushButton>
#include <QSlider>
#include <QTest>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace qv::ui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The lambda initialises the static once per process, so the main queue is installed a single
// time, after the QApplication exists, and later calls return the same object.
QApplication& application() {
    static QApplication* app = [] {
        auto* a = &test::qtApplication();
        qt::QtMainQueue::install();
        return a;
    }();
    return *app;
}

// The pixels are not filled in here, so tests built on this can rely on the picture's size but not
// on what it shows.
std::shared_ptr<media::PixelBuffer> picture(int w, int h) {
    return media::PixelBuffer::create(w, h, media::kPixelFormat420v).value();
}

// Each test runs against the real window system with its own preferences directory, and drives the
// window through a controller made by open() or connected(). The members from temp_ to config_
// depend on one another, so their declaration order matters.
class PreviewWindowTest : public ::testing::Test {
protected:
    // The application has to exist before a widget is made, so application() comes first. The
    // preferences directory is already in place by now, because the fixture's members are
    // constructed before SetUp runs.
    void SetUp() override {
        application();
        ASSERT_TRUE(temp_.ok());
        PreviewWindowSystem::install(std::make_shared<QtPreviewWindowSystem>());
    }
    // The controllers go first, while the window system that supplied their windows is still
    // installed.
    void TearDown() override {
        controllers_.clear();
        PreviewWindowSystem::install(nullptr);
    }

    // A controller whose window is shown; its commands are collected in `sent`.
    std::shared_ptr<PreviewWindowController> open(int cascadeIndex = 0,
                                                  std::shared_ptr<dispatch::TimeSource> time = nullptr) {
        // A test that passes a time source moves the controller's clock by hand; without one the
        // controller is handed null.
        auto controller = PreviewWindowController::create(std::move(time));
        controller->setTitle("Quorvi Preview — Desk iPhone");
        // Connected before show(), so a command sent while the window opens is recorded too. The
        // callback captures the fixture, which is why TearDown drops the controllers while `sent`
        // still exists.
        controller->onCommand = [this](const CameraCommand& c) { sent.push_back(c); };
        // Has to be set before show(), since the index shifts the place where the window opens:
        // open(2) lands 64 px right and down of the stored frame.
        controller->cascadeIndex = cascadeIndex;
        controller->show();
        // This second reference keeps the controller and its window alive until TearDown, even if
        // a test lets go of its own.
        controllers_.push_back(controller);
        return controller;
    }
    // Requires a controller whose window has been created by QtPreviewWindowSystem, as open()
    // guarantees; the cast result is dereferenced directly.
    static PreviewWindow& windowOf(const PreviewWindowController& c) {
        return *dynamic_cast<PreviewWindow*>(c.window());
    }
    // The search goes through nested children and needs both the type and the object name to
    // match, so renaming a control's objectName fails the tests here. A miss is reported with the
    // name that was looked for.
    template <class T> static T* child(const PreviewWindowController& c, const char* name) {
        auto* found = windowOf(c).findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    static std::string text(const PreviewWindowController& c, const char* name) {
        return child<QLabel>(c, name)->text().toStdString();
    }
    // Connecting can itself send commands, such as the status request seen in the reconnect test,
    // so the list is emptied afterwards. Tests starting from here can treat whatever is in `sent`
    // as the result of their own steps.
    std::shared_ptr<PreviewWindowController> connected(std::shared_ptr<dispatch::TimeSource> time = nullptr) {
        auto c = open(0, std::move(time));
        c->setConnected(true);
        sent.clear();
        return c;
    }
    // The frame is delivered from a second thread, as a decoder would do it, and reaches the
    // window through the main thread's event loop. Joining the thread is therefore not enough:
    // qWaitFor has to run events until the window reports the picture.
    void showAPicture(PreviewWindowController& c, int w = 1280, int h = 720) {
        std::thread([&] { c.pictureFeed().displayFrame(picture(w, h)); }).join();
        ASSERT_TRUE(QTest::qWaitFor([&] { return windowOf(c).showsPicture(); }, 2000));
    }
    // Looks up the same domain the controller uses, so tests can plant a value before a window
    // opens or read back what it stored.
    std::shared_ptr<sys::UserDefaults> defaults() {
        return *sys::UserDefaults::shared(PreviewWindowController::kDefaultsDomain);
    }

    // Durations passed through Timing::scaled() shrink to a twentieth, so a wait of 2 s takes 100
    // ms. It does not affect a ManualTimeSource, which moves only when a test advances it.
    qv::test::TimeScaleScope timeScale_{0.05};
    qv::test::TempDir temp_{"quorvi-preview"};
    const std::string dir_ = temp_.string();
    // Built from dir_, which is built from temp_, so these three must stay in this order.
    // Destruction runs the other way: the variable's scope ends before the directory object does.
    qv::test::EnvScope config_{"XDG_CONFIG_HOME", dir_};
    // Shared by the controllers a test opens, in the order the commands were sent; with two
    // windows open it does not tell which one sent a command.
    std::vector<CameraCommand> sent;
    std::vector<std::shared_ptr<PreviewWindowController>> controllers_;
};

// Nothing is stored in the fresh preferences directory, so this shows the defaults: no saved
// frame, not on top, and no status from a phone yet. The texts are compared exactly, including the
// dash and the multiplication sign.
TEST_F(PreviewWindowTest, OpensDarkAtTheDefaultSizeWithEveryControlAndText) {
    auto c = open();
    PreviewWindow& w = windowOf(*c);
    EXPECT_EQ(w.objectName(), "qv.preview");
    EXPECT_EQ(w.windowTitle(), "Quorvi Preview — Desk iPhone");
    EXPECT_EQ(w.minimumSize(), QSize(760, 370));
    EXPECT_EQ(w.size(), QSize(960, 640));
    EXPECT_EQ(w.palette().color(QPalette::Window), QColor(Qt::black));
    EXPECT_TRUE(w.isVisible());

    EXPECT_EQ(text(*c, "zoomTitle"), "Zoom");
    EXPECT_EQ(text(*c, "zoomLabel"), "1.00×");
    EXPECT_EQ(child<QCheckBox>(*c, "lockCheckbox")->text(), "AE/AF Lock");
    EXPECT_EQ(child<QPushButton>(*c, "flipButton")->text(), "Flip Camera");
    EXPECT_EQ(child<QPushButton>(*c, "resetButton")->text(), "Reset Zoom");
    EXPECT_EQ(child<QCheckBox>(*c, "alwaysOnTopCheckbox")->text(), "Keep on Top");
    EXPECT_EQ(text(*c, "facingLabel"), "Facing: —");
    EXPECT_EQ(text(*c, "statusLabel"), "Not connected");
    EXPECT_EQ(child<QSlider>(*c, "zoomSlider")->toolTip(), "Digital zoom 1–4×. Drag the video to pan when zoomed in.");
    EXPECT_EQ(child<SegmentedPicker>(*c, "lensPicker")->toolTip(), "Choose the phone's lens");
    EXPECT_EQ(child<SegmentedPicker>(*c, "resolutionPicker")->toolTip(),
              "Capture resolution (options for the current lens)");
    EXPECT_EQ(child<SegmentedPicker>(*c, "frameRatePicker")->toolTip(), "Frame rate (4K50/60 use HEVC)");
    // Not connected: the phone's controls are off, "Keep on Top" is not.
    EXPECT_FALSE(child<QPushButton>(*c, "flipButton")->isEnabled());
    EXPECT_FALSE(child<QSlider>(*c, "zoomSlider")->isEnabled());
    EXPECT_TRUE(child<QCheckBox>(*c, "alwaysOnTopCheckbox")->isEnabled());
    // The bar along the bottom.
    EXPECT_EQ(w.controlBar()->geometry(), QRect(0, 640 - 76, 960, 76));
}

// One phone status and the layout it should lead to. The segment count is kept apart from
// visibility because a single lens still makes a segment, though the picker stays hidden when
// there is nothing to choose between.
struct LensCase {
    const char* name;
    const char* status;
    int segments;
    bool pickerShown;
};

class LensLayoutTest : public PreviewWindowTest, public ::testing::WithParamInterface<LensCase> {};

// The same row is measured with and without the picker, so a hidden picker must not leave a gap
// between the lock box and the flip button.
TEST_P(LensLayoutTest, FlipCameraFollowsTheLensPickerOnlyWhileItShows) {
    const auto& p = GetParam();
    auto c = connected();
    c->applyStatus(p.status);
    auto* picker = child<SegmentedPicker>(*c, "lensPicker");
    auto* lock = child<QCheckBox>(*c, "lockCheckbox");
    auto* flip = child<QPushButton>(*c, "flipButton");
    EXPECT_EQ(picker->isVisible(), p.pickerShown);
    EXPECT_EQ(picker->count(), p.segments);
    if (p.pickerShown) {
        // QRect::right() is the last pixel inside the rectangle, so the 1 steps just past it and
        // 16 is the real gap. A box at x = 20 that is 100 wide has right() = 119, and the picker
        // starts at 136.
        EXPECT_EQ(picker->geometry().left(), lock->geometry().right() + 1 + 16);
        EXPECT_EQ(flip->geometry().left(), picker->geometry().right() + 1 + 12);
    } else {
        // Without the picker the flip button takes its place, with the 16 px gap after the lock
        // box instead of the 12 px gap after the picker.
        EXPECT_EQ(flip->geometry().left(), lock->geometry().right() + 1 + 16);
    }
    // One row shares one vertical centre.
    EXPECT_EQ(flip->geometry().center().y(), lock->geometry().center().y());
}

// The last argument turns each case's name into part of the test's name, so names must be unique
// and use only characters gtest accepts there. "One" and "Three" lie on either side of the point
// where the picker appears.
INSTANTIATE_TEST_SUITE_P(
    Lenses, LensLayoutTest,
    ::testing::Values(LensCase{"None", R"({"lenses":[]})", 0, false},
                      LensCase{"One", R"({"lenses":[{"id":"wide","name":"Wide"}],"lensID":"wide"})", 1, false},
                      LensCase{"Three",
                               R"({"lenses":[{"id":"wide","name":"Wide"},{"id":"ultra","name":"Ultra Wide"},)"
                               R"({"id":"tele","name":"Telephoto"}],"lensID":"ultra"})",
                               3, true}),
    [](const auto& info) { return std::string(info.param.name); });

// barHeight is the control bar's full height: 76 px with the format row hidden and 104 px with it,
// so the row adds 28 px.
struct FormatCase {
    const char* name;
    const char* status;
    bool resolutionShown;
    bool frameRateShown;
    int barHeight;
};

class FormatRowTest : public PreviewWindowTest, public ::testing::WithParamInterface<FormatCase> {};

// The title belongs to the whole row and shows as soon as either picker does.
TEST_P(FormatRowTest, TheFormatRowShowsWhatThePhoneOffers) {
    const auto& p = GetParam();
    auto c = connected();
    c->applyStatus(p.status);
    EXPECT_EQ(child<SegmentedPicker>(*c, "resolutionPicker")->isVisible(), p.resolutionShown);
    EXPECT_EQ(child<SegmentedPicker>(*c, "frameRatePicker")->isVisible(), p.frameRateShown);
    EXPECT_EQ(child<QLabel>(*c, "formatTitle")->isVisible(), p.resolutionShown || p.frameRateShown);
    EXPECT_EQ(windowOf(*c).controlBar()->height(), p.barHeight);
    // bottom() is the last row inside the bar, hence the 1. The bar must grow upwards and stay on
    // the window's edge: in a 640 px high window a 104 px bar starts at y = 536 and its bottom()
    // is 639.
    EXPECT_EQ(windowOf(*c).controlBar()->geometry().bottom(), windowOf(*c).height() - 1);
}

// "Both" offers just one resolution and still expects its picker to show, unlike the lens picker,
// which hides for a single entry.
INSTANTIATE_TEST_SUITE_P(
    Formats, FormatRowTest,
    ::testing::Values(
        FormatCase{"Nothing", R"({"resolutions":[],"frameRates":[]})", false, false, 76},
        FormatCase{"ResolutionsOnly", R"({"resolutions":["1280x720","1920x1080"],"resolution":"1280x720"})", true,
                   false, 104},
        FormatCase{"FrameRatesOnly", R"({"frameRates":["30","60"],"frameRate":"30"})", false, true, 104},
        FormatCase{"Both", R"({"resolutions":["1280x720"],"frameRates":["30","60"]})", true, true, 104}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PreviewWindowTest, FrameRatesShowTheirUnitAndSelectionFollowsThePhone) {
    auto c = connected();
    c->applyStatus(R"({"frameRates":["24","30","60"],"frameRate":"60","resolutions":["1280x720"],"resolution":"4K"})");
    auto* rates = child<SegmentedPicker>(*c, "frameRatePicker");
    // The unit is added for display only; the command sent to the phone carries the plain "60", as
    // the click test shows.
    EXPECT_EQ(rates->labels(), (std::vector<std::string>{"24 fps", "30 fps", "60 fps"}));
    EXPECT_EQ(rates->selectedIndex(), 2);
    // A selected resolution the list does not hold selects nothing.
    EXPECT_EQ(child<SegmentedPicker>(*c, "resolutionPicker")->selectedIndex(), -1);
}

struct ZoomTextCase {
    double value;
    const char* text;
};

// Needs no window or fixture, because zoomText is a static function of the value alone.
class ZoomTextTest : public ::testing::TestWithParam<ZoomTextCase> {};

TEST_P(ZoomTextTest, TwoDecimalsBelowTenAndOneFromTenOn) {
    EXPECT_EQ(PreviewWindowController::zoomText(GetParam().value), GetParam().text);
}

// The value 10 is the boundary itself and already gets one decimal.
INSTANTIATE_TEST_SUITE_P(Values, ZoomTextTest,
                         ::testing::Values(ZoomTextCase{1.0, "1.00×"}, ZoomTextCase{1.25, "1.25×"},
                                           ZoomTextCase{0.5, "0.50×"}, ZoomTextCase{10, "10.0×"},
                                           ZoomTextCase{12, "12.0×"}));

TEST_F(PreviewWindowTest, StatusValuesAreShownWithTheirFormats) {
    auto c = connected();
    // The facing arrives in lower case and each word is capitalised for the label.
    c->applyStatus(R"({"minZoom":1,"maxZoom":2,"zoom":1.25,"facing":"back camera","aeafLocked":true})");
    EXPECT_EQ(text(*c, "zoomLabel"), "1.25×");
    EXPECT_EQ(text(*c, "facingLabel"), "Facing: Back Camera");
    EXPECT_TRUE(child<QCheckBox>(*c, "lockCheckbox")->isChecked());
    auto* slider = child<QSlider>(*c, "zoomSlider");
    // QSlider holds integers, so the zoom is kept in thousandths: 1.25 becomes 1250 and the range
    // 1 to 2 becomes 1000 to 2000.
    EXPECT_EQ(slider->minimum(), 1000);
    EXPECT_EQ(slider->maximum(), 2000);
    EXPECT_EQ(slider->value(), 1250);
    // Digital crop mode: the slider runs 1 to 4 over the crop.
    c->setDigitalZoomAvailable(true);
    // A crop reported by the phone replaces the camera's 1.25 in the label. It is displayed and
    // not sent back, which the check on `sent` below confirms.
    c->applyPhoneCrop(DigitalCrop{3.0, 0.5, 0.5});
    EXPECT_EQ(slider->maximum(), 4000);
    EXPECT_EQ(text(*c, "zoomLabel"), "3.00×");
    EXPECT_TRUE(sent.empty());
}

// The two endings that begin with a picture go through the reconnecting state; noPicture skips it,
// since there is no last picture to keep on screen.
enum class Ending { reconnectInTime, giveUp, noPicture };

struct ConnectionCase {
    const char* name;
    Ending ending;
};

class ConnectionStateTest : public PreviewWindowTest, public ::testing::WithParamInterface<ConnectionCase> {};

// The controls are disabled at once in each case. What differs is whether the picture and the
// phone's last state are held for a while or dropped immediately.
TEST_P(ConnectionStateTest, LosingTheStreamShowsReconnectingThenRecoversOrGivesUp) {
    auto c = connected();
    c->applyStatus(R"({"lenses":[{"id":"a","name":"A"},{"id":"b","name":"B"}],"lensID":"a","facing":"back"})");
    auto* badge = child<QLabel>(*c, "reconnectingBadge");
    auto* flip = child<QPushButton>(*c, "flipButton");
    EXPECT_TRUE(flip->isEnabled());
    if (GetParam().ending != Ending::noPicture) {
        showAPicture(*c);
        EXPECT_EQ(text(*c, "statusLabel"), "Decode OK — 1280×720");
    }

    c->setConnected(false);
    EXPECT_FALSE(flip->isEnabled());
    // With no picture shown, the loss goes straight to the unconnected texts, and there is no
    // fallback left to wait for.
    if (GetParam().ending == Ending::noPicture) {
        EXPECT_FALSE(badge->isVisible());
        EXPECT_EQ(text(*c, "statusLabel"), "Not connected");
        EXPECT_EQ(text(*c, "facingLabel"), "Facing: —");
        return;
    }
    EXPECT_TRUE(badge->isVisible());
    EXPECT_EQ(badge->text(), "Reconnecting…");
    EXPECT_EQ(text(*c, "statusLabel"), "Reconnecting…");
    EXPECT_TRUE(windowOf(*c).showsPicture()); // the last picture stays
    EXPECT_EQ(badge->geometry().top(), PreviewWindow::kBadgeTop);
    // Halving widths in whole pixels can move the centre by one, so a difference of 1 is accepted.
    EXPECT_NEAR(badge->geometry().center().x(), windowOf(*c).width() / 2, 1);

    if (GetParam().ending == Ending::reconnectInTime) {
        c->setConnected(true);
        EXPECT_FALSE(badge->isVisible());
        EXPECT_TRUE(flip->isEnabled());
        // connected() emptied the list, so this single command comes from the reconnect: the phone
        // is asked for its status again, as it may have changed meanwhile.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0], CameraCommand::getStatus());
        // Waits twice the scaled fallback time while events run. If reconnecting did not cancel
        // the pending fallback, it would fire in this span and clear the picture and the facing
        // text checked next.
        QTest::qWait(int(std::chrono::duration_cast<std::chrono::milliseconds>(
                             sys::Timing::scaled(PreviewWindowController::kReconnectFallback) * 2)
                             .count()));
        EXPECT_TRUE(windowOf(*c).showsPicture());
        EXPECT_EQ(text(*c, "facingLabel"), "Facing: Back");
    } else {
        // Nothing reconnects here, so the fallback runs out. Then the held state goes as well: the
        // picture, the status text and the lens list.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !badge->isVisible(); }, 3000));
        EXPECT_EQ(text(*c, "statusLabel"), "Not connected");
        EXPECT_FALSE(windowOf(*c).showsPicture());
        EXPECT_FALSE(child<SegmentedPicker>(*c, "lensPicker")->isVisible());
    }
}

INSTANTIATE_TEST_SUITE_P(Transitions, ConnectionStateTest,
                         ::testing::Values(ConnectionCase{"BackWithinThreeSeconds", Ending::reconnectInTime},
                                           ConnectionCase{"GoneForGood", Ending::giveUp},
                                           ConnectionCase{"BeforeAnyPicture", Ending::noPicture}),
                         [](const auto& info) { return std::string(info.param.name); });

// The clicks go through the real widgets, so this covers the path from a segment's index to the
// value sent, for example lens segment 2 to "tele". Seven clicks give six commands, since one
// repeats the selected lens.
TEST_F(PreviewWindowTest, ClickingTheControlsSendsThePhoneItsCommands) {
    auto c = connected();
    c->applyStatus(R"({"lenses":[{"id":"wide","name":"Wide"},{"id":"ultra","name":"Ultra Wide"},)"
                   R"({"id":"tele","name":"Telephoto"}],"lensID":"wide","resolutions":["1280x720","1920x1080"],)"
                   R"("resolution":"1280x720","frameRates":["30","60"],"frameRate":"30"})");
    // Applying a status must send nothing, or the exact list compared below would hold extra
    // commands.
    ASSERT_TRUE(sent.empty());
    QTest::mouseClick(child<QPushButton>(*c, "flipButton"), Qt::LeftButton);
    // The status line names the command as soon as it is sent, without an answer from the phone.
    EXPECT_EQ(text(*c, "statusLabel"), "Sending flipCamera…");
    QTest::mouseClick(child<SegmentedPicker>(*c, "lensPicker")->segment(2), Qt::LeftButton);
    QTest::mouseClick(child<SegmentedPicker>(*c, "resolutionPicker")->segment(1), Qt::LeftButton);
    QTest::mouseClick(child<SegmentedPicker>(*c, "frameRatePicker")->segment(1), Qt::LeftButton);
    QTest::mouseClick(child<QCheckBox>(*c, "lockCheckbox"), Qt::LeftButton);
    // The selected segment again: nothing to send.
    QTest::mouseClick(child<SegmentedPicker>(*c, "lensPicker")->segment(2), Qt::LeftButton);
    QTest::mouseClick(child<QPushButton>(*c, "resetButton"), Qt::LeftButton);
    // Compares the whole list, so order matters and an extra command fails as much as a missing
    // one.
    EXPECT_EQ(sent, (std::vector<CameraCommand>{CameraCommand::flipCamera(), CameraCommand::selectLens("tele"),
                                                CameraCommand::setResolution("1920x1080"),
                                                CameraCommand::setFrameRate("60"), CameraCommand::setAEAFLock(true),
                                                CameraCommand::resetZoom()}));
    // The pickers keep the user's choice until the phone says otherwise.
    EXPECT_EQ(child<SegmentedPicker>(*c, "lensPicker")->selectedIndex(), 2);
    // The choice is written to the controller's own state too, not only to the picker.
    EXPECT_EQ(c->cameraState().selectedLensID, "tele");
}

// Qt widgets can signal a change made by code just as they do one made by the user. The controller
// has to tell the two apart, or each phone status would be echoed back as a command.
TEST_F(PreviewWindowTest, ControlsMovedByTheControllerItselfSendNothing) {
    auto c = connected();
    c->applyStatus(R"({"minZoom":1,"maxZoom":2,"zoom":1.5,"lenses":[{"id":"a","name":"A"},{"id":"b","name":"B"}],)"
                   R"("lensID":"a","resolutions":["720p","1080p"],"resolution":"720p","aeafLocked":false})");
    // Every control moves: selection, range, value, checkbox.
    c->applyStatus(R"({"minZoom":1,"maxZoom":1.8,"zoom":1.1,"lensID":"b","resolution":"1080p","aeafLocked":true})");
    // Turning digital zoom on and off changes the slider's range and possibly its value, another
    // way to move it without the user.
    c->setDigitalZoomAvailable(true);
    c->setDigitalZoomAvailable(false);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(child<SegmentedPicker>(*c, "lensPicker")->selectedIndex(), 1);
    EXPECT_EQ(child<SegmentedPicker>(*c, "resolutionPicker")->selectedIndex(), 1);
    // A user's move of the slider does send.
    child<QSlider>(*c, "zoomSlider")->setValue(1400);
    ASSERT_EQ(sent.size(), 1u);
    // 1400 thousandths are 1.4, inside the 1 to 1.8 range of the last status. The label follows
    // the slider at once, before the phone confirms.
    EXPECT_EQ(sent[0], CameraCommand::setZoom(1.4));
    EXPECT_EQ(text(*c, "zoomLabel"), "1.40×");
}

// Compares button pointers: the same pointer means the widget was kept. Rebuilding on each status
// would replace buttons the user may be pressing or have focused.
TEST_F(PreviewWindowTest, SegmentsAreRebuiltOnlyWhenALabelChanges) {
    auto c = connected();
    const char* status = R"({"lenses":[{"id":"a","name":"Wide"},{"id":"b","name":"Tele"}],"lensID":"a"})";
    c->applyStatus(status);
    auto* picker = child<SegmentedPicker>(*c, "lensPicker");
    QAbstractButton* first = picker->segment(0);
    c->applyStatus(status);
    // A status may be partial. Leaving out the lens list keeps the known one, and only the
    // selection moves.
    c->applyStatus(R"({"lensID":"b"})");
    EXPECT_EQ(picker->segment(0), first);
    EXPECT_EQ(picker->selectedIndex(), 1);
    // A changed label does rebuild the segments. No lensID is given, so the selection stays with
    // "b" at index 1.
    c->applyStatus(R"({"lenses":[{"id":"a","name":"Wide"},{"id":"b","name":"Telephoto"}]})");
    EXPECT_NE(picker->segment(0), first);
    EXPECT_EQ(picker->labels(), (std::vector<std::string>{"Wide", "Telephoto"}));
    EXPECT_EQ(picker->selectedIndex(), 1);
}

TEST_F(PreviewWindowTest, KeepOnTopIsStoredAndANewWindowFloatsWithItsBoxTicked) {
    auto c = open();
    bool reported = false;
    c->onAlwaysOnTopChanged = [&](bool onTop) { reported = onTop; };
    auto* box = child<QCheckBox>(*c, "alwaysOnTopCheckbox");
    EXPECT_FALSE(windowOf(*c).windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    QTest::mouseClick(box, Qt::LeftButton);
    EXPECT_TRUE(reported);
    EXPECT_TRUE(windowOf(*c).windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    // Worth its own check because changing a QWidget's window flags through setWindowFlags hides
    // the window until it is shown again.
    EXPECT_TRUE(windowOf(*c).isVisible());
    EXPECT_EQ(defaults()->boolValue(PreviewWindowController::kAlwaysOnTopKey), true);

    // A new controller has only the stored preference to go by, so this shows the setting was
    // saved and is read on opening, including for the checkbox.
    auto second = open();
    EXPECT_TRUE(windowOf(*second).windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(child<QCheckBox>(*second, "alwaysOnTopCheckbox")->isChecked());
}

TEST_F(PreviewWindowTest, PicturesAreShownAtMostThirtyTimesASecondAndNeverLargerThanTheDisplay) {
    // The pace is the controller's clock, moved here by hand: how fast this machine runs the
    // decoder's thread does not matter.
    auto time = std::make_shared<qv::test::ManualTimeSource>();
    auto c = connected(time);
    // Thirty pictures a second means about 33 ms between them. The second frame comes 10 ms after
    // the first and is dropped, so the count stays at 1.
    std::thread([&] {
        c->pictureFeed().displayFrame(picture(64, 36));
        time->advance(10ms);
        c->pictureFeed().displayFrame(picture(64, 36));
    }).join();
    EXPECT_EQ(c->pictureFeed().displayedFrames(), 1);

    // The clock is now 50 ms past the shown frame, beyond the 33 ms interval, so this one is
    // accepted.
    time->advance(40ms);
    std::thread([&] { c->pictureFeed().displayFrame(picture(3840, 2160)); }).join();
    EXPECT_EQ(c->pictureFeed().displayedFrames(), 2);
    ASSERT_TRUE(QTest::qWaitFor([&] { return text(*c, "statusLabel") == "Decode OK — 3840×2160"; }, 2000));
    const QImage& image = windowOf(*c).imageView()->image();
    // The window is 960 px wide, so 3840×2160 is reduced to 960×540 by its width. The picture is
    // centred in the view's full 640 px height, which runs behind the control bar: (640 - 540) / 2
    // = 50 is the top checked below.
    EXPECT_LE(image.width(), 960);
    EXPECT_LE(image.height(), 540);
    EXPECT_EQ(image.width() * 9, image.height() * 16);
    // A picture of the converted size is drawn without scaling, centred.
    EXPECT_EQ(windowOf(*c).imageView()->pictureRect(), QRect(0, 50, 960, 540));
}

TEST_F(PreviewWindowTest, TheWindowReopensWhereItWasMovedAndCascadesFromThere) {
    auto c = open();
    windowOf(*c).move(200, 150);
    // The new position can arrive through the event loop, so the geometry is read only after it
    // has settled.
    ASSERT_TRUE(QTest::qWaitFor([&] { return windowOf(*c).pos() == QPoint(200, 150); }, 1000));
    const QRect moved = windowOf(*c).geometry();
    // The frame is already stored after the move, while the window is still open; closing is not
    // needed to save it.
    auto stored = defaults()->stringValue(PreviewWindowPlacement::kFrameKey);
    ASSERT_TRUE(stored.has_value());
    // Stored frames use another origin than Qt, so the window's rectangle is converted before
    // comparing.
    EXPECT_EQ(PreviewWindowPlacement::parse(*stored), ScreenCoordinates::toStored(moved));

    windowOf(*c).close(); // closing only hides
    EXPECT_FALSE(windowOf(*c).isVisible());
    EXPECT_TRUE(c->hasWindow());

    // A second controller gets its place from the stored frame, not from the first window, which
    // is only hidden.
    auto reopened = open();
    EXPECT_EQ(windowOf(*reopened).geometry(), moved);
    // Each cascade step is 32 px right and down, so index 2 moves the window by 64 in both
    // directions.
    auto cascaded = open(2);
    EXPECT_EQ(windowOf(*cascaded).geometry(), moved.translated(64, 64));
}

TEST_F(PreviewWindowTest, AnUnusableStoredFrameOpensCentredAndIsForgotten) {
    // Written in the same form as a usable frame, so it is turned down for its numbers and not for
    // its syntax.
    defaults()->setString(PreviewWindowPlacement::kFrameKey, "{{0, 0}, {1441, 700}}");
    auto c = open();
    EXPECT_EQ(windowOf(*c).size(), QSize(960, 640));
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_EQ(windowOf(*c).geometry().center(), available.center());
    // The rejected frame is removed, so the next window does not meet it again.
    EXPECT_FALSE(defaults()->stringValue(PreviewWindowPlacement::kFrameKey).has_value());
}

TEST_F(PreviewWindowTest, TabVisitsEveryControlInTheOrderTheBarReadsWithNamesForScreenReaders) {
    auto c = connected();
    c->applyStatus(R"({"lenses":[{"id":"wide","name":"Wide"},{"id":"ultra","name":"Ultra Wide"}],"lensID":"wide",)"
                   R"("resolutions":["640x360","1280x720"],"resolution":"1280x720","frameRates":["24","30"]})");
    PreviewWindow& w = windowOf(*c);
    w.activateWindow();
    // Keyboard focus exists only in an active window; without this wait focusWidget() could be
    // null.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    child<QSlider>(*c, "zoomSlider")->setFocus(Qt::TabFocusReason);
    std::vector<std::string> visited;
    // There are 12 stops, and the thirteenth pass checks that Tab wraps round to the zoom slider.
    for (int i = 0; i < 13; ++i) {
        QWidget* focus = QApplication::focusWidget();
        ASSERT_NE(focus, nullptr);
        // The name is read before Tab is pressed, so the list starts with the slider itself. A
        // segment's name includes its group, since "24 fps" alone would not tell a screen reader's
        // user what it sets.
        visited.push_back(focus->accessibleName().toStdString());
        QTest::keyClick(focus, Qt::Key_Tab);
    }
    EXPECT_EQ(visited, (std::vector<std::string>{"Zoom", "Reset Zoom", "Mirror Preview", "Keep on Top", "AE/AF Lock",
                                                 "Lens: Wide", "Lens: Ultra Wide", "Flip Camera",
                                                 "Resolution: 640x360", "Resolution: 1280x720",
                                                 "Frame rate: 24 fps", "Frame rate: 30 fps", "Zoom"}));
    EXPECT_EQ(child<SegmentedPicker>(*c, "lensPicker")->accessibleName(), "Lens");
    EXPECT_EQ(child<SegmentedPicker>(*c, "resolutionPicker")->accessibleName(), "Resolution");
    EXPECT_EQ(child<SegmentedPicker>(*c, "frameRatePicker")->accessibleName(), "Frame rate");
    // Space on a segment Tab reached selects it.
    auto* ultra = child<SegmentedPicker>(*c, "lensPicker")->segment(1);
    ultra->setFocus(Qt::TabFocusReason);
    QTest::keyClick(ultra, Qt::Key_Space);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().name, "selectLens");
    EXPECT_EQ(child<SegmentedPicker>(*c, "lensPicker")->selectedIndex(), 1);
}

TEST_F(PreviewWindowTest, KeepOnTopOnAndOffKeepsTheWindowActiveAndItsKeysWorking) {
    auto c = connected();
    c->applyStatus(R"({"minZoom":1,"maxZoom":2,"zoom":1})");
    PreviewWindow& w = windowOf(*c);
    w.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    // Remembered so the loop can tell whether changing the flag replaced the native window.
    const WId native = w.winId();
    auto* box = child<QCheckBox>(*c, "alwaysOnTopCheckbox");
    // Both directions are tried, as switching off could replace or hide the window even where
    // switching on did not.
    for (bool on : {true, false}) {
        QTest::mouseClick(box, Qt::LeftButton);
        EXPECT_EQ(w.windowFlags().testFlag(Qt::WindowStaysOnTopHint), on);
        // The widget's flags and those of its QWindow are separate copies; the platform window
        // follows the latter, so both must agree.
        EXPECT_EQ(w.windowHandle()->flags().testFlag(Qt::WindowStaysOnTopHint), on);
        EXPECT_EQ(w.winId(), native) << "the same native window: the window manager keeps it active";
        EXPECT_TRUE(w.isVisible());
        EXPECT_TRUE(w.isActiveWindow());
    }
    sent.clear();
    // Sent to whatever has focus after the two clicks, to show that the zoom shortcut still
    // reaches the window from there.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Plus);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().name, "setZoom");
}

TEST_F(PreviewWindowTest, TheMenuBarLiesAboveThePictureAndTakesItsClicks) {
    auto c = connected();
    PreviewWindow& w = windowOf(*c);
    // The window is the menu bar's parent and owns it, so the test does not delete it.
    auto* bar = new QMenuBar(&w);
    bar->addMenu(QStringLiteral("Quorvi"));
    bar->show();
    // The layout reacts to the new menu bar through posted events, which have to run before the
    // geometry is read.
    QCoreApplication::processEvents();
    const int top = bar->sizeHint().height();
    EXPECT_EQ(bar->geometry(), QRect(0, 0, w.width(), top));
    EXPECT_EQ(w.overlay()->geometry().top(), top);
    // The overlay fills exactly the space between the two bars: its last row is the one just above
    // the control bar.
    EXPECT_EQ(w.overlay()->geometry().bottom(), w.controlBar()->geometry().top() - 1);
    EXPECT_EQ(w.imageView()->geometry().top(), top);
    // childAt returns the deepest widget at the point, which may be a child of the menu bar or the
    // bar itself; either counts.
    EXPECT_EQ(w.childAt(25, 9), bar->childAt(25, 9) ? bar->childAt(25, 9) : bar) << "a click at y = 9 is the menu bar's";
    // and not the picture's: nothing is sent.
    QTest::mouseClick(&w, Qt::LeftButton, {}, QPoint(25, 9));
    EXPECT_TRUE(std::none_of(sent.begin(), sent.end(), [](const CameraCommand& s) { return s.name == "setFocusPoint"; }));
}

TEST_F(PreviewWindowTest, ALargeWindowGetsPicturesAsLargeAsItsAreaUpToThePicturesOwnSize) {
    auto time = std::make_shared<qv::test::ManualTimeSource>();
    auto c = connected(time);
    // Wider than 16:9, so the height becomes the limit instead of the width as in the default
    // window.
    windowOf(*c).resize(1800, 1000);
    QCoreApplication::processEvents();
    std::thread([&] { c->pictureFeed().displayFrame(picture(3840, 2160)); }).join();
    ASSERT_TRUE(QTest::qWaitFor([&] { return windowOf(*c).showsPicture(); }, 2000));
    // At 1000 px high a 16:9 picture is 1777.8 wide, rounded to 1778. Filling the 1800 px width
    // would need 1012.5 px of height.
    EXPECT_EQ(windowOf(*c).imageView()->image().size(), QSize(1778, 1000));
    // Never larger than the picture itself.
    time->advance(40ms);
    // The clock was moved on 40 ms first, or the pacing would drop this frame. At 1280×720 it is
    // smaller than the area and is kept at its own size.
    std::thread([&] { c->pictureFeed().displayFrame(picture(1280, 720)); }).join();
    // showsPicture() is already true from the first frame, so the wait looks at the image's width
    // to notice the new one.
    ASSERT_TRUE(QTest::qWaitFor([&] { return windowOf(*c).imageView()->image().width() == 1280; }, 2000));
    EXPECT_EQ(windowOf(*c).imageView()->image().size(), QSize(1280, 720));
}

TEST_F(PreviewWindowTest, MirrorPreviewSwapsThePictureAndTheClicksButNotTheCamera) {
    auto c = connected();
    auto* box = child<QCheckBox>(*c, "mirrorCheckbox");
    EXPECT_EQ(box->text(), "Mirror Preview");
    QTest::mouseClick(box, Qt::LeftButton);
    EXPECT_TRUE(windowOf(*c).imageView()->mirrored());
    // Mirroring is a preference of this window's side and is stored here, not on the phone.
    EXPECT_EQ(defaults()->boolValue(PreviewWindowController::kMirroredKey), true);
    // A click on the picture's left quarter is the phone's right quarter.
    c->handleClick({0.25, 0.5}, 1);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().name, "setFocusPoint");
    // The click's x is reflected about the middle, 1 - 0.25 = 0.75, so the camera focuses on what
    // the user sees under the pointer.
    EXPECT_DOUBLE_EQ(sent.back().parameters.at("x").get<double>(), 0.75);
    // No command goes to the phone for it: its camera is not mirrored.
    EXPECT_TRUE(std::none_of(sent.begin(), sent.end(), [](const CameraCommand& s) {
        // Leaving off the first letter matches both "Mirror" and "mirror" wherever they stand in a
        // command's name.
        return s.name.find("irror") != std::string::npos;
    }));
}

TEST_F(PreviewWindowTest, TheStatusLineShowsTheStreamsFramesPerSecondAndDroppedFrames) {
    auto c = connected();
    showAPicture(*c, 1280, 720);
    // showAPicture() waits for the picture only, so the label is awaited separately before the
    // statistics are added to it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return text(*c, "statusLabel") == "Decode OK — 1280×720"; }, 2000));
    // The figures are appended to the decoding text, which stays in front with the picture's size.
    c->setStreamStatistics(30, 4);
    EXPECT_EQ(text(*c, "statusLabel"), "Decode OK — 1280×720 · 30 fps · 4 dropped");
}

TEST_F(PreviewWindowTest, AFrameLargerThanTheScreenOpensFittedWithItsTitleBarOnIt) {
    // Stored above the screen's top edge: {{400, 900}, {960, 640}} on 1920 × 1080 reaches 1540.
    defaults()->setString(PreviewWindowPlacement::kFrameKey, "{{400, 900}, {960, 640}}");
    auto c = open();
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect g = windowOf(*c).geometry();
    // The frame itself fits the screen, so it is moved and keeps its size.
    EXPECT_EQ(g.size(), QSize(960, 640));
    // geometry() leaves out the window's frame, so room for the title bar is taken off the top
    // before comparing with the screen's edge.
    EXPECT_GE(g.top() - int(PreviewWindowPlacement::kTitleBarAllowance), available.top());
    EXPECT_LE(g.bottom(), available.bottom());
}

TEST(ScreenCoordinatesTest, StoredFramesCountUpwardsFromThePrimaryScreensBottomLeft) {
    // Passed in explicitly, so the results do not depend on the screen the tests run on.
    const QRect primary(0, 0, 1920, 1080);
    // The stored y is the distance from the primary screen's bottom to the window's bottom: 1080 -
    // (200 + 640) = 240. The x and the size stay as they are.
    EXPECT_EQ(ScreenCoordinates::toStored(QRect(100, 200, 960, 640), primary), (DisplayRect{100, 240, 960, 640}));
    // The same sum turned round, 1080 - (240 + 640) = 200, so a frame survives being stored and
    // read back.
    EXPECT_EQ(ScreenCoordinates::fromStored({100, 240, 960, 640}, primary), QRect(100, 200, 960, 640));
    // A screen above the primary has a negative Qt y and a stored y above 1080.
    EXPECT_EQ(ScreenCoordinates::toStored(QRect(0, -1080, 1920, 1080), primary), (DisplayRect{0, 1080, 1920, 1080}));
}

} // namespace
} // namespace qv::ui
