#include "installer/ui/InstallAlert.h"

#include <QApplication>
#include <QMessageBox>
#include <QString>

namespace qv::installer::ui {

void showInstallAlert(const InstallOutcome& outcome) {
    QMessageBox alert(outcome.succeeded ? QMessageBox::Information : QMessageBox::Critical,
                      QStringLiteral("Install Quorvi"), QString::fromStdString(outcome.messageText),
                      QMessageBox::Ok);
    alert.setInformativeText(QString::fromStdString(outcome.informativeText));
    // Plain text: paths and error texts are shown as they are, never read as markup.
    alert.setTextFormat(Qt::PlainText);
    alert.setWindowFlag(Qt::WindowStaysOnTopHint);
    alert.show();
    alert.raise();
    alert.activateWindow();
    alert.exec();
}

} // namespace qv::installer::ui
