/*
 * Asks for a server address and port and tests by a TCP connect whether the server can be reached.
 * Check and OK read the fields and hand the test to the tester's worker; progress and result come
 * back as calls queued to the window thread. A Check only updates the status line, while an OK
 * test also decides whether the dialog closes. The shared m_stop flag ends a running test and
 * silences its messages when the dialog closes.
 */
#include "admin/dialogs/AddServerDialog.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include "admin/shell/OptionsPage.h"
#include "admin/shell/kit/Localization.h"
#include "admin/shell/kit/TaskDialog.h"

using plib::TString;

namespace {

TString Tr(const char16_t* text) { return Localization::TranslateText(TString(text)); }
QString QTr(const char16_t* text) { return ToQString(Tr(text)); }

using Clock = std::chrono::steady_clock;

// One non-blocking connect, waited for in short slices so a stop is seen.
bool ConnectOne(const addrinfo* entry, Clock::time_point deadline, const std::atomic<bool>* stop) {
    // Non-blocking, so connect returns at once and the wait below can watch both the deadline and
    // the stop flag.
    const int fd = ::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, entry->ai_protocol);
    if (fd < 0) return false;
    bool connected = ::connect(fd, entry->ai_addr, entry->ai_addrlen) == 0;
    if (!connected && errno == EINPROGRESS) {
        while (!(stop && stop->load())) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) break;
            pollfd p{fd, POLLOUT, 0};
            // Waits at most 100 ms at a time: with 250 ms left the slices are about 100, 100 and
            // 50. A timeout or an interrupted call goes round again, while other errors give up.
            const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
            if (ready < 0 && errno != EINTR) break;
            if (ready <= 0) continue;
            int error = 0;
            socklen_t length = sizeof error;
            // A socket also becomes writable when the connect has failed, so only SO_ERROR tells
            // the two apart.
            connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
            break;
        }
    }
    ::close(fd);
    return connected;
}

}  // namespace

// A host containing a colon is put in brackets unless it already has them, to keep the port apart:
// "a::b" with port 21 becomes "[a::b]:21".
TString AddressText(const plib::CInetAddress& address) {
    TString host = address.GetHost();
    if (host.Find(u":") >= 0 && host.Find(u"[") != 0) host = TString(u"[") + host + TString(u"]");
    return host + TString(u":") + TString::FromInt(address.GetPort());
}

// One deadline covers all addresses the name resolves to, and it is set before the lookup, so
// lookup time and slow early addresses leave less for the later ones. The first successful connect
// ends the loop.
bool TryConnectWithin(const plib::CInetAddress& address, uint32_t timeoutMs, const std::atomic<bool>* stop) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string host = address.GetHost().ToNarrow();
    const std::string port = std::to_string(address.GetPort());
    if (host.empty() || ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0) return false;
    bool connected = false;
    for (const addrinfo* entry = list; entry && !connected; entry = entry->ai_next) {
        if (stop && stop->load()) break;
        if (Clock::now() >= deadline) break;
        connected = ConnectOne(entry, deadline, stop);
    }
    ::freeaddrinfo(list);
    return connected;
}

CAddressTester::CAddressTester(CAddServerDialog* dialog) : m_dialog(dialog) {}

// Runs on the worker, so it touches the dialog only through calls queued to the window thread.
// Each queued call checks the QPointer there, as the dialog may be gone by the time it runs.
bool CAddressTester::TestAddress(plib::CInetAddress address, bool closeWhenDone) {
    QPointer<CAddServerDialog> dialog = m_dialog;
    auto show = [this, dialog](const TString& text) {
        // Once the dialog is closing, no further status text is queued.
        if (m_stop.load()) return;
        QMetaObject::invokeMethod(qApp, [dialog, text] {
            if (dialog) dialog->ShowStatus(text);
        }, Qt::QueuedConnection);
    };
    const TString shown = AddressText(address);
    show(TranslateFormat(TString(u"Verifying address %s"), shown));
    const bool connected = TryConnectWithin(address, CAddServerDialog::kTestTimeoutMs, &m_stop);
    show(TranslateFormat(TString(connected ? u"Successfully connected to %s" : u"Could not connect to %s"), shown));
    // Set for OK only. The stop flag is read again because the dialog may have been closed while
    // the connect was waiting.
    if (closeWhenDone && !m_stop.load()) {
        QMetaObject::invokeMethod(qApp, [dialog, connected] {
            if (dialog) dialog->OnOkTestDone(connected);
        }, Qt::QueuedConnection);
    }
    return connected;
}

