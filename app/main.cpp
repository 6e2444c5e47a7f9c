// QuorviMac: the menu-bar application. Creates the application object, hands it to the
// application delegate and runs the event loop. SIGINT and SIGTERM end the event loop, so
// that they take the same termination path as a Quit.
#include "app/core/AppDelegate.h"
#include "app/ui/QtApplicationHost.h"
#include "app/ui/QtPreviewWindowSystem.h"
#include "app/ui/model/PreviewWindowSystem.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/qt/QtMainQueue.h"

#include <QApplication>
#include <QTimer>
#include <csignal>
#include <pthread.h>
#include <thread>

namespace {

// Blocks SIGINT and SIGTERM in every thread (they inherit this mask) and waits for them
// on a thread of its own, which turns them into a quit on the main queue.
void routeTerminationSignals(QApplication& app) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    std::thread([set, &app] {
        int signal = 0;
        while (sigwait(&set, &signal) == 0) {
            qv::dispatch::MainQueue::shared().async([&app] { app.quit(); });
        }
    }).detach();
}

void blockTerminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

} // namespace

int main(int argc, char** argv) {
    blockTerminationSignals(); // before any thread starts
    std::signal(SIGPIPE, SIG_IGN);

    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    qv::qt::QtMainQueue::install();
    routeTerminationSignals(app);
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
