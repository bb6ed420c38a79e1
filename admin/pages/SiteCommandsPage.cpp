/*
 * Shows the SITE commands of a user or group in a grid and carries edits back into the record.
 * CreateForm builds the controls, and DoExchange then works both ways: it fills the grid from the
 * record, or gathers the editable rows into record.SiteCommand. The add, edit and remove handlers
 * change just the grid, so an edit reaches the record at the next exchange. CreateForm has to run
 * first, since DoExchange returns at once without a form and grid. One template serves both record
 * types, with small overloads covering the differences.
 */
#include "admin/pages/SiteCommandsPage.h"
#include "admin/pages/PageText.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "admin/dialogs/AddSiteCommandDialog.h"
#include "admin/shell/kit/ControlIds.h"
#include "admin/shell/kit/Localization.h"

using plib::TString;

namespace {

using pagetext::QTr;
using pagetext::Tr;

// A null result means the record type has no inherit setting: CreateForm then hides the checkbox
// and DoExchange skips it. For a user the pointer leads into the record, so ProcessCheckBox works
// on the field itself.
bool* InheritFlag(CPersistedUser& r) { return &r.InheritSiteCommands; }
bool* InheritFlag(CPersistedUserGroup&) { return nullptr; }
// The pointer argument just selects the overload and isn't read, which is why OnDoubleClick may
// pass a null pointer cast to the record type.
const char* TypeText(const CPersistedUser*) { return "CSiteCommandsPage<struct CPersistedUser>"; }
const char* TypeText(const CPersistedUserGroup*) { return "CSiteCommandsPage<struct CPersistedUserGroup>"; }

// These titles name the columns at creation and also find them again through FindColumn, so both
// uses must keep the same text.
QString NameTitle() { return QTr(u"Name"); }
QString CommandTitle() { return QTr(u"Command"); }

}  // namespace

template <class T>
CSiteCommandsPage<T>::CSiteCommandsPage(CServerEntry server, const T& record)
    : CWexaFtpAdminResourcePage<T>(std::move(server), record) {
    // The form has to exist before Reload, or an exchange would find no grid to fill. Inside a
    // constructor the call reaches this class's own CreatePageWindow, not an override in a derived
    // class.
    if (!this->m_HasInitialData && record.Name == TString(u"Everyone")) {
        CreatePageWindow();
        this->Reload();
    }
}

template <class T>
TString CSiteCommandsPage<T>::GetName() {
    return Tr(u"SITE Commands");
}

template <class T>
void CSiteCommandsPage<T>::CreatePageWindow() {
    this->SetPageWindow(CreateForm(nullptr));
}

template <class T>
QWidget* CSiteCommandsPage<T>::CreateForm(QWidget* parent) {
    auto* form = new CPageForm(kDialogId, parent);
    m_Form = form;
    auto* layout = new QVBoxLayout(form);

    auto* boxes = new QHBoxLayout();
    auto* enable = new QCheckBox(QTr(u"Enable SITE commands"), form);
    plib::SetControlId(enable, kEnable);
    auto* inherit = new QCheckBox(QTr(u"Inherit commands from this user's groups"), form);
    plib::SetControlId(inherit, kInherit);
    boxes->addWidget(enable);
    boxes->addWidget(inherit);
    boxes->addStretch(1);
    layout->addLayout(boxes);

    QTableWidget* grid = entrygrid::CreateGrid(form, kGrid, {NameTitle(), CommandTitle()}, true);
    grid->setEditTriggers(QAbstractItemView::NoEditTriggers);  // edited through the dialog
    m_Grid = grid;
    layout->addWidget(grid, 1);

    auto* bottom = new QHBoxLayout();
    auto* add = new QPushButton(QTr(u"Add"), form);
    plib::SetControlId(add, kAdd);
    auto* remove = new QPushButton(QTr(u"Remove"), form);
    plib::SetControlId(remove, kRemove);
    remove->setEnabled(false);
    auto* label = new QLabel(QTr(u"SITE commands are protocol extension commands that are available when using FTP or "
                                 u"FTPS protocols.\nThey can be invoked by the client by issuing 'SITE <command name> "
                                 u"<parameters>'"),
                             form);
    plib::SetControlId(label, kLabel);
    // The text has words in angle brackets, which automatic format detection could take for markup
    // and swallow.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    bottom->addWidget(add, 0, Qt::AlignTop);
    bottom->addWidget(remove, 0, Qt::AlignTop);
    bottom->addWidget(label, 1);
    layout->addLayout(bottom);

    // With the grid as context object, these connections end when the grid is destroyed.
    QObject::connect(grid, &QWidget::customContextMenuRequested, grid, [this](const QPoint& at) {
        if (m_Grid) entrygrid::ShowMenu(m_Grid, GetContextMenu(), m_Grid->viewport()->mapToGlobal(at));
    });
    QObject::connect(grid, &QTableWidget::cellDoubleClicked, grid,
                     [this](int row, int column) { OnDoubleClick(row, column); });
    QObject::connect(grid, &QTableWidget::itemSelectionChanged, grid, [this] { OnSelectionChanged(); });

    // Default-constructed just to pick the InheritFlag overload; the values in it don't matter.
    T probe;
    if (InheritFlag(probe)) {
        form->AddToolTip(enable, Tr(u"Only affects non-inherited commands. To disable inherited commands, clear the "
                                    u"\"Inherit commands\" checkbox"));
    } else {
        inherit->hide();
    }
    form->CommandHandler = [this](int id) { return OnCommand(id); };
    form->EnsureInitialized();
    return form;
}

