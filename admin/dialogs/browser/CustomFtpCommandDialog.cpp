/*
 * Lets the user type a raw command for the server and read the reply. Create makes the dialog the
 * client's handler and remembers the one before it; OnOK queues the command on the client, and the
 * answer comes back through OnCustomCommand, which moves itself to the window's thread. The
 * destructor restores the earlier handler, so the dialog has to be released before the pane can
 * hear from the client again.
 */
#include "admin/dialogs/browser/CustomFtpCommandDialog.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include "admin/dialogs/browser/BrowserLogic.h"
#include "admin/shell/kit/ControlIds.h"
#include "admin/shell/kit/Localization.h"
#include "admin/shell/kit/TaskDialog.h"

using plib::TString;

namespace {
TString Tr(const char16_t* text) { return Localization::TranslateText(TString(text)); }
QString Q(const TString& text) { return QString::fromStdU16String(text.ToU16()); }
QString QTr(const char16_t* text) { return Q(Tr(text)); }
}  // namespace

// Registration happens here and not in the constructor, because the handler needs a shared pointer
// that exists only once the object is built. The client must not be null.
boost::shared_ptr<CCustomFtpCommandDialog> CCustomFtpCommandDialog::Create(const std::shared_ptr<Ftp::IClient>& client,
                                                                           QWidget* parent) {
    boost::shared_ptr<CCustomFtpCommandDialog> dialog(new CCustomFtpCommandDialog(client, parent),
                                                      [](CCustomFtpCommandDialog* d) {
                                                          // The last reference may be dropped on another
                                                          // thread, and a widget must be destroyed on its own.
                                                          // There deleteLater leaves the deletion to the
                                                          // window's event loop.
                                                          if (QThread::currentThread() == d->thread()) delete d;
                                                          else d->deleteLater();
                                                      });
    // Read before SetHandler replaces it; afterwards the earlier handler could not be found again.
    dialog->m_PreviousHandler = client->GetHandler();
    client->SetHandler(boost::weak_ptr<Ftp::IClientHandler>(boost::static_pointer_cast<Ftp::IClientHandler>(dialog)));
    return dialog;
}

CCustomFtpCommandDialog::CCustomFtpCommandDialog(const std::shared_ptr<Ftp::IClient>& client, QWidget* parent)
    : CExtNCW(kDialogId, parent), m_Client(client) {
    setWindowTitle(QTr(u"Execute custom command"));
    auto* grid = new QGridLayout(this);
    grid->addWidget(new QLabel(QTr(u"Command:"), this), 0, 0, 1, 2);
    m_command = new QLineEdit(this);
    plib::SetControlId(m_command, kCommand);
    grid->addWidget(m_command, 1, 0, 1, 2);
    auto* execute = new QPushButton(QTr(u"Execute"), this);
    plib::SetControlId(execute, kExecute);
    execute->setDefault(true);
    grid->addWidget(execute, 2, 1);
    grid->addWidget(new QLabel(QTr(u"Response:"), this), 2, 0);
    m_response = new QPlainTextEdit(this);
    plib::SetControlId(m_response, kResponse);
    m_response->setReadOnly(true);
    grid->addWidget(m_response, 3, 0, 1, 2);
    auto* close = new QPushButton(QTr(u"Close"), this);
    plib::SetControlId(close, kClose);
    // Close cannot take over the role of default button, so Enter in the command box goes to
    // Execute.
    close->setAutoDefault(false);
    grid->addWidget(close, 4, 1);
    grid->setColumnStretch(0, 1);
    grid->setRowStretch(3, 1);
    resize(480, 330);
}

CCustomFtpCommandDialog::~CCustomFtpCommandDialog() {
    if (m_Client) m_Client->SetHandler(m_PreviousHandler);
}

bool CCustomFtpCommandDialog::OnInitDialog() {
    CExtNCW::OnInitDialog();
    AddToolTip(m_command, Tr(u"The text of the command to execute"));
    AddToolTip(m_response, Tr(u"The text of the command response"));
    return true;
}

bool CCustomFtpCommandDialog::OnCommand(int id) {
    if (id == kExecute) {
        OnOK();
        return true;
    }
    if (id == kClose) {
        reject();
        return true;
    }
    return false;
}

// Only queues the command and leaves the dialog open, so several commands can be sent one after
// another.
void CCustomFtpCommandDialog::OnOK() {
    const TString command(m_command->text().toStdU16String());
    if (command.IsEmpty()) {
        plib::TaskMessageBox(Tr(u"Please enter the command to execute"), plib::MB_OK);
        return;
    }
    // Sent as typed, but as one line only: a line break would start a second command.
    if (!browser::IsSingleCommandLine(command)) {
        plib::TaskMessageBox(Tr(u"The command must be a single line."), plib::MB_OK | plib::MB_ICONWARNING);
        return;
    }
    m_Client->Invoke(plib::MakeInvokable<Ftp::IClient>(&Ftp::IClient::SendCustomCommand, m_Client.get(), command));
}

// Called off the window's thread it posts the same call to that thread and returns, since widgets
// may be touched only there.
void CCustomFtpCommandDialog::OnCustomCommand(Ftp::ErrorCode result, const TString& text) {
    if (!IsOnWindowThread()) {
        Post(&CCustomFtpCommandDialog::OnCustomCommand, result, text);
        return;
    }
    // A report that carries nothing but the standard in-progress text is shown as a friendlier
    // sentence; any other text appears as it came.
    TString shown = result.GetText(true);
    if (shown == Ftp::ErrorCode(Ftp::ErrorCode::InProgress).GetText(false)) shown = Tr(u"Executing the command...");
    m_response->setPlainText(Q(browser::NormalizeLineBreaks(shown)));
}
