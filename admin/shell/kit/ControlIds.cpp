/*
 * Keeps a control's number as decimal text in its Qt object name, so giving the control another
 * object name later breaks the lookup by number.
 */
#include "admin/shell/kit/ControlIds.h"

#include <QWidget>

namespace plib {

void SetControlId(QWidget* control, int id) {
    if (control) control->setObjectName(QString::number(id));
}

int GetControlId(const QObject* control) {
    if (!control) return -1;
    bool ok = false;
    int id = control->objectName().toInt(&ok);
    return ok ? id : -1;
}

QWidget* GetDlgItem(const QWidget* parent, int id) {
    if (!parent) return nullptr;
    return parent->findChild<QWidget*>(QString::number(id), Qt::FindChildrenRecursively);
}

}  // namespace plib
