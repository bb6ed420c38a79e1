/*
 * Shows and edits the permissions of one or several paths in a grid, on top of an ACL list that
 * the caller owns. Refresh builds the rows from the inheritance chain of the first path; from then
 * on the grid holds the current entries until CommitEdits reads them back into m_EditedAcls and
 * merges those into the caller's list. Refresh commits before it rebuilds, and an unmodified grid
 * is not read back, so an edit has to call SetModified before it calls Refresh. Nothing reaches
 * the server until Save sends the whole list.
 */
#include "admin/dialogs/AclEditorFrame.h"

#include <algorithm>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QPushButton>
#include <QStatusTipEvent>
#include <QTableWidget>
#include <QVBoxLayout>

#include "admin/dialogs/SelectAclEntryNameDialog.h"
#include "admin/shell/kit/ControlIds.h"
#include "admin/shell/kit/Localization.h"
#include "admin/shell/kit/TaskDialog.h"
#include "platform/core/Logger.h"

using plib::TString;

namespace {
TString Tr(const char16_t* text) { return Localization::TranslateText(TString(text)); }
QString Q(const TString& text) { return QString::fromStdU16String(text.ToU16()); }
TString T(const QString& text) { return TString(text.toStdU16String()); }

void LogAssertion(const char* function, const char* condition) {
    plib::Log(plib::kLogAssertion, TString(function) + TString(u" ") + TString(condition));
}

// A missing cell counts as unchecked, so callers can pass the result of item() without a test.
bool IsChecked(const QTableWidgetItem* cell) { return cell && cell->checkState() == Qt::Checked; }
bool IsReadOnly(const QTableWidgetItem* cell) { return cell && cell->data(kGridReadOnlyRole).toBool(); }
}  // namespace

CAclEditorFrame::CAclEditorFrame(QWidget* host, std::vector<CPersistedAcl>* acls, const CServerRecordPtr& server)
    : CExtNCW(kDialogId, host), m_Server(server), m_pAcls(acls) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 6);
    m_inherit = new QCheckBox(Q(Tr(u"Inherit parent permissions")), this);
    plib::SetControlId(m_inherit, kInheritParent);
    layout->addWidget(m_inherit);
    auto* buttons = new QHBoxLayout();
    m_override = new QPushButton(Q(Tr(u"Override child permissions")), this);
    plib::SetControlId(m_override, kOverrideChildren);
    m_changeOwner = new QPushButton(Q(Tr(u"Change owner...")), this);
    plib::SetControlId(m_changeOwner, kChangeOwner);
    buttons->addWidget(m_override);
    buttons->addWidget(m_changeOwner);
    buttons->addStretch(1);
    layout->addLayout(buttons);

    m_grid = new QTableWidget(0, 3, this);
    plib::SetControlId(m_grid, kGrid);
    m_grid->setHorizontalHeaderLabels({Q(GetNameColumnTitle()), Q(Tr(u"Allow")), Q(Tr(u"Deny"))});
    m_grid->verticalHeader()->hide();
    m_grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_grid->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_grid->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_grid->setShowGrid(false);
    m_grid->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    m_grid->setColumnWidth(1, 60);
    m_grid->setColumnWidth(2, 60);
    // Qt emits customContextMenuRequested, connected below, only under this policy.
    m_grid->setContextMenuPolicy(Qt::CustomContextMenu);
    layout->addWidget(m_grid, 1);
    auto* entryButtons = new QHBoxLayout();
    entryButtons->addStretch(1);
    m_addEntry = new QPushButton(Q(Tr(u"Add...")), this);
    plib::SetControlId(m_addEntry, kAddEntry);
    m_removeEntries = new QPushButton(Q(Tr(u"Remove")), this);
    plib::SetControlId(m_removeEntries, kRemoveEntries);
    entryButtons->addWidget(m_addEntry);
    entryButtons->addWidget(m_removeEntries);
    layout->addLayout(entryButtons);
    connect(m_grid, &QTableWidget::itemSelectionChanged, this, [this] { UpdateEntryButtons(); });

    // A click on a box goes through OnCheckBoxClicked, which answers false
    // to let the box change; a read-only box never does.
    connect(m_grid, &QTableWidget::cellClicked, this, [this](int row, int column) { ToggleCheckCell(row, column); });
    // Space toggles the current cell's box, as a click does.
    m_grid->installEventFilter(this);
    connect(m_grid, &QWidget::customContextMenuRequested, this, [this](const QPoint& p) { ShowContextMenu(p); });
    // These icon numbers are more than decoration: CommitEdits compares a row's icon with
    // m_nGroupIcon to tell a group's entry from a user's.
    m_nUserIcon = GetGridIcon(m_grid, kUserIconId);
    m_nGroupIcon = GetGridIcon(m_grid, kGroupIconId);
}

