#pragma once
// The "Attack protection" tab of a server: the flood and failed-logon rules,
// and the accounts locked and addresses banned now, with the time each has
// left; "Unban selected" lifts locks and bans when the page is saved.
#include <cstdint>
#include <ctime>

#include <QPointer>
#include <QTableWidget>

#include "admin/pages/EntryGrid.h"
#include "admin/pages/ResourcePage.h"
#include "admin_backend/SettingsDomain.h"

// A time interval as the grids show it ("1 hr 4 min 5 sec"), whole 64 bits.
plib::TString FormatTimeInterval(int64_t milliseconds);
// A time in seconds since 1970 as UTC in the C library's asctime layout,
// without the line end.
plib::TString FormatAsctimeUtc(int64_t seconds);
// The time left of a ban at now, in milliseconds (negative: over). The
// duration counts as an unsigned 32-bit number, so -1 lies far ahead.
int64_t BanTimeLeftMs(const CPersistedWexaFtpSettings::CBanEntry& entry, int64_t now);

class CAttackProtectionPage : public CWexaFtpAdminResourcePage<CRuntimeServerSettings> {
public:
    enum {
        kDialogId = 193,
        kFloodCheck = 1146, kFloodConnections = 1110, kFloodSeconds = 1132,
        kBanFlooderCheck = 1147, kBanFlooderMinutes = 1135,
        kLockCheck = 1136, kLockAttempts = 1137,
        kLockTimeCheck = 1138, kLockMinutes = 1139,
        kBanIpCheck = 1140, kBanIpAttempts = 1141,
        kBanIpTimeCheck = 1148, kBanIpMinutes = 1142,
        kUserGrid = 1149, kIpGrid = 1077, kBannedIpsLabel = 1150
    };
    static constexpr int kTimerMs = 1000;

    explicit CAttackProtectionPage(CServerEntry server);
    ~CAttackProtectionPage() override;

    plib::TString GetName() override;
    void CreatePageWindow() override;
    QWidget* CreateForm(QWidget* parent);
    void DoExchange(CRuntimeServerSettings& record) override;

    // Both grids from m_Settings at the current time.
    void FillGrids();
    // "Unban selected" of a grid.
    void UnbanSelected(QTableWidget* grid);
    // The grid's menu for a click on a cell (or on nothing).
    CMenuEntryList GetMenuEntries(QTableWidget* grid, bool onCell);

    CRuntimeServerSettings m_Settings;
    // The clock of the time left (tests set it).
    std::function<int64_t()> Now = [] { return static_cast<int64_t>(std::time(nullptr)); };

private:
    void OnCheckBoxClicked();
    void FillGrid(QTableWidget* grid, const CPersistedWexaFtpSettings::CBanSet& bans);

    QPointer<CPageForm> m_Form;
    QPointer<QTableWidget> m_UserGrid;
    QPointer<QTableWidget> m_IpGrid;
};
