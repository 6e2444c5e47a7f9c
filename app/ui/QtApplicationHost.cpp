/*
 * Answers questions about the running program and carries out application-wide actions on a
 * QApplication. The constructor works out the bundle path and identifier once from the
 * executable's place on disk, and the later calls use those stored values. The status menu and
 * activation policy are handed on to MenuBarManager.
 */
#include "app/ui/QtApplicationHost.h"

#include "app/ui/MenuBarManager.h"
#include "platform/plist/PlistXml.h"
#include "platform/sys/ApplicationRelauncher.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QMetaObject>
#include <filesystem>
#include <unistd.h>

namespace qv::ui {

QtApplicationHost::QtApplicationHost(QApplication& app, std::string defaultBundleIdentifier)
    : app_(app), bundleIdentifier_(std::move(defaultBundleIdentifier)) {
    QDir exeDir(QCoreApplication::applicationDirPath());
    bundlePath_ = exeDir.absolutePath().toStdString();
    // <bundle>.app/Contents/MacOS/<executable>
    QDir contents = exeDir;
    // cdUp changes contents itself, so the order of the tests matters. For
    // /Apps/X.app/Contents/MacOS the path ends up as /Apps/X.app; if a test fails it stays the
    // executable's folder.
    if (exeDir.dirName() == "MacOS" && contents.cdUp() && contents.dirName() == "Contents") {
        QDir bundle = contents;
        if (bundle.cdUp() && bundle.dirName().endsWith(".app")) {
            bundlePath_ = bundle.absolutePath().toStdString();
            QFile info(contents.filePath("Info.plist"));
            // A file that is missing, unreadable or 1 MiB and larger is skipped, and the default
            // identifier stays, as it does when the key is absent or not a string.
            if (info.size() < 1024 * 1024 && info.open(QIODevice::ReadOnly)) {
                QByteArray bytes = info.readAll();
                auto dict = plist::PlistXml::parseDictionary(
                    {reinterpret_cast<const uint8_t*>(bytes.constData()), static_cast<size_t>(bytes.size())});
                if (dict) {
                    const plist::PlistValue* id = plist::find(*dict, "CFBundleIdentifier");
                    if (id && id->string()) bundleIdentifier_ = *id->string();
                }
            }
        }
    }
}

int QtApplicationHost::processIdentifier() const { return static_cast<int>(::getpid()); }

void QtApplicationHost::terminate() {
    // Queued, so the caller finishes first and the quit runs from the event loop.
    QMetaObject::invokeMethod(&app_, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
}

std::shared_ptr<core::StatusMenu> QtApplicationHost::makeStatusMenu() {
    // Open at Login starts this bundle's executable, or this program outside a bundle.
    auto program = sys::ApplicationRelauncher::executableToOpen(bundlePath_);
    std::filesystem::path login =
        program ? *program : std::filesystem::path(QCoreApplication::applicationFilePath().toStdString());
    return MenuBarManager::create(login);
}

void QtApplicationHost::updateActivationPolicy(bool activate) { MenuBarManager::updateActivationPolicy(activate); }

void QtApplicationHost::showAlert(AlertStyle style, const std::string& message, const std::string& details) {
    QMessageBox box(style == AlertStyle::warning ? QMessageBox::Warning : QMessageBox::Information, "Quorvi",
                    QString::fromStdString(message), QMessageBox::Ok);
    box.setInformativeText(QString::fromStdString(details));
    // Blocks the caller in a nested event loop until the box is dismissed, so other events are
    // still handled meanwhile.
    box.exec();
}

} // namespace qv::ui
