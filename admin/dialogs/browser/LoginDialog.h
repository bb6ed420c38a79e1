#pragma once
// The pane's login prompt after a refused logon: user name, password and
// whether to remember them.
#include <QDialog>

#include "platform/core/TString.h"

class QCheckBox;
class QLineEdit;

class CLoginDialog : public QDialog {
public:
    CLoginDialog(const plib::TString& user, const plib::TString& password, QWidget* parent);
    plib::TString UserName() const;
    plib::TString Password() const;
    bool Remember() const;

private:
    QLineEdit* m_user;
    QLineEdit* m_password;
    QCheckBox* m_remember;
};
