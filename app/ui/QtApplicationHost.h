#pragma once

#include "app/core/ApplicationHost.h"

#include <string>

class QApplication;

namespace qv::ui {

// The application object as the delegate sees it, on a QApplication. The bundle is the
// "<name>.app" folder holding Contents/MacOS/<executable> when the program runs from one;
// otherwise the executable's folder stands for it.
class QtApplicationHost final : public core::ApplicationHost {
public:
    QtApplicationHost(QApplication& app, std::string defaultBundleIdentifier);

    std::string bundleIdentifier() const override { return bundleIdentifier_; }
    std::string bundlePath() const override { return bundlePath_; }
    int processIdentifier() const override;
    void terminate() override;
    std::shared_ptr<core::StatusMenu> makeStatusMenu() override;
    void updateActivationPolicy(bool activate) override;
    void showAlert(AlertStyle style, const std::string& message, const std::string& details) override;

private:
    QApplication& app_;
    std::string bundleIdentifier_;
    std::string bundlePath_;
};

} // namespace qv::ui