CAddServerDialog::CAddServerDialog(QWidget* parent, const plib::CInetAddress& address)
    : CExtNCW(kDialogId, parent), m_Address(address.GetHost(), address.GetPort()),
      m_Tester(std::make_unique<CAddressTester>(this)) {
    setWindowTitle(QTr(u"Add Wexa FTP server"));
    auto* layout = new QVBoxLayout(this);
    auto* fields = new QGridLayout();
    fields->addWidget(new QLabel(QTr(u"Server address:"), this), 0, 0);
    m_AddressEdit = new QLineEdit(this);
    plib::SetControlId(m_AddressEdit, kAddress);
    fields->addWidget(m_AddressEdit, 0, 1);
    fields->addWidget(new QLabel(QTr(u"Port:"), this), 1, 0);
    m_PortEdit = new QLineEdit(this);
    plib::SetControlId(m_PortEdit, kPort);
    // Lets digits only be typed, but also an empty field, which ReadFields turns into port 0.
    m_PortEdit->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), m_PortEdit));
    fields->addWidget(m_PortEdit, 1, 1);
    layout->addLayout(fields);
    m_Status = new QLabel(this);
    plib::SetControlId(m_Status, kStatus);
    m_Status->setWordWrap(true);
    // The text contains the typed address, which must be shown literally and not read as markup.
    m_Status->setTextFormat(Qt::PlainText);
    m_Status->setMinimumHeight(2 * m_Status->fontMetrics().lineSpacing());
    layout->addWidget(m_Status);
    auto* buttons = new QHBoxLayout();
    auto* ok = new QPushButton(QTr(u"&OK"), this);
    plib::SetControlId(ok, kOk);
    ok->setDefault(true);
    auto* check = new QPushButton(QTr(u"&Check"), this);
    plib::SetControlId(check, kCheck);
    auto* cancel = new QPushButton(QTr(u"&Cancel"), this);
    plib::SetControlId(cancel, kCancel);
    buttons->addStretch();
    buttons->addWidget(ok);
    buttons->addWidget(check);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
    setMinimumWidth(360);
}

// The flag is raised before Stop so that a connect still waiting leaves its loop at the next
// slice, within about 100 ms, instead of using up its timeout.
CAddServerDialog::~CAddServerDialog() {
    m_Tester->m_stop = true;
    m_Tester->Stop(500);
}

bool CAddServerDialog::OnInitDialog() {
    CExtNCW::OnInitDialog();
    // A port other than 0 marks an existing entry to edit; port 0 means a new server, which starts
    // with the default port and an empty address.
    if (m_Address.GetPort() != 0) {
        m_AddressEdit->setText(ToQString(m_Address.GetHost()));
        m_PortEdit->setText(QString::number(m_Address.GetPort()));
        setWindowTitle(QTr(u"Edit remote server entry"));
    } else {
        m_PortEdit->setText(QString::number(kDefaultPort));
    }
    return true;
}

bool CAddServerDialog::OnCommand(int id) {
    switch (id) {
    case kCheck:
        OnCheck();
        return true;
    case kOk:
        OnOK();
        return true;
    case kCancel:
        reject();
        return true;
    default:
        return false;
    }
}

// A port that is empty or does not fit an int becomes 0. The address is taken as typed, without
// trimming here.
plib::CInetAddress CAddServerDialog::ReadFields() const {
    bool numeric = false;
    int port = m_PortEdit->text().toInt(&numeric);
    if (!numeric) port = 0;
    return plib::CInetAddress(FromQString(m_AddressEdit->text()), port);
}

// Tests a copy of the current fields and leaves m_Address alone; passing false keeps the dialog
// open whatever the result.
void CAddServerDialog::OnCheck() {
    m_Tester->Invoke(plib::MakeInvokable(&CAddressTester::TestAddress, m_Tester.get(), ReadFields(), false));
    m_AddressEdit->setFocus();
}

// Does not close the dialog itself: it starts the test, and OnOkTestDone closes it or asks. The
// guard ignores a second OK while that test runs. m_Address already takes the typed values here,
// so after a cancel it may differ from what the caller passed in.
void CAddServerDialog::OnOK() {
    if (m_OkTestRunning) return;
    m_Address = ReadFields();
    if (m_Address.GetHost().IsEmpty()) {
        ShowStatus(Tr(u"Please enter the server address"));
        return;
    }
    // The test runs on the worker: the dialog stays responsive and Cancel
    // still closes it.
    m_OkTestRunning = true;
    for (int id : {kOk, kCheck}) plib::GetDlgItem(this, id)->setEnabled(false);
    m_Tester->Invoke(plib::MakeInvokable(&CAddressTester::TestAddress, m_Tester.get(), m_Address, true));
}

// The buttons are enabled again before the question, so that answering No leaves a usable dialog
// in which the address can be corrected. No is the default answer, and only a clear Yes accepts a
// server that could not be reached.
void CAddServerDialog::OnOkTestDone(bool connected) {
    m_OkTestRunning = false;
    for (int id : {kOk, kCheck}) plib::GetDlgItem(this, id)->setEnabled(true);
    if (connected) {
        accept();
        return;
    }
    const int answer = plib::TaskMessageBox(
        TranslateFormat(TString(u"Could not connect to \"%s\", add this server anyway?"), AddressText(m_Address)),
        plib::MB_YESNO | plib::MB_ICONWARNING | plib::MB_DEFBUTTON2);
    if (answer == plib::IDYES) accept();
}

void CAddServerDialog::ShowStatus(const TString& text) { m_Status->setText(ToQString(text)); }

QString CAddServerDialog::GetStatusText() const { return m_Status->text(); }

// Qt leads both accept and reject through here, so OK, Cancel and Escape all raise the flag.
// Nothing in the dialog clears it again, so each run needs a new dialog object.
void CAddServerDialog::done(int result) {
    // A test still running must not write into a closed dialog.
    m_Tester->m_stop = true;
    CExtNCW::done(result);
}
