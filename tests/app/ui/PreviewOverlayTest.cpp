// The preview's overlay and crop map in the real window on the offscreen platform, driven with
// QTest mouse, wheel, key and gesture events: clicks and drags told apart, focus points mapped
// through the crop, the double click's lock, zooming around the cursor, panning, the map.

#include "app/ui/MiniMapView.h"
#include "app/ui/PreviewImageView.h"
#include "app/ui/PreviewOverlayView.h"
#include "app/ui/PreviewWindow.h"
#include "app/ui/QtPreviewWindowSystem.h"
#include "app/ui/model/PreviewWindowController.h"
#include "platform/media/FourCC.h"
#include "platform/qt/QtMainQueue.h"
#include "platform/sys/Timing.h"

#include "tests/app/ui/QtTestApplication.h"
#include "tests/support/EnvScope.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QNativeGestureEvent>
#include <QPointingDevice>
#include <QTest>
#include <QWheelEvent>

#include <cstdlib>
#include <filesystem>
#include <thread>

namespace qv::ui {
namespace {

using namespace std::chrono_literals;

// The picture (16:9) in the 960 × 640 window: 960 × 540 from y = 50.
constexpr QPoint kPictureTopLeft{0, 50};
// The window leaves 640 - 540 = 100 rows, 50 above the picture and 50 below, so the middle row is
// 50 + 540 / 2 = 320. With a centred crop this point is (0.5, 0.5) at any zoom.
constexpr QPoint kPictureCentre{480, 320};

// Runs the real controller, window and overlay together. Input goes in at the overlay, and what
// the controller reports comes out in sent (camera commands) and crops (crops the user changed).
class PreviewOverlayTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::qtApplication();
        // A function-local static is initialised once per process, so the queue is installed by
        // the first test only and shared by the rest.
        static bool installed = (qt::QtMainQueue::install(), true);
        (void)installed;
        ASSERT_TRUE(temp_.ok());
        // Must come before show(), which needs a window system to make the window with.
        PreviewWindowSystem::install(std::make_shared<QtPreviewWindowSystem>());
        preview->onCommand = [this](const CameraCommand& c) { sent.push_back(c); };
        preview->onDigitalCrop = [this](const DigitalCrop& c) { crops.push_back(c); };
        preview->show();
        preview->setConnected(true);
        preview->setDigitalZoomAvailable(true);
        // The frame is handed over from another thread, and join() only means that the call has
        // returned. The picture reaches the window through the event loop, which is why the wait
        // below runs it.
        std::thread([this] {
            auto frame = media::PixelBuffer::create(1280, 720, media::kPixelFormat420v);
            preview->pictureFeed().displayFrame(frame.value());
        }).join();
        ASSERT_TRUE(QTest::qWaitFor([&] { return window().showsPicture() && window().miniMap()->hasImage(); }, 3000));
        ASSERT_EQ(window().imageView()->pictureRect(), QRect(kPictureTopLeft, QSize(960, 540)));
        // Drops the commands sent while connecting, so each test sees only its own.
        sent.clear();
    }
    // The controller and its window go before the window system that made them is removed.
    void TearDown() override {
        preview.reset();
        PreviewWindowSystem::install(nullptr);
    }

    PreviewWindow& window() { return *dynamic_cast<PreviewWindow*>(preview->window()); }
    PreviewOverlayView* overlay() { return window().overlay(); }
    // Sets the crop as if the phone had reported it. Such a crop isn't echoed to onDigitalCrop, so
    // crops holds only what the test's own input caused.
    void zoomTo(const DigitalCrop& crop) { preview->applyPhoneCrop(crop); }
    size_t countOf(std::string_view name) const {
        size_t n = 0;
        for (const auto& c : sent) n += c.name == name;
        return n;
    }
    // A mouse notch is an angle delta of 120 with no phase; a trackpad sends pixel deltas with
    // scroll phases. The event is handled before this returns.
    void wheel(QPoint at, QPoint angleDelta, QPoint pixelDelta = {}, Qt::ScrollPhase phase = Qt::NoScrollPhase) {
        QWheelEvent event(at, overlay()->mapToGlobal(at), pixelDelta, angleDelta, Qt::NoButton, Qt::NoModifier, phase,
                          false);
        QApplication::sendEvent(overlay(), &event);
    }

