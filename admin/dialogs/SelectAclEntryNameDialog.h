#pragma once
// "Select names to add": picks user or group names of a server for new ACL
// entries, a path's new owner, or users for a group. The server's users and
// groups are fetched once, at construction; names already present are not
// offered.
#include <vector>

#include "admin/dialogs/AclRequests.h"
#include "admin/shell/kit/ProfUISDlg.h"

class QLabel;
class QListWidget;
class QRadioButton;

class CSelectAclEntryNameDialog : public ProfuisDialogNs::CExtNCW<ProfuisDialogNs::CExtNcFrameImpl> {
    Q_OBJECT
public:
    enum {
        kDialogId = 161, kOk = 1, kCancel = 2, kNoOwner = 3, kNamesLabel = 1083, kMultiList = 1062, kSingleList = 1084,
        kMessage = 1061, kUserRadio = 1081, kGroupRadio = 1082
    };

    // Owner mode: every user and group, one may be chosen.
    CSelectAclEntryNameDialog(QWidget* parent, const CServerRecordPtr& server);
    // Users only, without the excluded names.
    CSelectAclEntryNameDialog(QWidget* parent, const CServerRecordPtr& server,
                              const std::vector<plib::TString>& excludedUsers);
    // Entry mode: users and groups, without the excluded names.
    CSelectAclEntryNameDialog(QWidget* parent, const CServerRecordPtr& server,
                              const std::vector<plib::TString>& excludedUsers,
                              const std::vector<plib::TString>& excludedGroups);

    bool OnInitDialog() override;
    bool OnCommand(int id) override;

    // Results after OK: the selected names in list order, and whether
    // "User" was checked.
    std::vector<plib::TString> ChosenNames;
    bool m_bIsUser = true;

    bool IsOwnerMode() const { return m_bOwnerMode; }
    bool IsUsersOnly() const { return m_bUsersOnly; }
    const std::vector<plib::TString>& GetAvailableUsers() const { return m_AvailableUsers; }
    const std::vector<plib::TString>& GetAvailableGroups() const { return m_AvailableGroups; }

    void OnTypeChanged();
    void OnSelectionChanged();

private:
    void Build();
    QListWidget* ModeList() const;

    std::vector<CPersistedUser> m_Users;
    std::vector<CPersistedUserGroup> m_Groups;
    bool m_bUsersOnly = false;
    bool m_bOwnerMode = false;
    std::vector<plib::TString> m_AvailableUsers;
    std::vector<plib::TString> m_AvailableGroups;

    QListWidget* m_multiList = nullptr;
    QListWidget* m_singleList = nullptr;
    QLabel* m_message = nullptr;
    QLabel* m_namesLabel = nullptr;
    QRadioButton* m_user = nullptr;
    QRadioButton* m_group = nullptr;
};
