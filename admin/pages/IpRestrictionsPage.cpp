/*
 * Builds and runs the tab that edits the transfer limits and the IP allow and deny list of four
 * record types, with small overloads covering what differs between them. CreateForm makes the
 * controls and routes their clicks to OnCommand. DoExchange carries data both ways: loading fills
 * the limit edits and the grid, and saving reads the controls back and hands the editable rows to
 * ApplyIpRows. Validate looks at the controls themselves and keeps a refused limit text, which the
 * next load puts back into its edit. Rows under edit exist only in the grid until an exchange
 * reads them.
 */
#include "admin/pages/IpRestrictionsPage.h"
#include "admin/pages/PageText.h"

#include <QAbstractItemDelegate>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QPointer>
#include <QRegularExpressionValidator>
#include <QTimer>
#include <QVBoxLayout>

#include "admin/shell/kit/Balloon.h"
#include "admin/shell/kit/ControlIds.h"
#include "admin/shell/kit/Localization.h"

using plib::TString;

namespace {

using pagetext::QTr;
using pagetext::Tr;
using pagetext::Item;

// Where each instance keeps its restriction block and its inherit flag.
CRestrictions& Block(CRuntimeServerSettings& r) { return r.Restrictions; }
CRestrictions& Block(CPersistedUser& r) { return r.Restriction; }
CRestrictions& Block(CPersistedUserGroup& r) { return r.Restriction; }
CRestrictions& Block(CRunningAccessPoint& r) { return r.Restrictions; }
// A null result means the record type has no such flag. CreateForm then greys the inherit box out,
// and DoExchange leaves the box alone. A pointer that is returned points into the record passed in
// and must not outlive it.
bool* InheritFlag(CRuntimeServerSettings&) { return nullptr; }
bool* InheritFlag(CPersistedUser& r) { return &r.InheritRestrictions; }
bool* InheritFlag(CPersistedUserGroup&) { return nullptr; }
bool* InheritFlag(CRunningAccessPoint& r) { return &r.InheritRestrictions; }
// The parameter only selects the overload. CreateForm passes a null pointer, so an overload must
// never dereference it.
const char16_t* InheritTip(const CRuntimeServerSettings*) { return nullptr; }
const char16_t* InheritTip(const CPersistedUser*) { return u"Inherit restrictions from any group this user belongs to."; }
const char16_t* InheritTip(const CPersistedUserGroup*) { return nullptr; }
const char16_t* InheritTip(const CRunningAccessPoint*) { return u"Inherit restrictions from global server settings."; }

}  // namespace

// These texts are also lookup keys. ReadGrid and Validate find the columns by title, and ReadGrid
// compares the chosen access with the allow text, so the grid has to be filled and read through
// the same functions.
TString GetAddressColumnTitle() { return Tr(u"IP or hostname"); }
TString GetAccessColumnTitle() { return Tr(u"Access"); }
TString GetAllowText() { return Tr(u"Allow"); }
TString GetDenyText() { return Tr(u"Deny"); }

void EnableEditWithDefault(QWidget* edit, bool enable, const TString& defaultText) {
    // The early return lets OnLimitCheckChanged call this for each limit in turn: edits whose
    // state did not change neither take the focus nor lose their selection.
    if (!edit || edit->isEnabled() == enable) return;
    edit->setEnabled(enable);
    if (!enable) return;
    edit->setFocus(Qt::OtherFocusReason);
    if (auto* line = qobject_cast<QLineEdit*>(edit)) {
        if (line->text().isEmpty()) line->setText(ToQString(defaultText));
        line->selectAll();
        // Passing true extends the selection to the end instead of clearing it, so the next key
        // typed still replaces the whole text.
        line->end(true);
    }
}

template <class T>
CIpRestrictionsPage<T>::CIpRestrictionsPage(CServerEntry server, const T& record, const TString& note)
    : CWexaFtpAdminResourcePage<T>(std::move(server), record) {
    // The note is put together once, with the host's text first and the precedence and mask rules
    // on lines of their own. CreateForm only displays it.
    m_Note = note + TString(u"\r\n") +
             Tr(u"If a conflict arises with allow and deny IP restrictions, deny entries take precedence over allow "
                u"entries.") +
             TString(u"\r\n") +
             Tr(u"You can use * and ? characters to specify IP masks, for example: 127.0.0.*, 192.168.0.1??");
}

