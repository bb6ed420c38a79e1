#pragma once
// The host of the permissions extension: loads the library, hands it the
// files of the command line as the selection and shows its pages in a
// Properties window (beside a "General" page of its own), with OK, Cancel
// and Apply.
#include <string>
#include <vector>

#include <QDialog>

#include "propsheet/ShellExtAbi.h"

class QPushButton;
class QTabWidget;

class CPropertySheetHost : public QDialog {
    Q_OBJECT
public:
    explicit CPropertySheetHost(QWidget* parent = nullptr);
    ~CPropertySheetHost() override;

    // The library beside the host program.
    static std::string DefaultLibraryPath();
    bool Load(const std::string& libraryPath, std::string& error);
    // Absolute paths of the selection, in order; false when the extension
    // offers no page for them.
    bool Open(const std::vector<std::string>& files, std::string& error);

    // Registration through the library's entry points.
    wexashell::HRESULT Register();
    wexashell::HRESULT Unregister();
    wexashell::HRESULT CanUnloadNow();

    // Applies every page; false (and the window stays) when one refuses.
    bool Apply();
    QTabWidget* GetTabs() const { return m_tabs; }
    QPushButton* GetApplyButton() const { return m_apply; }
    // The extension's page windows.
    std::vector<QWidget*> GetPages() const;
    // Releases the pages and the extension object.
    void ReleaseExtension();

    static intptr_t SheetProc(QWidget* sheet, uint32_t message, uintptr_t wParam, intptr_t lParam);

private:
    struct CPage {
        wexashell::HPROPSHEETPAGE Description;
        QWidget* Window;
    };
    static int AddPage(wexashell::HPROPSHEETPAGE page, intptr_t lParam);
    void OnTabChanged(int index);
    int PageId(int index) const;
    const CPage* FindPage(const QWidget* window) const;

    void* m_library = nullptr;
    wexashell::PFN_DllCanUnloadNow m_canUnloadNow = nullptr;
    wexashell::PFN_DllGetClassObject m_getClassObject = nullptr;
    wexashell::PFN_DllRegisterServer m_register = nullptr;
    wexashell::PFN_DllUnregisterServer m_unregister = nullptr;
    wexashell::IShellExtInit* m_extension = nullptr;
    std::vector<CPage> m_pages;
    QTabWidget* m_tabs = nullptr;
    QPushButton* m_apply = nullptr;
    int m_current = 0;
    bool m_switching = false;
};
