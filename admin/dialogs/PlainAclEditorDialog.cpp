/*
 * Shows a server's access entries in a three-column table and turns the edited table back into an
 * ACL list. Load has the working list flattened into rows, and AddRow gives each row its cells,
 * its colour and the entry it came from. From then on a change of access lives only in the text of
 * the "Access" cell, and a removed entry is simply a missing row. GetEditedAcls joins the attached
 * entries with those texts and has the list rebuilt; Save and IsModified both go through it. The
 * constructor leaves the table empty, so Load has to run before there is anything to edit.
 */
#include "admin/dialogs/PlainAclEditorDialog.h"

#include <algorithm>
#include <set>

#include <QAction>
#include <QComboBox>
#include <QHeaderView>
#include <QMenu>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QVBoxLayout>

#include "admin/connections/AdminUtilities.h"
#include "admin/shell/kit/ControlIds.h"
#include "admin/shell/kit/Localization.h"
#include "admin/shell/kit/TaskDialog.h"
#include "platform/core/Logger.h"

using plib::TString;

namespace {
TString Tr(const char16_t* text) { return Localization::TranslateText(TString(text)); }
QString Q(const TString& text) { return QString::fromStdU16String(text.ToU16()); }
TString T(const QString& text) { return TString(text.toStdU16String()); }

// The grid sorts by text without regard to case.
class CNoCaseItem : public QTableWidgetItem {
public:
    using QTableWidgetItem::QTableWidgetItem;
    bool operator<(const QTableWidgetItem& other) const override {
        return text().compare(other.text(), Qt::CaseInsensitive) < 0;
    }
};

// The drop-down of the "Access" cells: exactly the six access names. A
// value without a name among them ("None") shows as it is until chosen.
class CAccessDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex&) const override {
        auto* combo = new QComboBox(parent);
        for (const TString& name : GetAccessNames()) combo->addItem(Q(name));
        // The signal "activated" comes only from a choice by the user, so the index set by
        // setEditorData does not commit anything. The value is committed before the editor is
        // closed, which makes one click enough. The cast is needed because createEditor is const
        // while the two signals are not.
        connect(combo, QOverload<int>::of(&QComboBox::activated), this, [this, combo] {
            auto* self = const_cast<CAccessDelegate*>(this);
            emit self->commitData(combo);
            emit self->closeEditor(combo);
        });
        return combo;
    }
    void setEditorData(QWidget* editor, const QModelIndex& index) const override {
        auto* combo = static_cast<QComboBox*>(editor);
        // A text that is not among the names gives index -1 and an empty box; setModelData then
        // leaves the cell as it was, so opening and leaving the editor cannot change such an
        // entry.
        combo->setCurrentIndex(combo->findText(index.data().toString()));
    }
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override {
        auto* combo = static_cast<QComboBox*>(editor);
        if (combo->currentIndex() >= 0) model->setData(index, combo->currentText());
    }
};

// Allow rows greenish, deny rows reddish: the window colour with the low
// five bits of two channels cleared.
QColor RowColour(const QColor& window, int32_t access) {
    const int r = window.red(), g = window.green(), b = window.blue();
    // On a white window (255, 255, 255) an allow row becomes (224, 255, 224) and a deny row (255,
    // 224, 224), as 255 & ~31 is 224. Zero counts as allow; a channel below 32 drops to 0.
    if (access >= 0) return QColor(r & ~31, g, b & ~31);
    return QColor(r, g & ~31, b & ~31);
}
}  // namespace