template <class T>
TString CIpRestrictionsPage<T>::GetName() {
    return Tr(u"Connection restrictions");
}

template <class T>
void CIpRestrictionsPage<T>::CreatePageWindow() {
    this->SetPageWindow(CreateForm(nullptr));
}

// The limit controls come from the binding table, and each control gets an id. The other methods
// find the limit controls again by those ids, so a control without one would be skipped there.
template <class T>
QWidget* CIpRestrictionsPage<T>::CreateForm(QWidget* parent) {
    auto* form = new CPageForm(kDialogId, parent);
    m_Form = form;
    auto* layout = new QVBoxLayout(form);

    auto* inherit = new QCheckBox(QTr(u"Inherit restrictions"), form);
    plib::SetControlId(inherit, kInherit);
    layout->addWidget(inherit);

    // Two columns of limits, as the pairs stand on the form.
    auto* limits = new QGridLayout();
    // Each pair is the grid row and column for the binding of the same index: binding 2 goes to
    // row 1, column 1 and binding 3 to row 1, column 0. The table holds six places, so a seventh
    // binding needs a new pair here.
    const int places[6][2] = {{0, 0}, {0, 1}, {1, 1}, {1, 0}, {2, 1}, {2, 0}};
    const auto& bindings = GetLimitBindings();
    for (size_t i = 0; i < bindings.size(); ++i) {
        const CLimitBinding& binding = bindings[i];
        auto* check = new QCheckBox(QTr(binding.Label), form);
        plib::SetControlId(check, binding.CheckId);
        auto* edit = new QLineEdit(form);
        plib::SetControlId(edit, binding.EditId);
        // The pattern also accepts an empty text and digits of any length. Whether the number can
        // be stored is decided later by CheckLimitText in Validate.
        edit->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edit));
        edit->setMaximumWidth(edit->fontMetrics().horizontalAdvance(QStringLiteral("0000000000000")));
        // The edit starts disabled to match its unticked box. EnableEditWithDefault acts on a
        // change of state, so the two have to agree from the start.
        edit->setEnabled(false);
        auto* cell = new QVBoxLayout();
        cell->addWidget(check);
        auto* line = new QHBoxLayout();
        line->addWidget(edit);
        if (binding.Speed) line->addWidget(new QLabel(QTr(u"KB/s"), form));
        line->addStretch(1);
        cell->addLayout(line);
        limits->addLayout(cell, places[i][0], places[i][1]);
    }
    layout->addLayout(limits);

    layout->addWidget(new QLabel(QTr(u"IP Restrictions:"), form));
    QTableWidget* grid = entrygrid::CreateGrid(
        form, kGrid, {ToQString(GetAddressColumnTitle()), ToQString(GetAccessColumnTitle())}, false);
    m_Grid = grid;
    layout->addWidget(grid, 1);

    auto* bottom = new QHBoxLayout();
    auto* add = new QPushButton(QTr(u"Add"), form);
    plib::SetControlId(add, kAdd);
    form->AddToolTip(add, Tr(u"Add IP restriction"));
    auto* remove = new QPushButton(QTr(u"Remove"), form);
    plib::SetControlId(remove, kRemove);
    form->AddToolTip(remove, Tr(u"Remove selected IP restriction"));
    auto* note = new QPlainTextEdit(form);
    plib::SetControlId(note, kNote);
    note->setReadOnly(true);
    note->setPlainText(ToQString(m_Note));  // plain text, never markup
    note->setMaximumHeight(note->fontMetrics().lineSpacing() * 5);
    bottom->addWidget(add, 0, Qt::AlignTop);
    bottom->addWidget(remove, 0, Qt::AlignTop);
    bottom->addWidget(note, 1);
    layout->addLayout(bottom);

    // The position arrives in viewport coordinates, which is what rowAt and mapToGlobal need here.
    // A click below the last row gives row -1, and the menu then offers Add alone.
    QObject::connect(grid, &QWidget::customContextMenuRequested, grid, [this](const QPoint& at) {
        if (!m_Grid) return;
        entrygrid::ShowMenu(m_Grid, GetContextMenu(m_Grid->rowAt(at.y())), m_Grid->viewport()->mapToGlobal(at));
    });
    // Qt's delegate closes an editor with RevertModelCache when the user presses Escape. Any other
    // hint counts as a saved edit.
    QObject::connect(grid->itemDelegate(), &QAbstractItemDelegate::closeEditor, grid,
                     [this](QWidget*, QAbstractItemDelegate::EndEditHint hint) {
                         OnCellEditEnd(hint != QAbstractItemDelegate::RevertModelCache);
                     });

    // The empty record serves only to ask whether this type has an inherit flag; its contents are
    // not used.
    T probe;
    if (!InheritFlag(probe)) {
        inherit->setEnabled(false);  // nothing above this level to inherit from
    } else if (const char16_t* tip = InheritTip(static_cast<const T*>(nullptr))) {
        form->AddToolTip(inherit, Tr(tip));
    }
    form->CommandHandler = [this](int id) { return OnCommand(id); };
    form->EnsureInitialized();  // clicks reach OnCommand from now on
    return form;
}

