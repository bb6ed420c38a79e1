#pragma once
// The object behind the "Wexa FTP Server" page: finds a running server among
// the administrator's registered servers and local instances, reads its
// whole ACL list and shows the selected paths in the ACL editor frame;
// Apply writes the list back.
#include <memory>
#include <vector>

#include <QObject>
#include <QPointer>

#include "admin/dialogs/AclEditorFrame.h"
#include "propsheet/ShellExtAbi.h"

class CPropertySheetDialog : public QObject {
    Q_OBJECT
public:
    // Attached to the page window, which owns it.
    explicit CPropertySheetDialog(QWidget* page);
    ~CPropertySheetDialog() override;

    bool OnInitDialog();
    // Whether the page may be shown (PSN_SETACTIVE).
    bool OnSetActive();
    // Whether the changes were stored (PSN_APPLY).
    bool OnApply();
    // Tells the sheet that the page has changes.
    void NotifyChanged();
    intptr_t WindowProc(uint32_t message, uintptr_t wParam, intptr_t lParam);

    std::vector<plib::TString> paths;
    std::shared_ptr<CAclEditorFrame> aclFrame;
    std::shared_ptr<CRegisteredWexaFtpServer> server;
    std::vector<CPersistedAcl> serverAcls;
    bool ready = false;

    // The server's names of the selected paths.
    std::vector<plib::TString> GetAclNames() const;

    QWidget* GetPage() const { return m_page; }

private:
    QPointer<QWidget> m_page;
};

// Sends a message to the page's sheet (the nearest window above that has a
// sheet procedure); 0 without one.
intptr_t SendToSheet(QWidget* page, uint32_t message, uintptr_t wParam, intptr_t lParam);
