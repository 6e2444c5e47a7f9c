#pragma once

#include "installer/Installer.h"

namespace qv::installer::ui {

// Shows the outcome as the installer's one modal alert (one "OK" button; informational for
// success, critical for failure), the installer brought to the front first. Returns when the
// user dismisses it. Main thread, with the QApplication running.
void showInstallAlert(const InstallOutcome& outcome);

} // namespace qv::installer::ui
