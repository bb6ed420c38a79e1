#pragma once
// The dialog that asks for the address and administration port of a remote
// server to register, or changes them for a registered one. "Check" tests
// the address on the dialog's worker thread; OK tests it there too before
// it closes, and an unreachable server is added only after a question. Each
// test gives up after 10 s.
#include <atomic>
#include <memory>

#include <QPointer>

#include "admin/shell/kit/ProfUISDlg.h"
#include "client/Invoker.h"
#include "platform/net/InetAddress.h"

class QLabel;
class QLineEdit;
class CAddServerDialog;

// Connects a plain TCP socket to each resolved address in turn; false when
// none answers within the time or the stop flag is raised.
bool TryConnectWithin(const plib::CInetAddress& address, uint32_t timeoutMs, const std::atomic<bool>* stop = nullptr);
// "host:port", an IPv6 host in brackets.
plib::TString AddressText(const plib::CInetAddress& address);

// The dialog's worker: runs the queued tests one after the other.
class CAddressTester : public plib::CThreadedAsynchronousInvoker<CAddressTester> {
public:
    explicit CAddressTester(CAddServerDialog* dialog);
    // Runs on the worker; the status line and the outcome go to the window
    // thread while the dialog is open.
    bool TestAddress(plib::CInetAddress address, bool closeWhenDone);
    std::atomic<bool> m_stop{false};

private:
    QPointer<CAddServerDialog> m_dialog;
};

class CAddServerDialog : public ProfuisDialogNs::CExtNCW<ProfuisDialogNs::CExtNcFrameImpl> {
    Q_OBJECT
public:
    enum { kDialogId = 130, kAddress = 1000, kPort = 1029, kOk = 1, kCheck = 1001, kCancel = 2, kStatus = 1003 };
    static constexpr uint32_t kTestTimeoutMs = 10000;
    static constexpr int kDefaultPort = 10101;

    // A port of 0 makes a new entry.
    CAddServerDialog(QWidget* parent, const plib::CInetAddress& address);
    ~CAddServerDialog() override;

    bool OnInitDialog() override;
    bool OnCommand(int id) override;
    void OnCheck();
    void OnOK();

    // The address after OK.
    const plib::CInetAddress& GetAddress() const { return m_Address; }
    QString GetStatusText() const;

    // From the worker, on the window thread.
    void ShowStatus(const plib::TString& text);
    void OnOkTestDone(bool connected);

protected:
    void done(int result) override;

private:
    plib::CInetAddress ReadFields() const;

    plib::CInetAddress m_Address;
    QLabel* m_Status = nullptr;
    QLineEdit* m_AddressEdit = nullptr;
    QLineEdit* m_PortEdit = nullptr;
    std::unique_ptr<CAddressTester> m_Tester;
    bool m_OkTestRunning = false;
};