void CAclEditorFrame::ToggleCheckCell(int row, int column) {
    QTableWidgetItem* cell = m_grid->item(row, column);
    // Only cells made by EnsureCheckCell carry a check state; name cells and the empty cells
    // beside them have none and are ignored.
    if (!cell || column == Column(u"Name") || !cell->data(Qt::CheckStateRole).isValid()) return;
    if (!OnCheckBoxClicked(cell) && !IsReadOnly(cell)) cell->setCheckState(IsChecked(cell) ? Qt::Unchecked : Qt::Checked);
}

bool CAclEditorFrame::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_grid && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Space && m_grid->currentIndex().isValid()) {
        ToggleCheckCell(m_grid->currentRow(), m_grid->currentColumn());
        // Reports the key as handled, so the grid does not also apply its own action for Space.
        return true;
    }
    return CExtNCW::eventFilter(watched, event);
}

bool CAclEditorFrame::OnInitDialog() {
    CExtNCW::OnInitDialog();
    AddToolTip(m_override, Tr(u"Override child permissions with the ones specified here."));
    AddToolTip(m_changeOwner, Tr(u"Ownership affects user / group quotas."));
    AddToolTip(m_addEntry, Tr(u"Adds an ACL entry for a user or a group"));
    AddToolTip(m_removeEntries, Tr(u"Removes all selected entries"));
    UpdateEntryButtons();
    return true;
}

void CAclEditorFrame::UpdateEntryButtons() {
    if (!m_addEntry || !m_removeEntries) return;
    // m_EditedAcls has one record per selected path, so it is empty exactly when no path is being
    // edited.
    const bool editing = !m_EditedAcls.empty();
    m_addEntry->setEnabled(editing);
    m_removeEntries->setEnabled(editing && (!GetSelectedEntryRows().empty() || !GetSelectedOwnerRows().empty()));
}

bool CAclEditorFrame::OnCommand(int id) {
    switch (id) {
    case kInheritParent: OnInheritParentClicked(); return true;
    case kOverrideChildren: OnOverrideChildPermissions(); return true;
    case kChangeOwner: OnChangeOwner(); return true;
    case kAddEntry: OnAddEntry(); return true;
    case kRemoveEntries: OnRemoveEntries(); return true;
    default: return false;
    }
}

int CAclEditorFrame::Column(const char16_t* title) const {
    // Finds a column by its translated heading, so the text that GetNameColumnTitle gives column 0
    // has to equal the translation of "Name". Without a match the result is -1, and the grid then
    // returns no item for the cell.
    const QString text = Q(Tr(title));
    for (int c = 0; c < m_grid->columnCount(); ++c)
        if (m_grid->horizontalHeaderItem(c) && m_grid->horizontalHeaderItem(c)->text() == text) return c;
    return -1;
}

void CAclEditorFrame::SetModified(bool modified) {
    m_bModified = modified;
    // Runs for each edit, not just the first, so the callback must stand being called repeatedly.
    if (modified && m_OnModified) m_OnModified();
    if (!modified && m_OnUnmodified) m_OnUnmodified();
}

// ---- rows -------------------------------------------------------------------

int CAclEditorFrame::AppendTextRow(const TString& text, bool bold, bool italic, bool grey) {
    const int row = m_grid->rowCount();
    m_grid->insertRow(row);
    auto* cell = new QTableWidgetItem(Q(text));
    QFont font = cell->font();
    font.setBold(bold);
    font.setItalic(italic);
    cell->setFont(font);
    if (grey) cell->setForeground(palette().color(QPalette::Disabled, QPalette::Text));
    m_grid->setItem(row, Column(u"Name"), cell);
    return row;
}

