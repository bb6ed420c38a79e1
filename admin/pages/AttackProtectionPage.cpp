/*
 * Edits the limits for floods and failed logons and shows the current locks and bans with a
 * countdown. DoExchange carries the numbers between the controls and a record in both directions;
 * on a load it also keeps the record in m_Settings, from which the grids are drawn. A timer
 * redraws them from that copy, so the countdown needs no new record. Unbanning changes only the
 * copy and queues the names there, and the next saving DoExchange hands them over.
 */
#include "admin/pages/AttackProtectionPage.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHeaderView>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "admin/connections/AdminUtilities.h"
#include "admin/pages/PageText.h"

using plib::TString;
using pagetext::QTr;
using pagetext::Tr;
using CBanEntry = CPersistedWexaFtpSettings::CBanEntry;
using CBanSet = CPersistedWexaFtpSettings::CBanSet;

// The fraction of a second is dropped: 3845000 ms is 3845 s, shown as 1 hr 4 min 5 sec. Once hours
// are shown the minutes are too, even when zero, so 3600000 ms gives 1 hr 0 min 0 sec. A negative
// interval counts as zero.
TString FormatTimeInterval(int64_t milliseconds) {
    if (milliseconds < 0) milliseconds = 0;
    const int64_t seconds = milliseconds / 1000;
    const int64_t hours = seconds / 3600, minutes = (seconds / 60) % 60, rest = seconds % 60;
    std::string text;
    if (hours > 0) text += std::to_string(hours) + " " + Tr(u"hr").ToNarrow() + " ";
    if (hours > 0 || minutes > 0) text += std::to_string(minutes) + " " + Tr(u"min").ToNarrow() + " ";
    text += std::to_string(rest) + " " + Tr(u"sec").ToNarrow();
    return TString::FromUtf8(text);
}

