/*
 * Asks the administrator for a server login and for a decision about a server's certificate.
 * InstallLoginPrompts registers one callback for each question. The login callback fills the
 * dialog from the server record and writes the name, password and remember flag back only after
 * the dialog was accepted, so a cancelled prompt leaves the record as it was. The dialog keeps the
 * texts it starts with and its results in separate members, and OnOK is the step that moves the
 * typed texts into the results.
 */
#include "admin/shell/instances/LoginPrompts.h"

#include <QApplication>
#include <QThread>
#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "admin/connections/HttpClient.h"
#include "admin/shell/CertificateView.h"
#include "admin/shell/kit/Balloon.h"
#include "admin/shell/kit/ControlIds.h"
#include "admin/shell/kit/Localization.h"
#include "admin/shell/kit/TaskDialog.h"

using plib::TString;

namespace {
QString QTr(const char16_t* text) { return QString::fromStdU16String(Localization::TranslateText(TString(text)).ToU16()); }
QString Q(const TString& text) { return QString::fromStdU16String(text.ToU16()); }
TString T(const QString& text) { return TString(text.toStdU16String()); }
}  // namespace

CAuthenticationDialog::CAuthenticationDialog(const TString& userName, const TString& password, const TString& errorText,
                                             QWidget* parent)
    : CExtNCW(kDialogId, parent), m_InitialUserName(userName), m_InitialPassword(password), m_ErrorText(errorText) {
    // This runs inside the constructor, so the message about the failed attempt is closed before
    // the login dialog itself can appear.
    if (!m_ErrorText.IsEmpty()) {
        plib::CTaskDialog failed;
        failed.SetMainIcon(plib::TD_WARNING_ICON)
            .SetMainInstruction(Localization::TranslateText(TString(u"Authentication failed")))
            .SetContent(m_ErrorText)
            .SetCommonButtons(plib::MB_OK);
        failed.DoModal();
    }
    setWindowTitle(QTr(u"Authentication required"));
    auto* layout = new QGridLayout(this);
    int row = 0;
    auto* intro = new QLabel(QTr(u"Please provide a username and password to administer this server:"), this);
    intro->setWordWrap(true);
    layout->addWidget(intro, row++, 0, 1, 2);
    layout->addWidget(new QLabel(QTr(u"Username:"), this), row, 0);
    auto* user = new QLineEdit(Q(m_InitialUserName), this);
    plib::SetControlId(user, kUserName);
    layout->addWidget(user, row++, 1);
    layout->addWidget(new QLabel(QTr(u"Password:"), this), row, 0);
    auto* pass = new QLineEdit(Q(m_InitialPassword), this);
    pass->setEchoMode(QLineEdit::Password);
    plib::SetControlId(pass, kPassword);
    layout->addWidget(pass, row++, 1);
    auto* remember = new QCheckBox(QTr(u"Remember password"), this);
    plib::SetControlId(remember, kRemember);
    // A password handed in counts as a remembered one: the box starts checked with it and
    // unchecked without it.
    remember->setChecked(!m_InitialPassword.IsEmpty());
    layout->addWidget(remember, row++, 0, 1, 2);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto* ok = new QPushButton(QTr(u"OK"), this);
    plib::SetControlId(ok, kOk);
    ok->setDefault(true);
    auto* cancel = new QPushButton(QTr(u"Cancel"), this);
    plib::SetControlId(cancel, kCancel);
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    layout->addLayout(buttons, row, 0, 1, 2);
    (m_InitialUserName.IsEmpty() ? user : pass)->setFocus();
}

// False leaves an id that is neither OK nor Cancel to the caller as not handled.
bool CAuthenticationDialog::OnCommand(int id) {
    if (id == kOk) OnOK();
    else if (id == kCancel) reject();
    else return false;
    return true;
}

// The texts reach the result members before they are checked, so after a refused OK the getters
// already return the refused input. Read them only once the dialog was accepted. With both fields
// empty only the user name is reported, as the password is looked at second.
void CAuthenticationDialog::OnOK() {
    auto* user = qobject_cast<QLineEdit*>(GetDlgItem(kUserName));
    auto* pass = qobject_cast<QLineEdit*>(GetDlgItem(kPassword));
    m_UserName = T(user->text());
    m_Password = T(pass->text());
    // Texts are taken as typed: a user name of blanks is a user name.
    QLineEdit* missing = nullptr;
    const char16_t* text = nullptr;
    if (m_UserName.IsEmpty()) {
        missing = user;
        text = u"Please enter a user name.";
    } else if (m_Password.IsEmpty()) {
        missing = pass;
        text = u"Please enter a user password.";
    }
    if (missing) {
        plib::ShowBalloonMessage(missing, Localization::TranslateText(TString(text)), TString(u" "),
                                 plib::MB_ICONWARNING);
        missing->setFocus();
        return;
    }
    m_bRememberPassword = qobject_cast<QCheckBox*>(GetDlgItem(kRemember))->isChecked();
    accept();
}

void InstallLoginPrompts() {
    SetCredentialsPrompt([](CRegisteredWexaFtpServer& record, const TString& message, bool& remember) {
        CAuthenticationDialog dialog(record.UserName, record.Password, message, QApplication::activeWindow());
        if (dialog.exec() != QDialog::Accepted) return false;
        record.UserName = dialog.GetUserName();
        record.Password = dialog.GetPassword();
        remember = dialog.IsRememberChecked();
        return true;
    });
    SetCertificatePrompt([](const plib::CInetAddress& server, const CServerCertificate& certificate) {
        // Asked from a request thread too: the question is put on the window thread.
        QCoreApplication* app = QCoreApplication::instance();
        // The blocking connection holds the request thread until the question is answered, which
        // is why the lambda may take accepted and the arguments by reference. The thread
        // comparison is needed because a blocking call from the window thread to itself would wait
        // forever. Without an application object there is no window thread to switch to, and the
        // question is asked directly.
        if (app && QThread::currentThread() != app->thread()) {
            bool accepted = false;
            QMetaObject::invokeMethod(
                app, [&] { accepted = AskAboutServerCertificate(server, certificate); }, Qt::BlockingQueuedConnection);
            return accepted;
        }
        return AskAboutServerCertificate(server, certificate);
    });
}
