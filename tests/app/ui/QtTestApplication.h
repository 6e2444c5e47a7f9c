#pragma once

#include <QApplication>

namespace qv::test {

// The one QApplication of a widget test program (created on first use, on the `offscreen`
// platform that the test registration sets). Never destroyed: at exit Qt's own globals may
// already be gone.
inline QApplication& qtApplication() {
    if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) return *existing;
    static int argc = 1;
    static char name[] = "ui_tests";
    static char* argv[] = {name, nullptr};
    auto* app = new QApplication(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    return *app;
}

} // namespace qv::test
