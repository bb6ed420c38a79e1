#pragma once
// Controls that code refers to by their numeric id carry it as their object
// name, so bindings and tests find them.
class QObject;
class QWidget;

namespace plib {

void SetControlId(QWidget* control, int id);
// The id in the object name; -1 when it is not a number.
int GetControlId(const QObject* control);
// The descendant of parent with that id, or null.
QWidget* GetDlgItem(const QWidget* parent, int id);

}  // namespace plib