// Like the rows of AppendTextRow, this one gets no attached data, which is how CommitEdits knows
// to pass over it.
void CAclEditorFrame::InsertTextRow(int row, const TString& text, bool italic) {
    m_grid->insertRow(row);
    auto* cell = new QTableWidgetItem(Q(text));
    QFont font = cell->font();
    font.setItalic(italic);
    cell->setFont(font);
    m_grid->setItem(row, Column(u"Name"), cell);
}

QTableWidgetItem* CAclEditorFrame::EnsureCheckCell(int row, int column) {
    QTableWidgetItem* cell = m_grid->item(row, column);
    // An existing box is handed back with its state untouched; FillEntryRows relies on that when
    // it fills the same block a second time.
    if (cell && cell->data(Qt::CheckStateRole).isValid()) return cell;
    cell = new QTableWidgetItem();
    // Leaves out Qt::ItemIsUserCheckable, so Qt does not flip the box by itself. The change is
    // left to ToggleCheckCell; with both at work a click could flip the box twice.
    cell->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    cell->setCheckState(Qt::Unchecked);
    m_grid->setItem(row, column, cell);
    return cell;
}

// Fills a block of three rows that must already exist: the name in firstRow, the Read boxes in the
// next row and the Write boxes in the one after it.
void CAclEditorFrame::FillEntryRows(int firstRow, const CAclEntry& entry, bool inherited, bool group) {
    const int name = Column(u"Name"), allow = Column(u"Allow"), deny = Column(u"Deny");
    QTableWidgetItem* nameCell = m_grid->item(firstRow, name);
    if (!nameCell) {
        nameCell = new QTableWidgetItem();
        m_grid->setItem(firstRow, name, nameCell);
    }
    nameCell->setText(Q(entry.Name));
    SetCellIcon(m_grid, nameCell, group ? m_nGroupIcon : m_nUserIcon);
    QFont font = nameCell->font();
    font.setWeight(QFont::Bold);
    nameCell->setFont(font);
    for (int i = 1; i <= 2; ++i) {
        QTableWidgetItem* label = m_grid->item(firstRow + i, name);
        if (!label) {
            label = new QTableWidgetItem();
            m_grid->setItem(firstRow + i, name, label);
        }
        label->setText(Q(Tr(i == 1 ? u"Read" : u"Write")));
    }
    // Starts from what the boxes show now instead of from blank, so a second entry of the same
    // name is applied on top of the first one's result.
    CAccessBoxes boxes;
    boxes.AllowRead = IsChecked(EnsureCheckCell(firstRow + 1, allow));
    boxes.AllowWrite = IsChecked(EnsureCheckCell(firstRow + 2, allow));
    boxes.DenyRead = IsChecked(EnsureCheckCell(firstRow + 1, deny));
    boxes.DenyWrite = IsChecked(EnsureCheckCell(firstRow + 2, deny));
    ApplyAccessToBoxes(entry.Access, boxes);
    m_grid->item(firstRow + 1, allow)->setCheckState(boxes.AllowRead ? Qt::Checked : Qt::Unchecked);
    m_grid->item(firstRow + 2, allow)->setCheckState(boxes.AllowWrite ? Qt::Checked : Qt::Unchecked);
    m_grid->item(firstRow + 1, deny)->setCheckState(boxes.DenyRead ? Qt::Checked : Qt::Unchecked);
    m_grid->item(firstRow + 2, deny)->setCheckState(boxes.DenyWrite ? Qt::Checked : Qt::Unchecked);
    if (!inherited) {
        // The attached int marks the name row of an editable block. Inherited blocks go without
        // it, and so they are neither committed to the edited path nor offered for removal.
        AttachRowData<int>(m_grid, -1, firstRow);
        return;
    }
    const QColor grey = palette().color(QPalette::Disabled, QPalette::Text);
    // Greys the last three rows of the grid, not the rows from firstRow on, so an inherited block
    // has to be at the bottom when it is filled. AddEntryList sees to that by passing rowCount() -
    // 3.
    for (int row = m_grid->rowCount() - 3; row < m_grid->rowCount(); ++row) {
        for (int column = 0; column < m_grid->columnCount(); ++column) {
            if (QTableWidgetItem* cell = m_grid->item(row, column)) {
                cell->setData(kGridReadOnlyRole, true);
                cell->setForeground(grey);
            }
        }
    }
}