template <class T>
bool CSiteCommandsPage<T>::OnCommand(int id) {
    // kInherit is not handled here: its tick is picked up by DoExchange, so changing it doesn't
    // alter the rows at once.
    switch (id) {
    case kAdd: OnAdd(); return true;
    case kRemove: OnRemove(); return true;
    case kEnable: OnEnableChanged(); return true;
    default: return false;
    }
}

// A missing form or checkbox counts as unticked.
template <class T>
bool CSiteCommandsPage<T>::IsEnabledTicked() const {
    auto* box = m_Form ? qobject_cast<QCheckBox*>(plib::GetDlgItem(m_Form, kEnable)) : nullptr;
    return box && box->isChecked();
}

template <class T>
void CSiteCommandsPage<T>::DoExchange(T& record) {
    if (!m_Form || !m_Grid) return;
    bool showInherited = false;
    if (bool* inherit = InheritFlag(record)) {
        this->ProcessCheckBox(kInherit, *inherit);
        showInherited = *inherit;
    }
    const int nameColumn = entrygrid::FindColumn(m_Grid, NameTitle());
    const int commandColumn = entrygrid::FindColumn(m_Grid, CommandTitle());
    // An exchange from the record to the page is the one case that skips this branch. With
    // m_InExchange false the condition is true whatever the direction flag says, so a call made
    // outside an exchange also stores the grid into the record.
    if (!(this->m_InExchange && !this->m_ExchangeToResource)) {
        std::vector<CSiteCommandRow> rows;
        for (int r = 0; r < m_Grid->rowCount(); ++r) {
            // Rows that can't be edited stay out, or saving would copy inherited commands into the
            // record's own list.
            if (!entrygrid::IsRowEditable(m_Grid, r)) continue;
            CSiteCommandRow row;
            row.Name = FromQString(entrygrid::CellText(m_Grid, r, nameColumn));
            row.Script = FromQString(entrygrid::CellText(m_Grid, r, commandColumn));
            rows.push_back(row);
        }
        ApplySiteCommandRows(rows, IsEnabledTicked(), record.SiteCommand);
        m_LastStored = record.SiteCommand;
        m_LastStoredTick = IsEnabledTicked();
        // Needed because m_LastStored starts out default-constructed: without the flag, a first
        // load of an empty list could match it and take the initial false of m_LastStoredTick,
        // unticking the box.
        m_HasLastStored = true;
        return;
    }
    bool allEnabled = true;
    entrygrid::Clear(m_Grid);
    for (const CSiteCommandRow& row :
         BuildSiteCommandRows(record.SiteCommand, showInherited, Tr(u"Inherited from %s"), allEnabled)) {
        if (row.Header) entrygrid::AppendHeaderRow(m_Grid, ToQString(row.Name));
        else AddCommandRow(row, -1);
    }
    // A list that these controls made (a save refused on another tab shows
    // it again) keeps the tick it was made with: an inherited disabled
    // command would otherwise untick the box and the next save would
    // switch the own commands off.
    if (m_HasLastStored && record.SiteCommand == m_LastStored) allEnabled = m_LastStoredTick;
    if (auto* box = qobject_cast<QCheckBox*>(plib::GetDlgItem(m_Form, kEnable))) box->setChecked(allEnabled);
    // Called outright because setChecked signals nothing when the tick stays the same, while the
    // rows are new and still need their colour.
    OnEnableChanged();
}

// DoExchange passes -1 so that rows are appended in list order among the headers; OnAdd passes 0
// for the top. The cells go to the row InsertRow returns, as -1 is no usable index.
template <class T>
void CSiteCommandsPage<T>::AddCommandRow(const CSiteCommandRow& command, int position) {
    const int row = entrygrid::InsertRow(m_Grid, position);
    entrygrid::SetCell(m_Grid, row, entrygrid::FindColumn(m_Grid, NameTitle()), ToQString(command.Name));
    entrygrid::SetCell(m_Grid, row, entrygrid::FindColumn(m_Grid, CommandTitle()), ToQString(command.Script));
    if (command.ReadOnly) entrygrid::MakeRowReadOnly(m_Grid, row);
}