CPlainAclEditorDialog::CPlainAclEditorDialog(QWidget* parent, const CServerRecordPtr& server,
                                             std::vector<CPersistedAcl>* acls)
    : CExtNCW(kDialogId, parent), m_Server(server), m_Acls(acls) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_grid = new QTableWidget(0, 3, this);
    plib::SetControlId(m_grid, kGrid);
    m_grid->setHorizontalHeaderLabels({Q(Tr(u"File")), Q(Tr(u"User/Group Name")), Q(Tr(u"Access"))});
    m_grid->verticalHeader()->hide();
    m_grid->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_grid->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_grid->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::SelectedClicked |
                            QAbstractItemView::EditKeyPressed);
    // The view does not own its delegate; the grid as parent is what deletes it.
    m_grid->setItemDelegateForColumn(2, new CAccessDelegate(m_grid));
    // Initial widths 50/50/20 of the page's width.
    m_grid->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    m_grid->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Interactive);
    m_grid->horizontalHeader()->setSectionResizeMode(2, QHeaderView::Interactive);
    m_grid->setColumnWidth(1, 250);
    m_grid->setColumnWidth(2, 110);
    m_grid->setContextMenuPolicy(Qt::CustomContextMenu);
    m_grid->setSortingEnabled(true);
    m_grid->sortItems(0, Qt::AscendingOrder);
    layout->addWidget(m_grid);
    connect(m_grid, &QWidget::customContextMenuRequested, this, [this](const QPoint& p) { ShowContextMenu(p); });
    // Both icon numbers are fetched once here, before the first Load, and AddRow picks one of them
    // for each row.
    m_nUserIcon = GetGridIcon(m_grid, kUserIconId);
    m_nGroupIcon = GetGridIcon(m_grid, kGroupIconId);
}

TString CPlainAclEditorDialog::GetName() { return Tr(u"Plain ACL list"); }

// The title is translated in the same way as the header labels were, so callers pass the English
// text in any language.
int CPlainAclEditorDialog::Column(const char16_t* title) const {
    const QString text = Q(Tr(title));
    for (int c = 0; c < m_grid->columnCount(); ++c)
        if (m_grid->horizontalHeaderItem(c) && m_grid->horizontalHeaderItem(c)->text() == text) return c;
    return -1;
}

// Sorting must be off while this runs: with it on, setting a cell in the sorted column can move
// the row at once, and the later cells would land in another row.
void CPlainAclEditorDialog::AddRow(const CAclCellData& data) {
    const int row = m_grid->rowCount();
    m_grid->insertRow(row);
    const QColor colour = RowColour(palette().color(QPalette::Base), data.Access);
    auto* file = new CNoCaseItem(Q(data.Path));
    auto* name = new CNoCaseItem(Q(data.Name));
    auto* access = new CNoCaseItem(Q(AccessToName(data.Access)));
    file->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    name->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    access->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsEditable);
    for (QTableWidgetItem* cell : {file, name, access}) cell->setBackground(colour);
    m_grid->setItem(row, Column(u"File"), file);
    m_grid->setItem(row, Column(u"User/Group Name"), name);
    m_grid->setItem(row, Column(u"Access"), access);
    SetCellIcon(m_grid, name, data.IsGroup ? m_nGroupIcon : m_nUserIcon);
    // Comes after the three setItem calls, since the entry is read back through the cells: from
    // "Access" in GetEditedAcls, from column 0 for the path.
    AttachRowData<CAclCellData>(m_grid, data, row);
}

// Without a working list the grid is just emptied. The sort column and direction last chosen in
// the header are kept.
bool CPlainAclEditorDialog::Load() {
    CRedrawLock lock(m_grid);
    m_grid->setSortingEnabled(false);
    m_grid->setRowCount(0);
    if (m_Acls)
        for (const CAclCellData& row : MakePlainAclRows(*m_Acls)) AddRow(row);
    m_grid->setSortingEnabled(true);
    m_grid->sortItems(m_grid->horizontalHeader()->sortIndicatorSection(), m_grid->horizontalHeader()->sortIndicatorOrder());
    return true;
}

// False means either that nothing differs or that the list could not be built. A row without its
// entry stops the work before list is touched.
bool CPlainAclEditorDialog::GetEditedAcls(std::vector<CPersistedAcl>& list) const {
    std::vector<CAclCellData> rows;
    const int access = Column(u"Access");
    for (int row = 0; row < m_grid->rowCount(); ++row) {
        QTableWidgetItem* cell = m_grid->item(row, access);
        const CAclCellData* data = GetCellData<CAclCellData>(cell);
        if (!data) {
            plib::LogAssertion(TString(u"CPlainAclEditorDialog::GetEditedAcls"), TString(u"CellData"));
            return false;
        }
        CAclCellData edited = *data;
        // The drop-down changes only the cell's text; the attached entry still has the access it
        // was loaded with.
        edited.Access = NameToAccess(T(cell->text()));
        rows.push_back(edited);
    }
    bool changed = false;
    return BuildAclsFromRows(rows, list, changed) && changed;
}