// Neighbouring entries with the same name share one block. For the names A, A, B it adds six rows:
// both A entries fill the first three and B the last three. Entries of one name that are not
// adjacent would get separate blocks.
void CAclEditorFrame::AddEntryList(const std::vector<CAclEntry>& entries, bool inherited, bool group) {
    TString previous;
    bool first = true;
    for (const auto& entry : entries) {
        // The first flag covers a first entry whose name is empty; it would equal the initial
        // previous and get no rows of its own.
        if (first || entry.Name != previous) {
            for (int i = 0; i < 3; ++i) m_grid->insertRow(m_grid->rowCount());
        }
        first = false;
        FillEntryRows(m_grid->rowCount() - 3, entry, inherited, group);
        previous = entry.Name;
    }
}

// ---- refresh, commit, save --------------------------------------------------

void CAclEditorFrame::Refresh(std::vector<TString> paths) {
    CRedrawLock lock(m_grid);
    paths = MakeAclNames(paths);
    m_Paths = paths;
    // Has to run while the old rows and the old m_EditedAcls are both still there, since it reads
    // one into the other. After the two resets below, pending edits would be lost.
    CommitEdits();
    m_EditedAcls.clear();
    m_grid->setRowCount(0);

    const bool enable = !paths.empty();
    for (QWidget* w : {static_cast<QWidget*>(m_inherit), static_cast<QWidget*>(m_changeOwner),
                       static_cast<QWidget*>(m_override), static_cast<QWidget*>(m_grid), static_cast<QWidget*>(this)})
        w->setEnabled(enable);
    // With no paths the frame ends up disabled, with an empty grid and no edited records; this is
    // the state the dialog asks for when it could not read the list.
    if (!enable) {
        UpdateEntryButtons();
        m_grid->viewport()->update();
        return;
    }
    static const std::vector<CPersistedAcl> kNoAcls;
    const std::vector<CPersistedAcl>& acls = m_pAcls ? *m_pAcls : kNoAcls;
    // The records start with just a name. The loop over the chain later fills in the first path's
    // record if the list has one; the other paths get their entries in CommitEdits, once something
    // is modified.
    for (const auto& p : paths) {
        CPersistedAcl record;
        record.Name = p;
        m_EditedAcls.push_back(record);
    }
    const CSelectionState selection = CompareSelectionChains(paths, acls);
    auto setInherit = [this](Qt::CheckState state) {
        // The third state is offered only while the selected paths disagree. CommitEdits takes it
        // to mean that InheritParent is not to be touched.
        m_inherit->setTristate(state == Qt::PartiallyChecked);
        m_inherit->setCheckState(state);
    };
    // Checked is the starting value for a path without a record of its own; a record found in the
    // chain replaces it below.
    setInherit(selection.MixedInherit ? Qt::PartiallyChecked : Qt::Checked);

    const TString& first = paths.front();
    bool inheritedHeader = false, ownerRow = false;
    // Only the first path's chain is shown, even for several paths. Its own record gives editable
    // blocks, and the records of its parents give grey ones.
    for (const CPersistedAcl& record : CPersistedAcl::GetAclChain(first, &acls)) {
        const bool own = record.Name == first;
        if (own) {
            auto it = std::find_if(m_EditedAcls.begin(), m_EditedAcls.end(),
                                   [&](const CPersistedAcl& a) { return a.Name == record.Name; });
            if (it == m_EditedAcls.end()) {
                LogAssertion("CAclEditorFrame::Refresh", "AclIt != m_EditedAcls.end()");
                return;
            }
            *it = record;
            if (!selection.MixedInherit) setInherit(record.InheritParent ? Qt::Checked : Qt::Unchecked);
        } else if (!inheritedHeader && (!record.Entries.empty() || !record.GroupEntries.empty())) {
            AppendTextRow(Tr(u"Inherited:"), true, true, false);
            inheritedHeader = true;
        }
        // The first record in the chain that names an owner supplies the only owner row; later
        // ones are passed over.
        if (!ownerRow && !record.Owner.Name.IsEmpty()) {
            const TString text = Tr(u"File owner:") + TString(u" ") + Tr(record.Owner.IsGroup ? u"group" : u"user") +
                                 TString(u" '") + record.Owner.Name + TString(u"'");
            AppendTextRow(text, true, false, inheritedHeader);
            // The attached value is empty because only its presence counts: GetSelectedOwnerRows
            // looks for it, while the owner itself stays in the records.
            AttachRowData<CFileOwner>(m_grid, CFileOwner(false, TString()));
            ownerRow = true;
        }
        AddEntryList(record.GroupEntries, !own, true);
        AddEntryList(record.Entries, !own, false);
    }
    // Added last, at the top. The blocks move down by two rows, which does no harm because they
    // are found by their attached data and not by remembered row numbers.
    if (selection.Different) {
        InsertTextRow(0, Tr(u"Multiple items with different permissions selected."), true);
        InsertTextRow(1, Tr(u"Their settings will be overridden with the ones specified here."), true);
    }
    if (m_grid->rowCount() == 0) AppendTextRow(Tr(u"No entries for this item, it will be inaccessible."), false, true, false);
    UpdateEntryButtons();
    m_grid->viewport()->update();
}