// Returns true when the id was handled. Limit boxes are recognised through the binding table, so a
// new limit needs no case in the switch.
template <class T>
bool CIpRestrictionsPage<T>::OnCommand(int id) {
    switch (id) {
    case kAdd: OnAdd(); return true;
    case kRemove: OnRemove(); return true;
    case kInherit: OnInheritChanged(); return true;
    default: break;
    }
    for (const auto& binding : GetLimitBindings()) {
        if (binding.CheckId == id) {
            OnLimitCheckChanged();
            return true;
        }
    }
    return false;
}

// Looks at all limits rather than just the clicked one. The edit whose box has changed is the one
// that gets enabled or disabled, because the others are already in the wanted state.
template <class T>
void CIpRestrictionsPage<T>::OnLimitCheckChanged() {
    for (const auto& binding : GetLimitBindings()) {
        auto* check = Item<QCheckBox>(m_Form, binding.CheckId);
        if (check) EnableEditWithDefault(Item<QLineEdit>(m_Form, binding.EditId), check->isChecked(), TString(binding.DefaultText));
    }
}

// The direction comes from the base class's exchange state. Loading shows the record and leaves
// its limits untouched; otherwise the limits, the inherit flag and the address rows are taken from
// the controls.
template <class T>
void CIpRestrictionsPage<T>::DoExchange(T& record) {
    if (!m_Form) return;
    CRestrictions& block = Block(record);
    if (bool* inherit = InheritFlag(record)) this->ProcessCheckBox(kInherit, *inherit);
    const bool loading = this->m_InExchange && !this->m_ExchangeToResource;
    for (const auto& binding : GetLimitBindings()) {
        uint32_t& field = block.*binding.Field;
        // The cast turns a field of 4294967295 into -1, the value treated apart below. Casting -1
        // back when storing gives 4294967295 again.
        int value = static_cast<int>(field);
        if (binding.Speed) value = SpeedToKilobytes(value);
        // Kept because the exchange may overwrite value. Comparing the two afterwards tells
        // whether the administrator changed the number.
        const int shown = value;
        this->ProcessCheckBoxedScalar(binding.CheckId, binding.EditId, value);
        if (loading) continue;  // showing a record leaves it as it came
        // A speed the administrator left as shown keeps its exact bytes: a
        // limit that is no whole number of KB/s is not rounded by an Apply
        // of something else.
        if (binding.Speed && value == shown && value != -1) continue;
        // Reached by a speed that was changed and by -1. Limits that are not speeds are stored
        // just as they were read.
        if (binding.Speed) value = KilobytesToSpeed(value);
        field = static_cast<uint32_t>(value);
    }
    if (loading) {
        // This has to follow the loop, which has just written the record's own number into the
        // edit. The id is cleared at once, so the refused text comes back for one load only and
        // later loads show the record.
        if (m_RefusedEdit != 0) {
            if (auto* edit = Item<QLineEdit>(m_Form, m_RefusedEdit)) edit->setText(m_RefusedText);
            m_RefusedEdit = 0;
        }
        FillGrid(block.IpRestriction);
        return;
    }
    // ReadGrid leaves out rows that cannot be edited, so read-only entries never reach ApplyIpRows
    // as if they had been typed here.
    ApplyIpRows(ReadGrid(), block.IpRestriction);
}