template <class T>
void CSiteCommandsPage<T>::OnEnableChanged() {
    if (!m_Form || !m_Grid) return;
    const bool on = IsEnabledTicked();
    if (QWidget* add = plib::GetDlgItem(m_Form, kAdd)) add->setEnabled(on);
    if (QWidget* remove = plib::GetDlgItem(m_Form, kRemove)) remove->setEnabled(on);
    const QBrush brush = m_Grid->palette().brush(on ? QPalette::Active : QPalette::Disabled, QPalette::Text);
    for (int r = 0; r < m_Grid->rowCount(); ++r) {
        // Read-only rows keep their look, since the tick covers just the record's own commands.
        if (!entrygrid::IsRowEditable(m_Grid, r)) continue;
        for (int c = 0; c < m_Grid->columnCount(); ++c) {
            if (QTableWidgetItem* item = m_Grid->item(r, c)) item->setForeground(brush);
        }
    }
    m_Grid->viewport()->update();
}

// Remove needs both a selection and the tick, so that selecting a row on a switched-off page
// doesn't bring the button back.
template <class T>
void CSiteCommandsPage<T>::OnSelectionChanged() {
    if (!m_Form || !m_Grid) return;
    if (QWidget* remove = plib::GetDlgItem(m_Form, kRemove))
        remove->setEnabled(!entrygrid::SelectedRows(m_Grid).empty() && IsEnabledTicked());
}

template <class T>
void CSiteCommandsPage<T>::OnAdd() {
    if (!m_Grid) return;
    CAddSiteCommandDialog dialog(m_Form);
    if (dialog.exec() != QDialog::Accepted) return;
    CSiteCommandRow row;
    row.Name = dialog.m_Command.Name;
    row.Script = dialog.m_Command.Script;
    // The top position puts the new command ahead of the others, and as DoExchange gathers rows
    // from the top down, it is also first in the rows to be stored.
    AddCommandRow(row, 0);
    // Gives the new row's cells the same text colour as the other editable rows.
    OnEnableChanged();
    m_Grid->scrollToTop();
}

template <class T>
void CSiteCommandsPage<T>::OnDoubleClick(int row, int column) {
    if (!m_Grid || row < 0 || !entrygrid::IsRowEditable(m_Grid, row)) return;
    // A cell can exist in the grid without an item, for which item() returns null; that is logged
    // and no dialog opens.
    if (!m_Grid->item(row, column)) {
        resourcepage::LogAssertion(TString(TypeText(static_cast<const T*>(nullptr))) + TString("::OnDoubleClick"),
                                   "Cell");
        return;
    }
    QTableWidgetItem* nameCell = m_Grid->item(row, entrygrid::FindColumn(m_Grid, NameTitle()));
    QTableWidgetItem* scriptCell = m_Grid->item(row, entrygrid::FindColumn(m_Grid, CommandTitle()));
    if (entrygrid::FindColumn(m_Grid, NameTitle()) < 0 || entrygrid::FindColumn(m_Grid, CommandTitle()) < 0 ||
        !nameCell || !scriptCell) {
        resourcepage::LogAssertion(TString(TypeText(static_cast<const T*>(nullptr))) + TString("::OnDoubleClick"),
                                   "NameCell && ScriptCell");
        return;
    }
    CAddSiteCommandDialog dialog(m_Form);
    dialog.m_Command.Name = FromQString(nameCell->text());
    dialog.m_Command.Script = FromQString(scriptCell->text());
    if (dialog.exec() != QDialog::Accepted) return;
    // The texts are replaced in place, so the command keeps its position in the list. A cancelled
    // dialog has returned before this and leaves the row as it was.
    nameCell->setText(ToQString(dialog.m_Command.Name));
    scriptCell->setText(ToQString(dialog.m_Command.Script));
}

template <class T>
void CSiteCommandsPage<T>::OnRemove() {
    if (m_Grid) entrygrid::RemoveSelectedEditableRows(m_Grid);
}

// Returns an empty list while the box is unticked, so the menu can't add or remove commands that
// the buttons refuse.
template <class T>
CMenuEntryList CSiteCommandsPage<T>::GetContextMenu() {
    CMenuEntryList entries;
    if (!IsEnabledTicked()) return entries;
    entries.emplace_back(Tr(u"Add SITE command"), Tr(u"Adds a command to execute through SITE <command>"),
                         [this] { OnAdd(); });
    if (m_Grid && !entrygrid::SelectedRows(m_Grid).empty())
        entries.emplace_back(Tr(u"Remove selected"), Tr(u"Removes selected commands"), [this] { OnRemove(); });
    return entries;
}

// The member definitions live in this source file, so the header's extern declarations rely on
// these two instantiations. Another record type would need a line in both places, plus its own
// InheritFlag and TypeText overloads.
template class CSiteCommandsPage<CPersistedUser>;
template class CSiteCommandsPage<CPersistedUserGroup>;