void CAclEditorFrame::CommitEdits() {
    // Just looking at several paths must not change them: without the modified test, the rows of
    // the first path would be written to all the others on the next Refresh.
    if (!m_bModified || m_EditedAcls.empty()) return;
    // An owner change is stored in the first record alone, and this copy carries it to the rest.
    // Entries are likewise rebuilt from the same rows for each record, so all selected paths end
    // up alike.
    const CFileOwner owner = m_EditedAcls.front().Owner;
    const int name = Column(u"Name"), allow = Column(u"Allow"), deny = Column(u"Deny");
    for (CPersistedAcl& record : m_EditedAcls) {
        record.Owner = owner;
        record.Entries.clear();
        record.GroupEntries.clear();
        if (m_inherit->checkState() != Qt::PartiallyChecked) record.InheritParent = m_inherit->checkState() == Qt::Checked;
        for (int row = 0; row < m_grid->rowCount(); ++row) {
            QTableWidgetItem* nameCell = m_grid->item(row, name);
            // Skips notes, the owner row and inherited blocks, none of which carry an int.
            if (!GetCellData<int>(nameCell)) continue;
            auto& target = GetCellIcon(nameCell) == m_nGroupIcon ? record.GroupEntries : record.Entries;
            CAccessBoxes boxes;
            boxes.AllowRead = IsChecked(m_grid->item(row + 1, allow));
            boxes.AllowWrite = IsChecked(m_grid->item(row + 2, allow));
            boxes.DenyRead = IsChecked(m_grid->item(row + 1, deny));
            boxes.DenyWrite = IsChecked(m_grid->item(row + 2, deny));
            // The entries of one block are added one after another, so those with the same name
            // stay neighbours, as AddEntryList needs to show them as one block.
            for (const CAclEntry& entry : BoxesToEntries(T(nameCell->text()), boxes)) target.push_back(entry);
            // Together with the loop's own step this moves past the block: with the name in row 4,
            // the boxes are in rows 5 and 6 and the scan goes on at row 7.
            row += 2;
        }
    }
    // Changes the caller's list in memory; the server learns of it in Save.
    if (m_pAcls) MergeEditedAcls(m_EditedAcls, *m_pAcls);
}

bool CAclEditorFrame::Save() {
    // Comes before the check below, so the edits reach the caller's list even if there is no
    // server to send them to.
    CommitEdits();
    if (!m_pAcls || !m_Server) return false;
    DropDefaultAcls(*m_pAcls);
    TString error;
    const int status = UpdateAclList(*m_Server, *m_pAcls, error);
    if (status == 200) {
        // Must come before Refresh. With the flag still set, Refresh would commit the grid again
        // and merge the edited records back into the list that DropDefaultAcls has just reduced.
        // After a failure the flag stays set, so a second Save commits again.
        SetModified(false);
        Refresh(m_Paths);
        return true;
    }
    plib::CTaskDialog dialog;
    dialog.SetMainIcon(plib::TD_WARNING_ICON)
        .SetMainInstruction(Tr(u"Could not update file permissions"))
        .SetContent(error);
    dialog.DoModal();
    return false;
}

// ---- edits ------------------------------------------------------------------