TString FormatAsctimeUtc(int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm parts{};
    char buffer[64] = {};
    // gmtime_r fails when the year does not fit its field, and the result is then the empty text.
    // asctime_r needs 26 bytes for a four-digit year and ends its text with a line break, which
    // the loop below strips.
    if (!gmtime_r(&t, &parts) || !asctime_r(&parts, buffer)) return TString();
    std::string text(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return TString::FromUtf8(text);
}

int64_t BanTimeLeftMs(const CBanEntry& entry, int64_t now) {
    // The cast to unsigned must come before the widening: -1 then becomes 4294967295 seconds,
    // about 136 years, instead of an end one second before the start. A ban that starts at 1000
    // and lasts 600 has 300000 ms left at 1300.
    const int64_t end = entry.StartTime + static_cast<int64_t>(static_cast<uint32_t>(entry.Duration));
    return (end - now) * 1000;
}

CAttackProtectionPage::CAttackProtectionPage(CServerEntry server)
    : CWexaFtpAdminResourcePage<CRuntimeServerSettings>(std::move(server), [] {
          // Only the name is set here; the limits and bans arrive with the record that DoExchange
          // loads.
          CRuntimeServerSettings settings;
          settings.Name = CPersistedWexaFtpSettings::GetSettingsName();
          return settings;
      }()) {}

CAttackProtectionPage::~CAttackProtectionPage() = default;

TString CAttackProtectionPage::GetName() { return Tr(u"Attack protection"); }

void CAttackProtectionPage::CreatePageWindow() {
    SetPageWindow(CreateForm(nullptr));
    // The boxes of rules that are off start disabled, before any record.
    OnCheckBoxClicked();
}

QWidget* CAttackProtectionPage::CreateForm(QWidget* parent) {
    auto* form = new CPageForm(kDialogId, parent);
    m_Form = form;
    auto* layout = new QVBoxLayout(form);

    auto check = [form](int id, const char16_t* text) {
        auto* box = new QCheckBox(QTr(text), form);
        plib::SetControlId(box, id);
        return box;
    };
    auto edit = [form](int id) {
        auto* line = new QLineEdit(form);
        plib::SetControlId(line, id);
        // Typed numbers stay between 0 and the largest int, so none can turn into the -1 that
        // marks a rule as off in DoExchange.
        line->setValidator(new QIntValidator(0, 0x7FFFFFFF, line));
        line->setMaximumWidth(70);
        return line;
    };
    auto label = [form](int id, const char16_t* text) {
        auto* l = new QLabel(QTr(text), form);
        plib::SetControlId(l, id);
        return l;
    };
    // One rule per row: its check box, its numbers and their texts, each
    // fitted to its text and placed after the previous one.
    auto row = [layout](std::initializer_list<QWidget*> widgets) {
        auto* line = new QHBoxLayout();
        for (QWidget* widget : widgets) line->addWidget(widget);
        line->addStretch();
        layout->addLayout(line);
    };
    row({check(kFloodCheck, u"Ban the IP if"), edit(kFloodConnections),
         label(1178, u"connections received from a single IP in"), edit(kFloodSeconds), label(1179, u"seconds")});
    row({check(kBanFlooderCheck, u"Keep the IP banned for"), edit(kBanFlooderMinutes), label(1180, u"minutes")});
    row({check(kLockCheck, u"Lock account after"), edit(kLockAttempts), label(1181, u"invalid login attempts")});
    row({check(kLockTimeCheck, u"Keep the account locked for "), edit(kLockMinutes), label(1182, u"minutes")});
    row({check(kBanIpCheck, u"Ban IP after"), edit(kBanIpAttempts), label(1183, u"invalid login attempts")});
    row({check(kBanIpTimeCheck, u"Keep the IP banned for"), edit(kBanIpMinutes), label(1184, u"minutes")});

    auto* grids = new QGridLayout();
    grids->addWidget(new QLabel(QTr(u"Locked accounts:"), form), 0, 0);
    grids->addWidget(label(kBannedIpsLabel, u"Banned IPs:"), 0, 1);
    m_UserGrid = entrygrid::CreateGrid(form, kUserGrid, {QTr(u"User Name"), QTr(u"Banned"), QTr(u"Time Left")}, true);
    m_IpGrid = entrygrid::CreateGrid(form, kIpGrid, {QTr(u"IP"), QTr(u"Banned"), QTr(u"Time Left")}, true);
    for (QTableWidget* grid : {m_UserGrid.data(), m_IpGrid.data()}) {
        grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
        // The "Banned" column takes the width of its text, in place of the stretch CreateGrid gave
        // it; the other two columns share the rest.
        grid->horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
        grid->setWordWrap(false);
        QObject::connect(grid, &QWidget::customContextMenuRequested, grid, [this, grid](const QPoint& point) {
            // Below the last row there is no item, which leads to an empty entry list, and
            // ShowMenu then opens nothing.
            const bool onCell = grid->itemAt(point) != nullptr;
            entrygrid::ShowMenu(grid, GetMenuEntries(grid, onCell), grid->viewport()->mapToGlobal(point));
        });
    }
    grids->addWidget(m_UserGrid, 1, 0);
    grids->addWidget(m_IpGrid, 1, 1);
    layout->addLayout(grids, 1);

    for (int id : {kLockCheck, kLockTimeCheck, kBanIpCheck, kFloodCheck, kBanFlooderCheck, kBanIpTimeCheck}) {
        auto* box = pagetext::Item<QCheckBox>(form, id);
        // The clicked signal comes from the user's action and not from setChecked, so code that
        // sets a box has to update the dependent controls itself.
        QObject::connect(box, &QCheckBox::clicked, form, [this] { OnCheckBoxClicked(); });
    }

    // The form owns the timer, so the refresh ends with the window.
    auto* timer = new QTimer(form);
    timer->setInterval(kTimerMs);
    QObject::connect(timer, &QTimer::timeout, form, [this] { FillGrids(); });
    timer->start();
    return form;
}

void CAttackProtectionPage::OnCheckBoxClicked() {
    // Outer boxes first, so that a cleared outer box disables the inner box
    // before the inner edit follows it.
    EnableByCheckBox(kBanFlooderCheck, kFloodCheck, 0);
    EnableByCheckBox(kBanFlooderMinutes, kBanFlooderCheck, 10);
    EnableByCheckBox(kFloodSeconds, kFloodCheck, 5);
    EnableByCheckBox(kFloodConnections, kFloodCheck, 200);
    EnableByCheckBox(kLockAttempts, kLockCheck, 10);
    EnableByCheckBox(kLockTimeCheck, kLockCheck, 0);
    EnableByCheckBox(kLockMinutes, kLockTimeCheck, 15);
    EnableByCheckBox(kBanIpAttempts, kBanIpCheck, 10);
    EnableByCheckBox(kBanIpTimeCheck, kBanIpCheck, 0);
    EnableByCheckBox(kBanIpMinutes, kBanIpTimeCheck, 15);
}

void CAttackProtectionPage::DoExchange(CRuntimeServerSettings& record) {
    CAttackProtection& rules = record.AttackProtection;
    // Binds one number to its check box and edit. The field is written only when saving, so a load
    // leaves the record as it came. Both flood numbers hang on the same box and are therefore
    // switched on and off together.
    auto bind = [this](int checkId, int editId, uint32_t& field) {
        int value = static_cast<int>(field);  // all bits set is -1: the rule is off
        ProcessCheckBoxedScalar(checkId, editId, value);
        if (!IsLoading()) field = static_cast<uint32_t>(value);
    };
    bind(kFloodCheck, kFloodConnections, rules.NumberOfConnectionsToBecomeFlooder);
    bind(kFloodCheck, kFloodSeconds, rules.SecondsToCountFlood);
    bind(kBanFlooderCheck, kBanFlooderMinutes, rules.MinutesToBanFlooder);
    bind(kLockCheck, kLockAttempts, rules.InvalidLoginAttemptsToLockAccount);
    bind(kLockTimeCheck, kLockMinutes, rules.MinutesToLockAccount);
    bind(kBanIpCheck, kBanIpAttempts, rules.InvalidLoginAttemptsToBanIp);
    bind(kBanIpTimeCheck, kBanIpMinutes, rules.MinutesToBanIp);
    // Saving ends here: the record takes the queued names, while the copy and the grids stay as
    // they are.
    if (!IsLoading()) {
        record.UserUnbans = m_Settings.UserUnbans;
        record.IpUnbans = m_Settings.IpUnbans;
        return;
    }
    // A loaded record replaces the whole copy, including names queued but not yet saved. The grids
    // follow at once instead of waiting for the next tick.
    m_Settings = record;
    FillGrids();
}

// Both pointers are null until CreateForm has run, and again once the grids are destroyed.
void CAttackProtectionPage::FillGrids() {
    if (m_UserGrid) FillGrid(m_UserGrid, m_Settings.UserBans);
    if (m_IpGrid) FillGrid(m_IpGrid, m_Settings.IpBans);
}

void CAttackProtectionPage::FillGrid(QTableWidget* grid, const CBanSet& bans) {
    // One row per ban is the most that can be needed, so the rows exist before the loop fills
    // them. The surplus left by ended bans is cut off after it.
    if (grid->rowCount() < static_cast<int>(bans.size())) grid->setRowCount(static_cast<int>(bans.size()));
    const int64_t now = Now();
    int used = 0;
    for (const CBanEntry& entry : bans) {
        const int64_t left = BanTimeLeftMs(entry, now);
        // A ban with exactly 0 left is still shown, as 0 sec. Ended ones stay in the set and are
        // skipped again on each refresh.
        if (left < 0) continue;
        // Without this case a permanent ban would count down from 1193046 hours.
        const QString timeLeft = entry.Duration == -1 ? QTr(u"Permanent") : ToQString(FormatTimeInterval(left));
        const QString texts[] = {ToQString(entry.Name), ToQString(FormatAsctimeUtc(entry.StartTime)), timeLeft};
        for (int column = 0; column < 3; ++column) {
            QTableWidgetItem* cell = grid->item(used, column);
            if (!cell) {
                cell = new QTableWidgetItem();
                grid->setItem(used, column, cell);
            }
            // Cells are reused and written only when their text differs; on most ticks that is
            // just the time left.
            if (cell->text() != texts[column]) cell->setText(texts[column]);
        }
        ++used;
    }
    grid->setRowCount(used);
    grid->viewport()->update();
}

CMenuEntryList CAttackProtectionPage::GetMenuEntries(QTableWidget* grid, bool onCell) {
    if (!onCell) return {};
    // The handler may outlive the grid, so it holds a guarded pointer and does nothing once the
    // grid is gone.
    QPointer<QTableWidget> target = grid;
    // An account is locked, an address banned.
    return {CMenuEntry(grid == m_UserGrid ? Tr(u"Unlock selected") : Tr(u"Unban selected"), TString(), [this, target] {
        if (target) UnbanSelected(target);
    })};
}

// Takes the selected names off the local copy and queues them for the next save. Erasing them from
// the copy matters as well: the timer would otherwise bring the rows back within a second.
void CAttackProtectionPage::UnbanSelected(QTableWidget* grid) {
    const bool users = grid == m_UserGrid;
    const std::vector<int> rows = entrygrid::SelectedRows(grid);
    for (int row : rows) {
        const TString name = FromQString(entrygrid::CellText(grid, row, 0));
        (users ? m_Settings.UserUnbans : m_Settings.IpUnbans).push_back(name);
        // Ban entries are ordered by name alone.
        (users ? m_Settings.UserBans : m_Settings.IpBans).erase(MakeUnbanEntry(name));
    }
    // Removal waits until all names are read, and runs from the bottom up so that the remaining
    // row numbers stay valid.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) grid->removeRow(*it);
}