bool CPlainAclEditorDialog::IsModified() const {
    if (!m_Acls) return false;
    // GetEditedAcls writes into the list it is given, so the comparison runs on a copy.
    std::vector<CPersistedAcl> copy = *m_Acls;
    return GetEditedAcls(copy);
}

bool CPlainAclEditorDialog::Save() {
    if (!m_Acls || !m_Server) return false;
    // The result is not needed here: an unchanged grid gives false too, and the list is sent in
    // either case.
    GetEditedAcls(*m_Acls);
    TString error;
    if (UpdateAclList(*m_Server, *m_Acls, error) == 200) {
        // Filling again also brings the colours and attached entries up to date; a row switched
        // from allow to deny keeps its old colour until then.
        Load();
        return true;
    }
    plib::TaskMessageBox(Tr(u"Error: could not update the ACL information.") + TString(u"\r\n\r\n") + error,
                         plib::MB_OK | plib::MB_ICONERROR);
    return false;
}

// A selected row brings in its three cells, so the set reduces them to one number and sorts it:
// rows 4 and 1 give {1, 4}. OnRemoveSelected and the users of front() rely on this ascending
// order.
std::vector<int> CPlainAclEditorDialog::SelectedRows() const {
    std::set<int> rows;
    for (QTableWidgetItem* cell : m_grid->selectedItems())
        if (GetCellData<CAclCellData>(cell)) rows.insert(cell->row());
    return std::vector<int>(rows.begin(), rows.end());
}

// The menu names the path of the topmost selected row, however many are selected. The handlers
// read the selection again when they run.
CMenuEntryList CPlainAclEditorDialog::GetContextMenu() const {
    CMenuEntryList menu;
    const std::vector<int> rows = SelectedRows();
    if (rows.empty()) return menu;
    auto* self = const_cast<CPlainAclEditorDialog*>(this);
    menu.emplace_back(Tr(u"Remove selected entries"), TString(), [self] { self->OnRemoveSelected(); });
    const CAclCellData* first = GetCellData<CAclCellData>(m_grid->item(rows.front(), 0));
    menu.emplace_back(TranslateFormat(TString(u"Browse to %s"), first->Path), TString(),
                      [self] { self->BrowseToSelectedAcl(); });
    return menu;
}

void CPlainAclEditorDialog::ShowContextMenu(const QPoint& position) {
    const CMenuEntryList entries = GetContextMenu();
    if (entries.empty()) return;
    QMenu menu(this);
    for (const auto& entry : entries) {
        QAction* action = menu.addAction(Q(entry.Text));
        connect(action, &QAction::triggered, this, entry.Handler);
    }
    // The position arrives in the coordinates of the viewport, not of the whole grid with its
    // header.
    menu.exec(m_grid->viewport()->mapToGlobal(position));
}

void CPlainAclEditorDialog::OnRemoveSelected() {
    const std::vector<int> rows = SelectedRows();
    if (plib::TaskMessageBox(rows.size() == 1
                                 ? Tr(u"Are you sure you want to remove the selected entry?")
                                 : TranslateFormat(TString(u"Are you sure you want to remove %d selected entries?"),
                                                   static_cast<int>(rows.size())),
                             plib::MB_YESNO | plib::MB_ICONQUESTION) != plib::IDYES)
        return;
    CRedrawLock lock(m_grid);
    // Goes from the bottom up: removing row 1 first would turn row 4 into row 3. Only the grid
    // changes here; the working list follows in GetEditedAcls.
    for (auto row = rows.rbegin(); row != rows.rend(); ++row) m_grid->removeRow(*row);
}

void CPlainAclEditorDialog::BrowseToSelectedAcl() {
    const std::vector<int> rows = SelectedRows();
    if (rows.empty()) {
        plib::LogAssertion(TString(u"CPlainAclEditorDialog::BrowseToSelectedAcl"), TString(u"SelectedCellData.size()"));
        return;
    }
    const CAclCellData* first = GetCellData<CAclCellData>(m_grid->item(rows.front(), 0));
    if (m_OnBrowseToAcl) m_OnBrowseToAcl(first->Path);
}