bool CAclEditorFrame::OnCheckBoxClicked(QTableWidgetItem* cell) {
    if (IsReadOnly(cell)) return false;  // refused: an inherited box never changes
    SetModified(true);
    const int row = cell->row();
    // Clears the other box of the row, so Allow and Deny exclude each other for one right. With
    // Allow checked in the Read row, a click on Deny clears Allow here, and ToggleCheckCell then
    // checks Deny. Clicking a checked box leaves both clear.
    for (int column = 0; column < m_grid->columnCount(); ++column) {
        QTableWidgetItem* other = m_grid->item(row, column);
        if (other && other != cell && other->data(Qt::CheckStateRole).isValid()) other->setCheckState(Qt::Unchecked);
    }
    m_grid->viewport()->update();
    return false;
}

void CAclEditorFrame::OnInheritParentClicked() {
    // The check box already has its new state at this point. Marking the edit first makes Refresh
    // store that state, after which the chain is read anew and the inherited rows follow it.
    SetModified(true);
    Refresh(m_Paths);
}

void CAclEditorFrame::OnOverrideChildPermissions() {
    if (plib::TaskMessageBox(Tr(u"Override child permissions with the ones specified here?"),
                             plib::MB_YESNO | plib::MB_ICONQUESTION) != plib::IDYES)
        return;
    // Takes the child records out of the caller's list at once, but the server keeps them until
    // Save. The grid needs no rebuild, since it shows the path and its parents.
    if (m_pAcls)
        for (const auto& record : m_EditedAcls) RemoveChildAcls(record.Name, *m_pAcls);
    SetModified(true);
}

// Returns the name rows of the own blocks that have a selected row, lowest block first. Going
// upwards, selected holds the nearest selected row at or below the current one. For a block in
// rows 4 to 6 with row 6 selected, 6 - 4 = 2 is below 3 and row 4 is added; if row 7 is the
// nearest, the difference is 3 and the block is left out.
std::vector<int> CAclEditorFrame::GetSelectedEntryRows() const {
    std::vector<int> rows;
    const int name = Column(u"Name");
    int selected = -1;
    for (int row = m_grid->rowCount() - 1; row >= 0; --row) {
        QTableWidgetItem* cell = m_grid->item(row, name);
        if (cell && cell->isSelected()) selected = row;
        if (GetCellData<int>(cell) && selected >= 0 && selected - row < 3) rows.push_back(row);
    }
    return rows;
}

std::vector<int> CAclEditorFrame::GetSelectedOwnerRows() const {
    std::vector<int> rows;
    const int name = Column(u"Name");
    for (int row = 0; row < m_grid->rowCount(); ++row) {
        QTableWidgetItem* cell = m_grid->item(row, name);
        if (cell && cell->isSelected() && GetCellData<CFileOwner>(cell)) rows.push_back(row);
    }
    return rows;
}

CMenuEntryList CAclEditorFrame::GetContextMenu(QTableWidgetItem*) {
    CMenuEntryList menu;
    if (m_EditedAcls.empty()) return menu;
    menu.emplace_back(Tr(u"Add entry"), Tr(u"Adds an ACL entry for a user or a group"), [this] { OnAddEntry(); });
    if (!GetSelectedEntryRows().empty() || !GetSelectedOwnerRows().empty())
        menu.emplace_back(Tr(u"Remove selected entries"), Tr(u"Removes all selected entries"), [this] { OnRemoveEntries(); });
    return menu;
}

void CAclEditorFrame::ShowContextMenu(const QPoint& position) {
    CMenuEntryList entries = GetContextMenu(m_grid->itemAt(position));
    if (entries.empty()) return;
    QMenu menu(this);
    for (const auto& entry : entries) {
        if (entry.IsSeparator()) {
            menu.addSeparator();
            continue;
        }
        QAction* action = menu.addAction(Q(entry.Text));
        action->setStatusTip(Q(entry.Hint));
        action->setToolTip(Q(entry.Hint));
        connect(action, &QAction::triggered, this, entry.Handler);
    }
    // For a scroll area such as this grid, Qt gives the menu position in viewport coordinates, so
    // the viewport does the mapping. The call blocks until the menu closes, which lets the menu
    // live on the stack.
    menu.exec(m_grid->viewport()->mapToGlobal(position));
}

