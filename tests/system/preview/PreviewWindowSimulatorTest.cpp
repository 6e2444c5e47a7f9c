// A phone's preview window on the offscreen platform against the simulated phone, in process:
// the real tunnel client, decoder and session behind the window, the user's clicks reaching
// the phone application, and the stream lost and found again.

#include "app/core/PhoneSession.h"
#include "app/ui/MiniMapView.h"
#include "app/ui/PreviewImageView.h"
#include "app/ui/PreviewOverlayView.h"
#include "app/ui/PreviewWindow.h"
#include "app/ui/QtPreviewWindowSystem.h"
#include "app/ui/SegmentedPicker.h"
#include "platform/qt/QtMainQueue.h"
#include "platform/sys/Timing.h"
#include "tools/quorvi-sim/SimPhoneApps.h"
#include "tools/quorvi-sim/SimUsbmuxd.h"
#include "tests/support/EnvScope.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QWheelEvent>

#include <cstdlib>
#include <filesystem>

namespace qv::ui {
namespace {

using namespace std::chrono_literals;

class PreviewWindowSimulatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "preview_system_tests";
        static char* argv[] = {name, nullptr};
        static QApplication* app = new QApplication(argc, argv);
        (void)app;
        qt::QtMainQueue::install();
        ASSERT_TRUE(temp_.ok());
        PreviewWindowSystem::install(std::make_shared<QtPreviewWindowSystem>());

        sim::SimPhoneApp::Options o;
        o.camera.resolutions = {"320x180", "640x360"};
        o.camera.resolution = "320x180";
        o.camera.frameRates = {"24", "30"};
        o.camera.frameRate = "30";
        o.camera.digitalCrop = offersDigitalCrop_;
        apps_ = std::make_unique<sim::SimPhoneApps>(o);
        auto started = daemon_.start(dir_ + "/usbmuxd.sock");
        ASSERT_TRUE(started) << started.error();
        apps_->registerWith(daemon_);
        address_.emplace(daemon_.socketAddress());
        phone_ = daemon_.attach("Desk iPhone", "00008030-001A2B3C4D5E6F70");
    }

    void TearDown() override {
        if (session_) session_->stop();
        session_.reset();
        daemon_.stop();
        apps_->stop();
        PreviewWindowSystem::install(nullptr);
    }

    PreviewWindow& window() { return *dynamic_cast<PreviewWindow*>(session_->preview().window()); }
    template <class T> T* child(const char* name) { return window().findChild<T*>(QString::fromLatin1(name)); }
    std::string status() { return child<QLabel>("statusLabel")->text().toStdString(); }
    size_t commandsNamed(const std::string& name) {
        size_t n = 0;
        for (auto& c : apps_->app("Desk iPhone")->commands()) n += c.value("cmd", "") == name;
        return n;
    }
    // The last command of that name the phone received.
    nlohmann::json lastCommand(const std::string& name) {
        nlohmann::json found;
        for (auto& c : apps_->app("Desk iPhone")->commands())
            if (c.value("cmd", "") == name) found = c;
        return found;
    }

    bool offersDigitalCrop_ = false;
    qv::test::TimeScaleScope timeScale_{0.25};
    qv::test::TempDir temp_{"quorvi-preview-sim"};
    const std::string dir_ = temp_.string();
    qv::test::EnvScope config_{"XDG_CONFIG_HOME", dir_};
    std::optional<qv::test::MuxAddressScope> address_;
    sim::SimUsbmuxd daemon_;
    std::unique_ptr<sim::SimPhoneApps> apps_;
    sim::SimUsbmuxd::Phone phone_;
    std::shared_ptr<core::PhoneSession> session_;
};

TEST_F(PreviewWindowSimulatorTest, ShowsTheLivePictureDrivesThePhoneAndRidesOutALostStream) {
    session_ = core::PhoneSession::create(phone_.deviceID, phone_.serial, "Desk iPhone", 1);
    session_->preview().show();
    session_->start();
    EXPECT_EQ(window().windowTitle(), "Quorvi Preview — Desk iPhone");

    ASSERT_TRUE(QTest::qWaitFor([&] { return status() == "Decode OK — 320×180"; }, 10000)) << status();
    const int64_t shown = session_->preview().pictureFeed().displayedFrames();
    ASSERT_TRUE(QTest::qWaitFor([&] { return session_->preview().pictureFeed().displayedFrames() >= shown + 10; }, 5000));
    EXPECT_TRUE(window().showsPicture());
    // The phone's status: three lenses, two sizes, two rates.
    ASSERT_TRUE(QTest::qWaitFor([&] { return child<SegmentedPicker>("lensPicker")->count() == 3; }, 5000));
    EXPECT_TRUE(child<SegmentedPicker>("lensPicker")->isVisible());
    EXPECT_TRUE(child<SegmentedPicker>("resolutionPicker")->isVisible());
    EXPECT_EQ(window().controlBar()->height(), 104);

    QTest::mouseClick(child<SegmentedPicker>("lensPicker")->segment(1), Qt::LeftButton);
    QTest::mouseClick(child<SegmentedPicker>("frameRatePicker")->segment(0), Qt::LeftButton);
    QTest::mouseClick(child<QCheckBox>("lockCheckbox"), Qt::LeftButton);
    QTest::mouseClick(child<SegmentedPicker>("resolutionPicker")->segment(1), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return commandsNamed("setResolution") == 1; }, 5000));
    EXPECT_EQ(lastCommand("selectLens").value("lensID", ""), "ultrawide");
    EXPECT_EQ(lastCommand("setFrameRate").value("frameRate", ""), "24");
    EXPECT_EQ(lastCommand("setAEAFLock").value("locked", false), true);
    EXPECT_EQ(lastCommand("setResolution").value("resolution", ""), "640x360");
    // The phone encodes the new size and the window says so.
    EXPECT_TRUE(QTest::qWaitFor([&] { return status() == "Decode OK — 640×360"; }, 10000)) << status();
    QTest::mouseClick(child<QPushButton>("flipButton"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return commandsNamed("flipCamera") == 1; }, 5000));
    // The front camera has one lens: the picker goes.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !child<SegmentedPicker>("lensPicker")->isVisible(); }, 5000));

    // The phone application drops the stream and takes it back at once.
    const size_t statusRequests = commandsNamed("getStatus");
    apps_->app("Desk iPhone")->dropConnections();
    ASSERT_TRUE(QTest::qWaitFor([&] { return child<QLabel>("reconnectingBadge")->isVisible(); }, 5000));
    EXPECT_EQ(status(), "Reconnecting…");
    EXPECT_FALSE(child<QPushButton>("flipButton")->isEnabled());
    EXPECT_TRUE(window().showsPicture());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !child<QLabel>("reconnectingBadge")->isVisible(); }, 5000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return commandsNamed("getStatus") >= statusRequests + 2; }, 5000));
    EXPECT_TRUE(child<QPushButton>("flipButton")->isEnabled());

    // Then it goes away for good.
    apps_->app("Desk iPhone")->setListening(false);
    apps_->app("Desk iPhone")->dropConnections();
    ASSERT_TRUE(QTest::qWaitFor([&] { return status() == "Not connected"; }, 5000)) << status();
    EXPECT_FALSE(window().showsPicture());
    EXPECT_FALSE(child<QLabel>("reconnectingBadge")->isVisible());
}

