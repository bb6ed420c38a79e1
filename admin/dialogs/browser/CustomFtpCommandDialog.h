#pragma once
// "Execute custom command": sends one command line to the pane's server
// through its client and shows the last response. While it is open the
// client reports to the dialog; closing it gives the client back its
// previous handler.
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "admin/shell/kit/ProfUISDlg.h"
#include "client/Client.h"
#include "client/GuiInvoker.h"

class QLineEdit;
class QPlainTextEdit;

class CCustomFtpCommandDialog : public ProfuisDialogNs::CExtNCW<ProfuisDialogNs::CExtNcFrameImpl>,
                                public Ftp::IClientHandler,
                                public plib::CGuiAsynchronousInvoker<CCustomFtpCommandDialog>,
                                public boost::enable_shared_from_this<CCustomFtpCommandDialog> {
    Q_OBJECT
public:
    enum { kDialogId = 118, kCommand = 1012, kResponse = 1014, kExecute = 1, kClose = 2 };

    static boost::shared_ptr<CCustomFtpCommandDialog> Create(const std::shared_ptr<Ftp::IClient>& client, QWidget* parent);
    ~CCustomFtpCommandDialog() override;

    bool OnInitDialog() override;
    bool OnCommand(int id) override;
    // "Execute": an empty command or one holding a line break is refused.
    void OnOK();
    void OnCustomCommand(Ftp::ErrorCode result, const plib::TString& text) override;

    QLineEdit* GetCommandBox() const { return m_command; }
    QPlainTextEdit* GetResponseBox() const { return m_response; }

private:
    CCustomFtpCommandDialog(const std::shared_ptr<Ftp::IClient>& client, QWidget* parent);

    std::shared_ptr<Ftp::IClient> m_Client;
    boost::weak_ptr<Ftp::IClientHandler> m_PreviousHandler;
    QLineEdit* m_command = nullptr;
    QPlainTextEdit* m_response = nullptr;
};