// Reads the controls and ignores the record. Limits are checked before addresses, and the first
// bad entry ends the check, so one balloon appears at a time.
template <class T>
bool CIpRestrictionsPage<T>::Validate(T&) {
    for (const auto& binding : GetLimitBindings()) {
        auto* check = Item<QCheckBox>(m_Form, binding.CheckId);
        auto* edit = Item<QLineEdit>(m_Form, binding.EditId);
        // An unticked limit is not checked, so a leftover text in its disabled edit cannot block
        // saving.
        if (!check || !edit || !check->isChecked()) continue;
        TString error;
        if (CheckLimitText(FromQString(edit->text()), binding.Speed, error)) continue;
        // Remembered for DoExchange, which would otherwise replace the text the administrator has
        // to correct.
        m_RefusedEdit = binding.EditId;
        m_RefusedText = edit->text();
        plib::ShowBalloonMessage(edit, Localization::TranslateText(error), TString(), plib::MB_ICONWARNING);
        return false;
    }
    // A rule the server cannot use is refused here, at its cell.
    if (!m_Grid) return true;
    const int addressColumn = entrygrid::FindColumn(m_Grid, ToQString(GetAddressColumnTitle()));
    if (addressColumn < 0) return true;
    for (int r = 0; r < m_Grid->rowCount(); ++r) {
        if (!entrygrid::IsRowEditable(m_Grid, r)) continue;
        const QString address = entrygrid::CellText(m_Grid, r, addressColumn);
        TString error;
        if (CheckIpRestrictionAddress(FromQString(address), error)) continue;
        // The refused record is shown again first (its rows in their order):
        // the balloon goes to the row once it is there.
        QPointer<QTableWidget> grid = m_Grid;
        const TString text = Localization::TranslateText(error);
        // The zero timer runs once control is back in the event loop, and Qt drops it if the grid
        // is destroyed first. The row is searched by its address because its index may have
        // changed after a refill. If the same address stands twice, the first editable match is
        // marked.
        QTimer::singleShot(0, grid, [grid, address, addressColumn, text] {
            for (int row = 0; grid && row < grid->rowCount(); ++row) {
                if (!entrygrid::IsRowEditable(grid, row) || entrygrid::CellText(grid, row, addressColumn) != address)
                    continue;
                grid->setCurrentCell(row, addressColumn);
                grid->scrollToItem(grid->item(row, addressColumn));
                // Measured after scrolling, since the rectangle depends on the scroll position. It
                // is in viewport coordinates, so the balloon is anchored to the viewport and not
                // to the grid.
                const QRect cell = grid->visualRect(grid->model()->index(row, addressColumn));
                plib::ShowBalloonMessage(grid->viewport(), cell, text, TString(), plib::MB_ICONWARNING);
                return;
            }
        });
        return false;
    }
    return true;
}

// FillGrid passes -1 as the position and OnAdd passes 0. The cells are then set in the row
// InsertRow returns, not in the requested position.
template <class T>
void CIpRestrictionsPage<T>::AddEntryRow(const CIpRow& entry, int position) {
    const int row = entrygrid::InsertRow(m_Grid, position);
    entrygrid::SetCell(m_Grid, row, 0, ToQString(entry.Address));
    const QString allow = ToQString(GetAllowText()), deny = ToQString(GetDenyText());
    if (entry.ReadOnly) {
        entrygrid::SetCell(m_Grid, row, 1, entry.Allow ? allow : deny);
        entrygrid::MakeRowReadOnly(m_Grid, row);
        entrygrid::FitColumn(m_Grid, 1);
        return;
    }
    auto* combo = new QComboBox(m_Grid);
    combo->addItems({allow, deny});
    // The index follows the order of addItems: 0 is allow and 1 is deny. Changing one means
    // changing the other.
    combo->setCurrentIndex(entry.Allow ? 0 : 1);
    m_Grid->setCellWidget(row, 1, combo);
    entrygrid::FitColumn(m_Grid, 1, combo->sizeHint().width());
}

// Discards what the grid held and rebuilds it, so a caller that wants to keep unsaved rows must
// read them into the set first, as OnInheritChanged does.
template <class T>
void CIpRestrictionsPage<T>::FillGrid(const CIpRestrictionSet& entries) {
    if (!m_Grid) return;
    entrygrid::Clear(m_Grid);
    for (const CIpRow& row : BuildIpRows(entries, Tr(u"Inherited from %s"))) {
        if (row.Header) entrygrid::AppendHeaderRow(m_Grid, ToQString(row.Address));
        else AddEntryRow(row, -1);
    }
}