void CAclEditorFrame::OnAddEntry() {
    if (m_EditedAcls.empty()) return;
    // Brings the first record up to date with the grid, so the names handed to the dialog below
    // include blocks added and leave out blocks removed since the last Refresh.
    CommitEdits();
    std::vector<TString> users, groups;
    for (const auto& e : m_EditedAcls.front().Entries) users.push_back(e.Name);
    for (const auto& e : m_EditedAcls.front().GroupEntries) groups.push_back(e.Name);
    CSelectAclEntryNameDialog dialog(this, m_Server, users, groups);
    if (dialog.exec() != QDialog::Accepted) return;
    SetModified(true);
    CRedrawLock lock(m_grid);
    // A block takes three rows, so a grid with fewer holds none, just text such as the note that
    // there are no entries, which would no longer be true.
    if (m_grid->rowCount() < 3) m_grid->setRowCount(0);
    bool firstRecord = true;
    for (CPersistedAcl& record : m_EditedAcls) {
        for (const TString& chosen : dialog.ChosenNames) {
            CAclEntry entry{chosen, 0};
            (dialog.m_bIsUser ? record.Entries : record.GroupEntries).push_back(entry);
            // Each record gets the new entry, but the grid shows one set of rows for all of them,
            // so rows are added for the first record only.
            if (!firstRecord) continue;
            // New blocks go on top, so the last chosen name ends up first: choosing A and then B
            // puts B in rows 0 to 2 and A in rows 3 to 5.
            for (int i = 0; i < 3; ++i) m_grid->insertRow(0);
            FillEntryRows(0, entry, false, !dialog.m_bIsUser);
        }
        firstRecord = false;
    }
}

void CAclEditorFrame::OnRemoveEntries() {
    // Both selections are read before the grid changes, since clearSelection below would leave
    // nothing to find.
    const std::vector<int> blocks = GetSelectedEntryRows();
    const bool ownerSelected = !GetSelectedOwnerRows().empty();
    const int count = static_cast<int>(blocks.size()) + (ownerSelected ? 1 : 0);
    if (count == 0) return;
    if (plib::TaskMessageBox(count == 1 ? Tr(u"Are you sure you want to remove the selected entry?")
                                        : TranslateFormat(TString(u"Are you sure you want to remove %d selected entries?"), count),
                             plib::MB_YESNO | plib::MB_ICONQUESTION) != plib::IDYES)
        return;
    SetModified(true);
    {
        CRedrawLock lock(m_grid);
        m_grid->clearSelection();
        // Removing from the bottom keeps the remaining row numbers valid: for blocks at 6 and 0,
        // rows 6 to 8 go first and the block at 0 does not move. The same index is removed three
        // times because the next row moves up into it.
        for (int row : blocks)  // bottom block first
            for (int i = 0; i < 3; ++i) m_grid->removeRow(row);
    }
    if (ownerSelected) {
        if (m_EditedAcls.empty()) {
            LogAssertion("CAclEditorFrame::OnRemoveEntries", "m_EditedAcls.size() != 0");
            return;
        }
        // An empty name means no owner. The Refresh that follows commits this along with the
        // removed blocks, then rebuilds the rows; if a parent record names an owner, the owner row
        // comes back with that one.
        m_EditedAcls.front().Owner.Name = TString();
        Refresh(m_Paths);
    }
    m_grid->viewport()->update();
}

void CAclEditorFrame::OnChangeOwner() {
    CSelectAclEntryNameDialog dialog(this, m_Server);
    if (dialog.exec() == QDialog::Rejected) return;
    if (dialog.ChosenNames.empty()) {
        LogAssertion("CAclEditorFrame::OnChangeOwner", "Dlg.ChosenNames.size() != 0");
        return;
    }
    if (m_EditedAcls.empty()) {
        LogAssertion("CAclEditorFrame::OnChangeOwner", "m_EditedAcls.size() != 0");
        return;
    }
    // Stored in the first record, from which CommitEdits copies it to all. SetModified has to come
    // before Refresh, or Refresh would skip the commit and discard this record with the new owner
    // in it.
    m_EditedAcls.front().Owner = CFileOwner(!dialog.m_bIsUser, dialog.ChosenNames.front());
    SetModified(true);
    Refresh(m_Paths);
}
