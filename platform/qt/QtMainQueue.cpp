#include "platform/qt/QtMainQueue.h"

#include "platform/dispatch/MainQueue.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace qv::qt {

void QtMainQueue::install() {
    auto& main = dispatch::MainQueue::shared();
    main.installBackend([](dispatch::Task task) {
        QCoreApplication* app = QCoreApplication::instance();
        if (!app) return; // the event loop is gone: nothing will run on the main thread again
        QMetaObject::invokeMethod(
            app, [task = std::move(task)] { dispatch::MainQueue::shared().runOnMain(task); },
            Qt::QueuedConnection);
    });
}

} // namespace qv::qt