template <class T>
std::vector<CIpRow> CIpRestrictionsPage<T>::ReadGrid() const {
    std::vector<CIpRow> rows;
    if (!m_Grid) return rows;
    const int addressColumn = entrygrid::FindColumn(m_Grid, ToQString(GetAddressColumnTitle()));
    const int accessColumn = entrygrid::FindColumn(m_Grid, ToQString(GetAccessColumnTitle()));
    const QString allow = ToQString(GetAllowText());
    for (int r = 0; r < m_Grid->rowCount(); ++r) {
        if (!entrygrid::IsRowEditable(m_Grid, r)) continue;
        CIpRow row;
        row.Address = FromQString(entrygrid::CellText(m_Grid, r, addressColumn));
        auto* combo = accessColumn < 0 ? nullptr : qobject_cast<QComboBox*>(m_Grid->cellWidget(r, accessColumn));
        // A row without a combo box reads as deny.
        row.Allow = combo && combo->currentText() == allow;
        rows.push_back(row);
    }
    return rows;
}

template <class T>
void CIpRestrictionsPage<T>::OnAdd() {
    if (!m_Grid) return;
    CIpRow entry;
    entry.Address = Tr(u"Please enter IP or hostname");
    // A new row starts as deny, so an entry that is added but not adjusted does not open access.
    entry.Allow = false;
    AddEntryRow(entry, 0);
    // The row becomes current and selected before editing starts, because OnCellEditEnd examines
    // the current item and OnRemove works on the selection.
    m_Grid->setCurrentCell(0, 0, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    m_Grid->scrollToItem(m_Grid->item(0, 0));
    m_Grid->setFocus(Qt::OtherFocusReason);
    m_Grid->editItem(m_Grid->item(0, 0));
}

template <class T>
void CIpRestrictionsPage<T>::OnCellEditEnd(bool saved) {
    if (saved || !m_Grid || !m_Form) return;
    QTableWidgetItem* item = m_Grid->currentItem();
    const QString text = item ? item->text() : QString();
    // A placeholder that was never replaced goes again, once the editor closed.
    if (!text.isEmpty() && text.contains(QLatin1Char(' '))) m_Form->PostCommand(kRemove);
}

template <class T>
void CIpRestrictionsPage<T>::OnRemove() {
    if (m_Grid) entrygrid::RemoveSelectedEditableRows(m_Grid);
}

// The row only decides whether Remove is offered. The removal itself goes by the grid's selection.
template <class T>
CMenuEntryList CIpRestrictionsPage<T>::GetContextMenu(int row) {
    CMenuEntryList entries;
    entries.emplace_back(Tr(u"Add"), Tr(u"Add new entry"), [this] { OnAdd(); });
    if (m_Grid && row >= 0 && row < m_Grid->rowCount() && entrygrid::IsRowEditable(m_Grid, row))
        entries.emplace_back(Tr(u"Remove"), Tr(u"Remove selected entries"), [this] { OnRemove(); });
    return entries;
}

// Redraws the grid without losing unsaved rows. A temporary record collects the form's present
// state, the inherited entries are added to it, and the grid is filled from the result.
template <class T>
void CIpRestrictionsPage<T>::OnInheritChanged() {
    if (this->m_InExchange) return;  // the load ticks the box itself
    // Must be set before DoExchange, so that the controls are read into the temporary record and
    // not overwritten from it.
    this->m_ExchangeToResource = true;
    T shown;
    DoExchange(shown);
    CIpRestrictionSet& entries = Block(shown).IpRestriction;
    // Inherited entries come from the stored record because ReadGrid skips read-only rows. Without
    // this loop they would vanish from the grid.
    for (const auto& entry : Block(this->m_Resource).IpRestriction) {
        if (!entry.InheritedFrom.IsEmpty()) entries.insert(entry);
    }
    FillGrid(entries);
}

// The template bodies live in this source, so each record type must be instantiated here and
// declared extern in the header. A further type also needs its own Block, InheritFlag and
// InheritTip overloads.
template class CIpRestrictionsPage<CRuntimeServerSettings>;
template class CIpRestrictionsPage<CPersistedUser>;
template class CIpRestrictionsPage<CPersistedUserGroup>;
template class CIpRestrictionsPage<CRunningAccessPoint>;
