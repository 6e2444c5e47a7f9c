#pragma once

#include "tests/support/ChildProgram.h"

#include <QApplication>

#include <string>

namespace qv::test {

// The one QApplication of a widget test program (created on first use, on the `offscreen`
// platform with one 1920 x 1080 screen, as a desk's monitor: offscreen-screen.json). Never
// destroyed: at exit Qt's own globals may already be gone.
inline QApplication& qtApplication() {
    if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) return *existing;
    static std::string platform =
        "offscreen:configfile=" + qv::test::sourceFile("tests/app/ui/offscreen-screen.json");
    static int argc = 3;
    static char name[] = "ui_tests";
    static char option[] = "-platform";
    static char* argv[] = {name, option, platform.data(), nullptr};
    auto* app = new QApplication(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    return *app;
}

} // namespace qv::test