    qv::test::TimeScaleScope timeScale_{0.05};
    qv::test::TempDir temp_{"quorvi-overlay"};
    const std::string dir_ = temp_.string();
    qv::test::EnvScope config_{"XDG_CONFIG_HOME", dir_};
    // Created with the fixture, before SetUp has made the application or installed a window
    // system, so create() must not need either; the window appears only at show().
    std::shared_ptr<PreviewWindowController> preview = PreviewWindowController::create();
    std::vector<CameraCommand> sent;
    std::vector<DigitalCrop> crops;
};

struct PressCase {
    const char* name;
    double zoom;
    // Three points still count as a click and five as a drag, so the cases lie on both sides of
    // the limit.
    int moveBy; // points to the right before the release
    bool click;
    bool pan;
};

class PressMoveReleaseTest : public PreviewOverlayTest, public ::testing::WithParamInterface<PressCase> {};

TEST_P(PressMoveReleaseTest, APressIsAClickAPanOrNothing) {
    const auto& p = GetParam();
    // At zoom 1 the whole picture is in view and there is nowhere to pan to, so a five-point drag
    // does nothing; at zoom 2 the same drag pans.
    zoomTo({p.zoom, 0.5, 0.5});
    QTest::mousePress(overlay(), Qt::LeftButton, Qt::NoModifier, kPictureCentre);
    QTest::mouseMove(overlay(), kPictureCentre + QPoint(p.moveBy, 0));
    if (p.pan) {
        EXPECT_TRUE(overlay()->isPanning());
        EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::ClosedHandCursor);
    }
    QTest::mouseRelease(overlay(), Qt::LeftButton, Qt::NoModifier, kPictureCentre + QPoint(p.moveBy, 0));
    // The override cursor belongs to the whole application, so one left behind would show in every
    // window and spoil the tests that follow.
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    EXPECT_EQ(countOf(CameraCommand::kSetFocusPoint), p.click ? 1u : 0u);
    EXPECT_EQ(overlay()->findChildren<QWidget*>(QStringLiteral("focusRing")).size(), p.click ? 1 : 0);
    if (p.pan) {
        // 5 points right of 960 at zoom 2: the square moves left by 5 / 960 / 2.
        ASSERT_FALSE(crops.empty());
        // This comes to about 0.4974. Dividing by 960 turns points into a share of the view, and
        // by 2 because at zoom 2 the view spans half the picture.
        EXPECT_NEAR(crops.back().cx, 0.5 - 5.0 / 960 / 2, 1e-9);
    } else {
        EXPECT_TRUE(crops.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Presses, PressMoveReleaseTest,
                         ::testing::Values(PressCase{"ThreePointsIsAClick", 2, 3, true, false},
                                           PressCase{"FivePointsAtZoom1IsNothing", 1, 5, false, false},
                                           PressCase{"FivePointsAtZoom2Pans", 2, 5, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ClickCase {
    const char* name;
    QPoint at;
    bool onPicture;
    // Focus points count over the full picture. At zoom 2 the centred crop covers 0.25 to 0.75, so
    // the corner of the view is 0.25 and its centre 0.25 + 0.5 / 2 = 0.5.
    double x, y;
};

class OverlayClickTest : public PreviewOverlayTest, public ::testing::WithParamInterface<ClickCase> {};

TEST_P(OverlayClickTest, AClickAtZoomTwoFocusesThroughTheCrop) {
    zoomTo({2, 0.5, 0.5});
    QTest::mouseClick(overlay(), Qt::LeftButton, Qt::NoModifier, GetParam().at);
    if (!GetParam().onPicture) {
        EXPECT_TRUE(sent.empty());
        EXPECT_TRUE(overlay()->findChildren<QWidget*>(QStringLiteral("focusRing")).empty());
        return;
    }
    // Comparing the whole list also rules out a second command. The doubles can be compared
    // exactly because 0.25 and 0.5 have exact binary forms.
    EXPECT_EQ(sent, std::vector<CameraCommand>{CameraCommand::setFocusPoint(GetParam().x, GetParam().y)});
    auto rings = overlay()->findChildren<QWidget*>(QStringLiteral("focusRing"));
    ASSERT_EQ(rings.size(), 1);
    EXPECT_EQ(rings[0]->size(), QSize(PreviewOverlayView::kRingSide, PreviewOverlayView::kRingSide));
    // QRect::center() works in whole pixels and can round; QRectF gives the true middle.
    EXPECT_EQ(QRectF(rings[0]->geometry()).center(), QPointF(GetParam().at));
    ASSERT_TRUE(QTest::qWaitFor([&] { return overlay()->findChildren<QWidget*>(QStringLiteral("focusRing")).empty(); },
                                3000)); // faded and gone
}

INSTANTIATE_TEST_SUITE_P(Places, OverlayClickTest,
                         ::testing::Values(ClickCase{"Centre", kPictureCentre, true, 0.5, 0.5},
                                           ClickCase{"TopLeft", kPictureTopLeft, true, 0.25, 0.25},
                                           // The black band above the picture is no click.
                                           ClickCase{"AbovePicture", {480, 10}, false, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PreviewOverlayTest, ADoubleClickSendsTheFocusPointThenLocksLater) {
    // As the toolkit delivers one: a click, then a double-click press and its release.
    QTest::mouseClick(overlay(), Qt::LeftButton, Qt::NoModifier, kPictureCentre);
    QTest::mouseDClick(overlay(), Qt::LeftButton, Qt::NoModifier, kPictureCentre);
    QTest::mouseRelease(overlay(), Qt::LeftButton, Qt::NoModifier, kPictureCentre);
    // Exactly one focus point for the whole gesture, and no lock yet: the lock follows later, so
    // that the camera gets the point first.
    EXPECT_EQ(sent, std::vector<CameraCommand>{CameraCommand::setFocusPoint(0.5, 0.5)});
    EXPECT_EQ(preview->statusText(), "Locking focus & exposure…");
    auto rings = overlay()->findChildren<QWidget*>(QStringLiteral("focusRing"));
    ASSERT_FALSE(rings.empty());
    // The newest child comes last. The first click's ring may still be fading, so the number of
    // rings isn't checked.
    EXPECT_EQ(rings.back()->width(), PreviewOverlayView::kDoubleClickRingSide);
    ASSERT_TRUE(QTest::qWaitFor([&] { return countOf(CameraCommand::kSetAEAFLock) == 1; }, 3000));
    EXPECT_EQ(sent.back(), CameraCommand::setAEAFLock(true));
    EXPECT_TRUE(window().findChild<QCheckBox*>(QStringLiteral("lockCheckbox"))->isChecked());
}

TEST_F(PreviewOverlayTest, WheelInAtThePicturesTopLeftKeepsThatCornerAndShowsTheMap) {
    wheel(kPictureTopLeft, {0, 120});
    ASSERT_EQ(crops.size(), 1u);
    EXPECT_DOUBLE_EQ(crops[0].zoom, 1.1);
    // At zoom 1.1 the view spans 1 / 1.1 = 0.909 of the picture. A centre at half of that, 0.4545,
    // puts its left and top edges at 0, so the corner under the cursor stays put.
    EXPECT_NEAR(crops[0].cx, 0.5 / 1.1, 1e-9);
    EXPECT_NEAR(crops[0].cy, 0.5 / 1.1, 1e-9);
    MiniMapView* map = window().miniMap();
    EXPECT_TRUE(map->isVisible());
    // The map sits 12 points in from the right edge, at x = 756, and its 192 × 108 keeps the
    // picture's 16:9.
    EXPECT_EQ(map->geometry(), QRect(960 - 12 - 192, 40, 192, 108));
    EXPECT_EQ(map->crop(), preview->crop());
    EXPECT_EQ(window().findChild<QLabel*>(QStringLiteral("zoomLabel"))->text(), "1.10×");
    // The open hand over the picture now that a drag would pan.
    QTest::mouseMove(overlay(), kPictureCentre);
    EXPECT_EQ(overlay()->cursor().shape(), Qt::OpenHandCursor);
    // A second later the map fades out.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !map->isVisible(); }, 3000));
}

TEST_F(PreviewOverlayTest, TrackpadScrollingPansAndItsEndSendsTheFinalCrop) {
    zoomTo({2, 0.5, 0.5});
    // Each 240 points move the centre by 240 / 960 / 2 = 0.125, so two steps take it from 0.5 to
    // 0.25. That is as far left as zoom 2 allows, since half the view is 0.25 wide.
    wheel(kPictureCentre, {}, {240, 0}, Qt::ScrollBegin);
    wheel(kPictureCentre, {}, {240, 0}, Qt::ScrollUpdate);
    wheel(kPictureCentre, {}, {0, 0}, Qt::ScrollEnd);
    ASSERT_FALSE(crops.empty());
    EXPECT_EQ(crops.back(), (DigitalCrop{2, 0.25, 0.5})); // half a width at zoom 2, clamped
}

TEST_F(PreviewOverlayTest, APinchZoomsTheCrop) {
    zoomTo({2, 0.5, 0.5});
    // The gesture's value is a relative change: 0.25 multiplies the zoom by 1.25, from 2 to 2.5.
    QNativeGestureEvent pinch(Qt::ZoomNativeGesture, QPointingDevice::primaryPointingDevice(), 2, kPictureCentre,
                              kPictureCentre, overlay()->mapToGlobal(kPictureCentre), 0.25, {});
    QApplication::sendEvent(overlay(), &pinch);
    ASSERT_EQ(crops.size(), 1u);
    EXPECT_DOUBLE_EQ(crops[0].zoom, 2.5);
}

TEST_F(PreviewOverlayTest, TheZoomKeysStepTheCropWhileTheWindowIsActive) {
    window().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window()));
    QTest::keyClick(&window(), Qt::Key_Plus);
    QTest::keyClick(&window(), Qt::Key_Minus, Qt::KeypadModifier);
    // "=" counts as zooming in as well, being the unshifted "+" key on many keyboards. The three
    // presses give 1.1, back to 1.0, and 1.1 again.
    QTest::keyClick(&window(), Qt::Key_Equal);
    ASSERT_EQ(crops.size(), 3u);
    EXPECT_NEAR(crops[0].zoom, 1.1, 1e-9);
    EXPECT_NEAR(crops[1].zoom, 1.0, 1e-9);
    EXPECT_NEAR(crops[2].zoom, 1.1, 1e-9);
}

TEST_F(PreviewOverlayTest, NothingIsTakenWhileDisconnectedAndAPanCutShortEnds) {
    zoomTo({2, 0.5, 0.5});
    QTest::mousePress(overlay(), Qt::LeftButton, Qt::NoModifier, kPictureCentre);
    // Twenty points are well past the click limit, so a pan is under way when the connection
    // drops.
    QTest::mouseMove(overlay(), kPictureCentre + QPoint(20, 0));
    ASSERT_TRUE(preview->isPanning());
    preview->setConnected(false); // the stream drops mid-drag
    EXPECT_FALSE(preview->isPanning());
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    // The button comes up after the pan has already been ended, as it would in a real drop. The
    // lists are cleared next, so that only the click and the wheel after it are judged.
    QTest::mouseRelease(overlay(), Qt::LeftButton, Qt::NoModifier, kPictureCentre + QPoint(20, 0));
    sent.clear();
    crops.clear();
    QTest::mouseClick(overlay(), Qt::LeftButton, Qt::NoModifier, kPictureCentre);
    wheel(kPictureCentre, {0, 120});
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(crops.empty());
}

} // namespace
} // namespace qv::ui
