// A phone's preview window on the offscreen platform against the simulated phone, in process:
// the real tunnel client, decoder and session behind the window, the user's clicks reaching
// the phone application, and the stream lost and found again.

#include "app/core/PhoneSession.h"
#include "app/ui/PreviewWindow.h"
#include "app/ui/QtPreviewWindowSystem.h"
#include "app/ui/SegmentedPicker.h"
#include "platform/qt/QtMainQueue.h"
#include "platform/sys/Timing.h"
#include "tools/quorvi-sim/SimPhoneApps.h"
#include "tools/quorvi-sim/SimUsbmuxd.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>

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
        sys::Timing::setScaleForTesting(0.25);
        char pattern[] = "/tmp/quorvi-preview-sim-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
        PreviewWindowSystem::install(std::make_shared<QtPreviewWindowSystem>());

        sim::SimPhoneApp::Options o;
        o.camera.resolutions = {"320x180", "640x360"};
        o.camera.resolution = "320x180";
        o.camera.frameRates = {"24", "30"};
        o.camera.frameRate = "30";
        o.camera.digitalCrop = false;
        apps_ = std::make_unique<sim::SimPhoneApps>(o);
        std::string error;
        ASSERT_TRUE(daemon_.start(dir_ + "/usbmuxd.sock", &error)) << error;
        apps_->registerWith(daemon_);
        ::setenv("USBMUXD_SOCKET_ADDRESS", daemon_.socketAddress().c_str(), 1);
        phone_ = daemon_.attach("Desk iPhone", "00008030-001A2B3C4D5E6F70");
    }

    void TearDown() override {
        if (session_) session_->stop();
        session_.reset();
        daemon_.stop();
        apps_->stop();
        PreviewWindowSystem::install(nullptr);
        ::unsetenv("USBMUXD_SOCKET_ADDRESS");
        sys::Timing::setScaleForTesting(0);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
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

    std::string dir_;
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
    const int64_t shown = session_->preview().displayedFrames();
    ASSERT_TRUE(QTest::qWaitFor([&] { return session_->preview().displayedFrames() >= shown + 10; }, 5000));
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

} // namespace
} // namespace qv::ui
