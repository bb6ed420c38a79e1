/*
 * Asks for a user name and password in a small form that starts with the values passed in. OK and
 * Cancel only set the dialog's result; the caller then reads the fields through the getters.
 */
#include "admin/dialogs/browser/LoginDialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>

#include "admin/shell/kit/Localization.h"

using plib::TString;

namespace {
QString Q(const TString& text) { return QString::fromStdU16String(text.ToU16()); }
QString QTr(const char16_t* text) { return Q(Localization::TranslateText(TString(text))); }
}  // namespace

CLoginDialog::CLoginDialog(const TString& user, const TString& password, QWidget* parent) : QDialog(parent) {
    setWindowTitle(QTr(u"Authentication required"));
    auto* form = new QFormLayout(this);
    m_user = new QLineEdit(Q(user), this);
    m_password = new QLineEdit(Q(password), this);
    m_password->setEchoMode(QLineEdit::Password);
    m_remember = new QCheckBox(QTr(u"Remember password"), this);
    form->addRow(QTr(u"User name:"), m_user);
    form->addRow(QTr(u"Password:"), m_password);
    form->addRow(m_remember);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    form->addRow(buttons);
}

// The getters read the widgets at the time of the call, so they must be used while the dialog
// still exists. The text is returned as typed, without trimming.
TString CLoginDialog::UserName() const { return TString(m_user->text().toStdU16String()); }
TString CLoginDialog::Password() const { return TString(m_password->text().toStdU16String()); }
bool CLoginDialog::Remember() const { return m_remember->isChecked(); }
