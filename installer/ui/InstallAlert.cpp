#include "installer/ui/InstallAlert.h"

#include <QApplication>
#include <QGridLayout>
#include <QSpacerItem>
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
    // Wide enough for a path on one line: a row of the alert's grid that holds only width.
    if (auto* grid = qobject_cast<QGridLayout*>(alert.layout())) {
        const int width = alert.fontMetrics().averageCharWidth() * 64;
        grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Fixed), grid->rowCount(), 0, 1,
                      grid->columnCount());
    }
    alert.show();
    alert.raise();
    alert.activateWindow();
    alert.exec();
}

} // namespace qv::installer::ui
