/*
 * Turns the installer state into two texts, one for the menu and one for log lines. Both switch
 * over the stored kind and use the stored text only for a failure; the menu text without an
 * argument asks for the running system's major version and hands it to the overload that does the
 * work.
 */
#include "app/extension-install/ExtensionInstallerState.h"

#include "platform/extmanager/SystemVersion.h"

namespace qv::extinstall {

std::string ExtensionInstallerState::menuText() const {
    return menuText(extmanager::SystemVersion::majorVersion());
}

std::string ExtensionInstallerState::menuText(int majorVersion) const {
    switch (kind_) {
    case Kind::unknown:
        return "Camera extension: checking…";
    case Kind::activating:
        return "Camera extension: installing…";
    case Kind::needsApproval:
        // Version 14 gets the Privacy & Security wording, version 15 the Login Items one.
        return majorVersion < 15 ? "⚠️ Approve in Privacy & Security (click Allow)"
                                 : "⚠️ Approve in Login Items & Extensions → Camera Extensions";
    case Kind::needsApplications:
        return "Camera extension: move Quorvi to Applications";
    case Kind::installed:
        return "✅ Camera extension installed";
    case Kind::needsReboot:
        return "Camera extension: restart Mac to finish";
    case Kind::failed:
        return "❌ Camera extension: " + text_;
    }
    // Each enumerator returns above, so only a value outside the enum gets here.
    return {};
}

std::string ExtensionInstallerState::name() const {
    switch (kind_) {
    case Kind::unknown:
        return "unknown";
    case Kind::activating:
        return "activating";
    case Kind::needsApproval:
        return "needsApproval";
    case Kind::needsApplications:
        return "needsApplications";
    case Kind::installed:
        return "installed";
    case Kind::needsReboot:
        return "needsReboot";
    case Kind::failed:
        return "failed(\"" + text_ + "\")";
    }
    return {};
}

} // namespace qv::extinstall
