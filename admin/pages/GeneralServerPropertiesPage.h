#pragma once
// The "Server Properties" tab of a server: base directory, FTP welcome
// message, crash reporting and description of the server's settings.
#include <functional>
#include <vector>

#include <QPointer>

#include "admin/pages/EntryGrid.h"
#include "admin/pages/ResourcePage.h"
#include "admin_backend/SettingsDomain.h"

// What a base directory text says before anything is asked or sent.
enum class EBaseDirCheck { Ok, Empty, NotAbsolute };
EBaseDirCheck CheckBaseDirectory(const plib::TString& path);
// Makes the one missing level of a folder; false with the system's reason.
bool CreateBaseDirectory(const plib::TString& path, plib::TString& error);

class CGeneralServerPropertiesPage : public CWexaFtpAdminResourcePage<CRuntimeServerSettings> {
public:
    enum {
        kDialogId = 133, kBaseDir = 1024, kBrowse = 1126, kPermissions = 1172, kWelcome = 1154,
        kCrashReporting = 1171, kDescription = 1009
    };

    // A settings record without a name stands for the server's settings.
    explicit CGeneralServerPropertiesPage(CServerEntry server,
                                          const CRuntimeServerSettings& settings = CRuntimeServerSettings());
    ~CGeneralServerPropertiesPage() override;

    plib::TString GetName() override;
    void CreatePageWindow() override;
    // Builds the form inside parent (a tab host) or on its own.
    QWidget* CreateForm(QWidget* parent);

    void DoExchange(CRuntimeServerSettings& record) override;
    bool Validate(CRuntimeServerSettings& record) override;

    void OnBrowse();
    void OnPermissions();

private:
    bool OnCommand(int id);

    QPointer<CPageForm> m_Form;
};