// The same phone offering its digital crop: gestures over the picture crop what it encodes.
class PreviewCropSimulatorTest : public PreviewWindowSimulatorTest {
protected:
    PreviewCropSimulatorTest() { offersDigitalCrop_ = true; }

    // Mean absolute difference of the luma-like grey of two pictures of one size, 0 to 255.
    static double difference(const QImage& a, const QImage& b) {
        if (a.size() != b.size() || a.isNull()) return 0;
        double sum = 0;
        for (int y = 0; y < a.height(); y += 2)
            for (int x = 0; x < a.width(); x += 2) sum += std::abs(qGray(a.pixel(x, y)) - qGray(b.pixel(x, y)));
        return sum / ((a.width() / 2) * (a.height() / 2));
    }
    void wheelAt(QPoint at) {
        QWidget* overlay = window().overlay();
        QWheelEvent event(at, overlay->mapToGlobal(at), {}, {0, 120}, Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                          false);
        QApplication::sendEvent(overlay, &event);
    }
    sim::SimCamera::Framing framing() { return apps_->app("Desk iPhone")->camera().framing(); }
};

TEST_F(PreviewCropSimulatorTest, ScrollingAndDraggingCropWhatThePhoneEncodes) {
    session_ = core::PhoneSession::create(phone_.deviceID, phone_.serial, "Desk iPhone", 1);
    session_->preview().show();
    session_->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return status() == "Decode OK — 320×180"; }, 10000)) << status();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return session_->preview().digitalZoomAvailable() && window().miniMap()->hasImage(); }, 5000));
    const QImage whole = window().imageView()->image().copy();
    const QRect picture = window().imageView()->pictureRect();

    // One notch over the picture's top-left corner: the phone is asked for zoom 1.1 there.
    wheelAt(picture.topLeft());
    ASSERT_TRUE(QTest::qWaitFor([&] { return commandsNamed("setDigitalCrop") >= 1; }, 5000));
    const auto first = lastCommand("setDigitalCrop");
    EXPECT_NEAR(first["zoom"].get<double>(), 1.1, 1e-9);
    EXPECT_NEAR(first["cx"].get<double>(), 0.5 / 1.1, 1e-9);
    EXPECT_NEAR(first["cy"].get<double>(), 0.5 / 1.1, 1e-9);
    EXPECT_TRUE(window().miniMap()->isVisible());

    // Nine more at the centre, faster than the crop is sent: the last value still arrives.
    for (int i = 0; i < 9; ++i) wheelAt(picture.center());
    const DigitalCrop zoomed = session_->preview().crop();
    EXPECT_NEAR(zoomed.zoom, 2.0, 1e-9);
    ASSERT_TRUE(QTest::qWaitFor([&] { return std::abs(framing().zoom - 2.0) < 1e-9; }, 5000));
    // The picture the phone sends is the crop: twice as large as the whole pattern was.
    EXPECT_TRUE(QTest::qWaitFor([&] { return difference(window().imageView()->image(), whole) > 25; }, 5000))
        << difference(window().imageView()->image(), whole);

    // A drag to the right pans left; the phone follows to the final crop.
    const QPoint from = picture.center();
    QTest::mousePress(window().overlay(), Qt::LeftButton, Qt::NoModifier, from);
    QTest::mouseMove(window().overlay(), from + QPoint(40, 0));
    QTest::mouseMove(window().overlay(), from + QPoint(80, 0));
    QTest::mouseRelease(window().overlay(), Qt::LeftButton, Qt::NoModifier, from + QPoint(80, 0));
    const double expected = zoomed.cx - 80.0 / picture.width() / zoomed.zoom;
    EXPECT_NEAR(session_->preview().crop().cx, expected, 1e-9);
    ASSERT_TRUE(QTest::qWaitFor([&] { return std::abs(framing().cx - expected) < 1e-9; }, 5000)) << framing().cx;
    EXPECT_NEAR(lastCommand("setDigitalCrop")["cx"].get<double>(), expected, 1e-9);
}

} // namespace
} // namespace qv::ui
