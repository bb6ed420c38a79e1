#pragma once
// The first-run configuration wizard of a new local instance: four setting
// pages and a summary; Finish validates and applies every page in order.
#include <memory>
#include <vector>

#include <QIcon>

#include "admin/shell/instances/WizardModels.h"
#include "admin/shell/kit/ProfUISDlg.h"
#include "platform/core/TString.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class CIconListBox;
class QPushButton;
class QRadioButton;
class QStackedWidget;

class IWizardPage : public ProfuisDialogNs::CExtNCW<ProfuisDialogNs::NoFrame> {
public:
    IWizardPage(int templateId, const plib::TString& title);

    const plib::TString& GetTitle() const { return m_Title; }
    // The number of the page's 24 x 24 image in the page list.
    virtual int GetBitmapId() const = 0;
    // Creates the controls and loads the page's values; runs once.
    bool OnInitDialog() override;
    // Controls to members, then the check; shows its balloon when it fails.
    virtual bool Validate() { return true; }
    // Writes the page's records; false with the reason.
    virtual bool OnFinish(plib::TString& error) = 0;
    virtual void OnShow() {}
    virtual plib::TString GetSummary() { return plib::TString(); }

protected:
    virtual void BuildControls() = 0;
    virtual void LoadValues() = 0;
    // Shows a failed check at its control.
    void ShowCheck(const CWizardCheck& check);

private:
    plib::TString m_Title;
};

// The list image of a page bitmap, with a plain stand-in.
QIcon WizardPageIcon(int bitmapId);

class CWizardDialog : public ProfuisDialogNs::CExtNCW<ProfuisDialogNs::CExtNcFrameImpl> {
public:
    enum { kDialogId = 180, kPageList = 1103, kPlaceholder = 1102, kPrevious = 1101, kNext = 3, kFinish = 1, kCancel = 2 };

    explicit CWizardDialog(QWidget* parent = nullptr);
    ~CWizardDialog() override;

    // The creator adds the setting pages before the dialog runs.
    void AddPage(IWizardPage* page);
    bool OnInitDialog() override;
    bool OnCommand(int id) override;
    void ShowPage(int index);
    int GetCurrentIndex() const { return m_Current; }
    IWizardPage* GetPage(int index) const;
    int GetPageCount() const { return static_cast<int>(m_Pages.size()); }
    plib::TString BuildSummary();
    bool Finish();

private:
    std::vector<IWizardPage*> m_Pages;  // children of the placeholder
    int m_Current = -1;
    CIconListBox* m_List = nullptr;
    QStackedWidget* m_Placeholder = nullptr;
    bool m_Changing = false;
};

// The four setting pages of a new instance, in order.
class CWizardAdministrativeSettingsPage : public IWizardPage {
public:
    int GetBitmapId() const override { return 189; }
    CWizardAdministrativeSettingsPage();
    bool Validate() override;
    bool OnFinish(plib::TString& error) override;
    plib::TString GetSummary() override;
    bool OnCommand(int id) override;
    CWizardAdministrationModel Model;

protected:
    void BuildControls() override;
    void LoadValues() override;
    void ControlsToMembers();
    void MembersToControls();
};

class CWizardGeneralPropertiesPage : public IWizardPage {
public:
    int GetBitmapId() const override { return 191; }
    CWizardGeneralPropertiesPage();
    bool Validate() override;
    bool OnFinish(plib::TString& error) override;
    plib::TString GetSummary() override;
    bool OnCommand(int id) override;
    CWizardContentModel Model;

protected:
    void BuildControls() override;
    void LoadValues() override;
    void ControlsToMembers();
    void MembersToControls();
};

class CWizardAuthenticationSettings : public IWizardPage {
public:
    int GetBitmapId() const override { return 192; }
    CWizardAuthenticationSettings();
    bool Validate() override;
    bool OnFinish(plib::TString& error) override;
    plib::TString GetSummary() override;
    CWizardAuthenticationModel Model;

protected:
    void BuildControls() override;
    void LoadValues() override;
    void ControlsToMembers();
    void MembersToControls();
};

class CWizardAccessPointSettings : public IWizardPage {
public:
    int GetBitmapId() const override { return 188; }
    CWizardAccessPointSettings();
    bool Validate() override;
    bool OnFinish(plib::TString& error) override;
    plib::TString GetSummary() override;
    bool OnCommand(int id) override;
    CWizardProtocolsModel Model;

protected:
    void BuildControls() override;
    void LoadValues() override;
    void ControlsToMembers();
    void MembersToControls();
    void ApplyEnablingRules();
};

class CSummaryPage : public IWizardPage {
public:
    int GetBitmapId() const override { return 190; }
    enum { kText = 1121 };
    CSummaryPage();
    bool OnFinish(plib::TString&) override { return true; }
    void SetText(const plib::TString& text);

protected:
    void BuildControls() override;
    void LoadValues() override {}
};

// Runs the wizard for the instance the configuration store points at; true
// when it was finished.
bool RunConfigurationWizard(QWidget* parent);
