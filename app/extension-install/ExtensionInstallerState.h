#pragma once

#include <string>

namespace qv::extinstall {

// The extension installer's state (ExtensionInstaller.State): unknown, activating,
// needsApproval, needsApplications, installed, needsReboot, or failed with a text. A plain
// value; equality compares the case and, for failed, the text.
class ExtensionInstallerState {
public:
    enum class Kind { unknown, activating, needsApproval, needsApplications, installed, needsReboot, failed };

    ExtensionInstallerState() = default;
    static ExtensionInstallerState unknown() { return ExtensionInstallerState(Kind::unknown); }
    static ExtensionInstallerState activating() { return ExtensionInstallerState(Kind::activating); }
    static ExtensionInstallerState needsApproval() { return ExtensionInstallerState(Kind::needsApproval); }
    static ExtensionInstallerState needsApplications() {
        return ExtensionInstallerState(Kind::needsApplications);
    }
    static ExtensionInstallerState installed() { return ExtensionInstallerState(Kind::installed); }
    static ExtensionInstallerState needsReboot() { return ExtensionInstallerState(Kind::needsReboot); }
    static ExtensionInstallerState failed(std::string text) {
        return ExtensionInstallerState(Kind::failed, std::move(text));
    }

    Kind kind() const { return kind_; }
    // The failure's text; empty for the other cases.
    const std::string& text() const { return text_; }

    // The menu's extension line. The approval line depends on the operating system's major
    // version: the running system's (extmanager::SystemVersion), or the one given.
    std::string menuText() const;
    std::string menuText(int majorVersion) const;

    // The case's name ("installed", ...; a failure as failed("<text>")), for log lines.
    std::string name() const;

    friend bool operator==(const ExtensionInstallerState&, const ExtensionInstallerState&) = default;

private:
    explicit ExtensionInstallerState(Kind kind, std::string text = {})
        : kind_(kind), text_(std::move(text)) {}

    Kind kind_ = Kind::unknown;
    std::string text_;
};

} // namespace qv::extinstall
