// QuorviMac: the menu-bar application. Creates the application object, hands it to the
// application delegate and runs the event loop. SIGINT and SIGTERM end the event loop, so
// that they take the same termination path as a Quit.
#include "app/core/AppDelegate.h"
#include "app/ui/QtApplicationHost.h"
#include "app/ui/QtPreviewWindowSystem.h"
#include "app/ui/model/PreviewWindowSystem.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/log/Logger.h"
#include "platform/qt/QtMainQueue.h"
#include "platform/sys/FatalSignalLog.h"
#include "platform/sys/ConnectionWitness.h"
#include "platform/sys/ProcessProtection.h"
#include "platform/sys/SignalWatcher.h"

#include <QApplication>
#include <QTimer>
#include <csignal>

int main(int argc, char** argv) {
    // A copy started to make a connection for this one (see ConnectionWitness) goes no further.
    qv::sys::ConnectionWitness::runIfWitness(argc, argv);
    qv::sys::FatalSignalLog::install("QuorviMac");
    qv::sys::FatalSignalLog::noteState("starting");
    // Closed to other programs of the user (no tracing, no taking of descriptors), unless
    // QUORVI_DEBUGGABLE=1; then the camera service identifies us through witnesses.
    const std::string protection = qv::sys::ProcessProtection::denyAttach();
    if (qv::sys::ProcessProtection::attachDenied()) qv::sys::ConnectionWitness::enable();
    qv::sys::SignalWatcher::blockTerminationSignalsInThisThread(); // before any thread starts
    std::signal(SIGPIPE, SIG_IGN);

    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    // What the desktop calls this program (the tray's title, the About box), not the
    // executable's name.
    QApplication::setApplicationName(QStringLiteral("Quorvi"));
    QApplication::setApplicationVersion(QStringLiteral(QUORVI_VERSION));
    qv::qt::QtMainQueue::install();
    // Stopped (its thread joined) before the application object goes.
    auto watcher = qv::sys::SignalWatcher::start(qv::dispatch::MainQueue::shared(), [&app](int) { app.quit(); });
    if (!watcher) {
        qv::log::Logger("com.lantrel.QuorviMac", "app").standard("QuorviMac: cannot watch for termination signals (" +
                                                          watcher.error() + ")");
        return 1;
    }
    if (!protection.empty()) qv::log::Logger("com.lantrel.QuorviMac", "app").standard("QuorviMac: " + protection);
    qv::ui::PreviewWindowSystem::install(std::make_shared<qv::ui::QtPreviewWindowSystem>());

    qv::ui::QtApplicationHost host(app, qv::core::AppDelegate::kBundleIdentifier);
    auto delegate = qv::core::AppDelegate::create(host);
    QTimer::singleShot(0, &app, [&] { delegate->applicationDidFinishLaunching(); });
    int status = app.exec();
    delegate->applicationWillTerminate();
    delegate.reset();
    qv::ui::PreviewWindowSystem::install(nullptr);
    return status;
}
