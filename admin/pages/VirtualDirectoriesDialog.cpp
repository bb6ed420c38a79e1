/*
 * Lets an administrator edit the list of virtual directories that a server maps onto real folders.
 * The page reads the list over HTTP into a two-column grid, and from then on the grid holds the
 * working copy: adding, editing and removing change its rows and set m_Modified, and Save()
 * rebuilds the records from the cell texts and sends the entire list back. One record at a time is
 * edited in a modal dialog, whose m_Record the page reads after acceptance. Load() needs the grid
 * made by CreatePageWindow(), and Save() needs a Load() that succeeded.
 */
#include "admin/pages/VirtualDirectoriesDialog.h"
#include "admin/pages/PageText.h"

#include <set>

#include <QAction>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "admin/dialogs/AclEditorDialog.h"
#include "admin/dialogs/AclRequests.h"
#include "admin/pages/BrowseForFolder.h"
#include "admin/shell/kit/Balloon.h"
#include "admin/shell/kit/ControlIds.h"
#include "admin/shell/kit/Localization.h"
#include "admin/shell/kit/TaskDialog.h"
#include "platform/sys/FileUtil.h"

using plib::TString;

namespace {
using pagetext::QTr;
using pagetext::Tr;
}  // namespace

// An empty path counts as NotAbsolute, and that test comes first so that [0] is not read from an
// empty string. "srv/x" gives NotAbsolute for either kind of server; "/srv/x" on a remote server
// gives Ok whether or not the folder exists.
ETargetCheck CheckTargetPath(const TString& realPath, bool localServer) {
    if (realPath.IsEmpty() || realPath.ToU16()[0] != u'/') return ETargetCheck::NotAbsolute;
    // A remote server's path names a folder on another machine, so a lookup in this machine's file
    // system would say nothing about it.
    if (localServer && !plib::FileUtil::IsDirectory(realPath)) return ETargetCheck::Missing;
    return ETargetCheck::Ok;
}

// ---- the editor of one virtual directory ------------------------------------

CVirtualDirectoryEditorDialog::CVirtualDirectoryEditorDialog(CServerEntry server, QWidget* parent)
    : CMfcArchive(kDialogId, parent), m_Server(std::move(server)) {
    setWindowTitle(QTr(u"Virtual directory settings"));
    setModal(true);
    // Rows of the layout: 0 name, 1 hint, 2 target, 3 access, 5 buttons. Row 4 stays empty and
    // takes the spare height, which keeps the buttons at the bottom.
    auto* layout = new QGridLayout(this);
    auto* nameLabel = new QLabel(QTr(u"&Virtual directory name:"), this);
    layout->addWidget(nameLabel, 0, 0);
    auto* name = new QLineEdit(this);
    plib::SetControlId(name, kVirtualPath);
    // The label's "&" marks its shortcut to the edit, not a character.
    nameLabel->setBuddy(name);
    layout->addWidget(name, 0, 1, 1, 2);
    auto* nameNote = new QLabel(QTr(u"A path below the server's base directory, such as /pub/docs."), this);
    nameNote->setObjectName(QStringLiteral("NameNote"));
    nameNote->setEnabled(false);  // drawn as a hint
    layout->addWidget(nameNote, 1, 1, 1, 2);
    layout->addWidget(new QLabel(QTr(u"Target directory:"), this), 2, 0);
    auto* target = new QLineEdit(this);
    plib::SetControlId(target, kRealPath);
    layout->addWidget(target, 2, 1);
    auto* browse = new QPushButton(QTr(u"..."), this);
    plib::SetControlId(browse, kBrowse);
    layout->addWidget(browse, 2, 2);
    layout->addWidget(new QLabel(QTr(u"Directory access:"), this), 3, 0);
    auto* configure = new QPushButton(QTr(u"&Configure..."), this);
    plib::SetControlId(configure, kConfigure);
    layout->addWidget(configure, 3, 1, Qt::AlignLeft);
    layout->setColumnStretch(1, 1);
    layout->setRowStretch(4, 1);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto* ok = new QPushButton(QTr(u"OK"), this);
    plib::SetControlId(ok, kOk);
    ok->setDefault(true);
    auto* cancel = new QPushButton(QTr(u"Cancel"), this);
    plib::SetControlId(cancel, kCancel);
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    layout->addLayout(buttons, 5, 0, 1, 3);
    resize(520, 220);
}

// Pairs each control with its field without saying which way the text goes; DoExchange() picks the
// direction. The pairing also lets WarnUnless() find the control for a field, so a new checked
// field needs its line here.
void CVirtualDirectoryEditorDialog::Serialize() {
    Process(kVirtualPath, m_Record.VirtualPath);
    Process(kRealPath, m_Record.RealPath);
}

// With true the record is written to the edits, with false the edits are read into the record.
// Code that is about to look at m_Record calls it with false first, since otherwise it would see
// the texts of the last exchange.
void CVirtualDirectoryEditorDialog::DoExchange(bool toControls) {
    // The last error is put back at the end, so an exchange leaves it as the caller had it.
    const uint32_t saved = plib::archive::SaveLastError();
    if (toControls)
        LoadControls();
    else
        SaveControls();
    plib::archive::RestoreLastError(saved);
}

bool CVirtualDirectoryEditorDialog::OnInitDialog() {
    CMfcArchive::OnInitDialog();
    // Shows the record that the caller filled. One assigned after this point would not appear, and
    // the next exchange from the edits would overwrite it.
    DoExchange(true);
    // A remote server's folders cannot be browsed from here.
    if (!IsLocalServer(m_Server)) GetDlgItem(kBrowse)->hide();
    AddToolTip(GetDlgItem(kVirtualPath),
               Tr(u"The name of the virtual directory: a path relative to the server's base directory, whatever "
                  u"it begins with.\nExamples: /SomeDir, /pub/SomeDir\n\nThe content of this directory will be "
                  u"substituted with the content of target directory."));
    AddToolTip(GetDlgItem(kRealPath), Tr(u"An absolute path to the physical directory that will provide content for "
                                         u"the virtual directory.\nExample: /srv/SomeOtherDir"));
    AddToolTip(GetDlgItem(kBrowse), Tr(u"Browse"));
    AddToolTip(GetDlgItem(kConfigure), Tr(u"Configure permissions for the virtual directory"));
    return true;
}

// Returns the condition, so callers can chain checks and stop at the first failure. The value is
// passed as an address because the control is looked up by which field it is, not by its content;
// it has to be a field named in Serialize().
bool CVirtualDirectoryEditorDialog::WarnUnless(const void* value, const char16_t* message, bool condition) {
    if (condition) return true;
    plib::ShowBalloonMessage(FindBoundControl(value), Tr(message), TString(), plib::MB_ICONWARNING);
    return false;
}

// Judges m_Record and not the edit, so the caller exchanges first. The false passed to
// WarnUnless() makes it show the balloon on the target edit and return false unconditionally.
bool CVirtualDirectoryEditorDialog::CheckTarget() {
    switch (CheckTargetPath(m_Record.RealPath, IsLocalServer(m_Server))) {
    case ETargetCheck::NotAbsolute: return WarnUnless(&m_Record.RealPath, u"The path should be absolute.", false);
    case ETargetCheck::Missing: return WarnUnless(&m_Record.RealPath, u"Directory does not exist.", false);
    case ETargetCheck::Ok: break;
    }
    return true;
}

// Emptiness is tested before CheckTarget(), which would otherwise report an empty target as a path
// that is not absolute. Normalising comes last, so a record that fails a check keeps the text as
// the user typed it.
bool CVirtualDirectoryEditorDialog::Validate() {
    DoExchange(false);
    if (!WarnUnless(&m_Record.VirtualPath, u"Please specify the virtual directory name.", !m_Record.VirtualPath.IsEmpty()))
        return false;
    if (!WarnUnless(&m_Record.RealPath, u"Please specify the target directory.", !m_Record.RealPath.IsEmpty()))
        return false;
    if (!CheckTarget()) return false;
    CPersistedVirtualDirectory::Normalize(m_Record);
    return true;
}

// Returns true for the ids it handles and false for the rest. Cancel goes straight to reject(), so
// wrong texts do not keep the user from leaving.
bool CVirtualDirectoryEditorDialog::HandleCommand(int id) {
    switch (id) {
    case kBrowse: OnBrowse(); return true;
    case kConfigure: OnConfigure(); return true;
    case kOk: OnOK(); return true;
    case kCancel: reject(); return true;
    default: return false;
    }
}

// Both edits are read first because the closing DoExchange(true) rewrites both: without that, a
// name typed just before pressing the button would be replaced by the older one in the record.
void CVirtualDirectoryEditorDialog::OnBrowse() {
    DoExchange(false);
    const TString chosen = BrowseForFolder(this, Tr(u"Please choose a folder."), m_Record.RealPath);
    // An empty result means that no folder was chosen, and the edits stay as they are.
    if (chosen.IsEmpty()) return;
    m_Record.RealPath = chosen;
    DoExchange(true);
}

// Needs only the target, so permissions can be opened while the name is still empty.
void CVirtualDirectoryEditorDialog::OnConfigure() {
    DoExchange(false);
    if (!WarnUnless(&m_Record.RealPath, u"Please specify the target directory name first.", !m_Record.RealPath.IsEmpty()))
        return;
    if (!CheckTarget()) return;
    // Changes the record alone; the edit goes on showing the typed text until the next exchange
    // towards the controls.
    m_Record.NormalizeRealPath();
    CAclEditorDialog dialog(m_Record.RealPath, m_Server, this);
    dialog.exec();
}

// ---- the page ---------------------------------------------------------------

CVirtualDirectoriesDialog::CVirtualDirectoriesDialog(CServerEntry server) : m_Server(std::move(server)) {}

TString CVirtualDirectoriesDialog::GetName() { return Tr(u"Virtual Directories"); }

// The title is translated here just as the headers were in CreatePageWindow(), so a lookup works
// in any language provided both places use the same source text. Column(u"Target path") gives 1
// with the present headers.
int CVirtualDirectoriesDialog::Column(const char16_t* title) const {
    if (!m_grid) return -1;
    const QString text = QTr(title);
    for (int c = 0; c < m_grid->columnCount(); ++c)
        if (m_grid->horizontalHeaderItem(c) && m_grid->horizontalHeaderItem(c)->text() == text) return c;
    return -1;
}

// The widgets are children of the form and go with it. m_grid is a QPointer and turns null at that
// moment, which is why methods that can run without a window test it first.
void CVirtualDirectoriesDialog::CreatePageWindow() {
    auto* form = new ProfuisDialogNs::CExtNCW<ProfuisDialogNs::NoFrame>(kDialogId);
    auto* layout = new QVBoxLayout(form);
    m_grid = new QTableWidget(0, 2, form);
    plib::SetControlId(m_grid, kGrid);
    m_grid->setHorizontalHeaderLabels({QTr(u"Virtual path"), QTr(u"Target path")});
    m_grid->verticalHeader()->hide();
    // Typing into a cell would go round the checks of the editor dialog and leave m_Modified
    // unset.
    m_grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_grid->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_grid->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_grid->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);  // both columns alike
    m_grid->setContextMenuPolicy(Qt::CustomContextMenu);
    layout->addWidget(m_grid, 1);  // grows in both directions
    auto* buttons = new QHBoxLayout();
    auto* add = new QPushButton(QTr(u"Add"), form);
    plib::SetControlId(add, kAdd);
    auto* remove = new QPushButton(QTr(u"Remove"), form);
    plib::SetControlId(remove, kRemove);
    // Nothing is selected yet; OnSelectionChanged() enables this button and Permissions once a row
    // is.
    remove->setEnabled(false);
    auto* permissions = new QPushButton(QTr(u"Permissions..."), form);
    plib::SetControlId(permissions, kPermissions);
    permissions->setEnabled(false);
    buttons->addWidget(add);
    buttons->addWidget(remove);
    buttons->addWidget(permissions);
    buttons->addStretch(1);
    layout->addLayout(buttons);
    auto* note = new QLabel(QTr(u"The content of virtual directories is replaced by the content of target directories. "
                                u"This is useful to give users access to directories outside of their home directory."),
                            form);
    plib::SetControlId(note, kNote);
    note->setWordWrap(true);
    layout->addWidget(note);
    form->AddToolTip(permissions, Tr(u"Configure permissions for selected virtual directories"));

    // The form is the context of these connections, so they end with it. The handlers hold the
    // page as a plain pointer, so the page has to live at least as long as its form.
    QObject::connect(add, &QPushButton::clicked, form, [this] { OnAdd(); });
    QObject::connect(remove, &QPushButton::clicked, form, [this] { OnRemove(); });
    QObject::connect(permissions, &QPushButton::clicked, form, [this] { OnPermissions(); });
    QObject::connect(m_grid, &QTableWidget::cellDoubleClicked, form,
                     [this](int row, int column) { OnCellDoubleClick(row, column); });
    QObject::connect(m_grid, &QTableWidget::itemSelectionChanged, form, [this] { OnSelectionChanged(); });
    QObject::connect(m_grid, &QWidget::customContextMenuRequested, form, [this](const QPoint& p) {
        QMenu menu(m_grid);
        // The menu is built anew for each request, so its entries fit the selection of that
        // moment.
        for (const CMenuEntry& entry : GetGridMenu())
            QObject::connect(menu.addAction(ToQString(entry.Text)), &QAction::triggered, m_grid, entry.Handler);
        // An item view reports the position relative to its viewport, so mapping from the grid
        // itself would be off by the header.
        menu.exec(m_grid->viewport()->mapToGlobal(p));
    });
    SetPageWindow(form);
}

// Leaves m_Modified alone because Load() uses it too; OnAdd() sets the flag itself. The table
// takes ownership of the items.
void CVirtualDirectoriesDialog::AppendRow(const CPersistedVirtualDirectory& record) {
    const int row = m_grid->rowCount();
    m_grid->insertRow(row);
    m_grid->setItem(row, Column(u"Target path"), new QTableWidgetItem(ToQString(record.RealPath)));
    m_grid->setItem(row, Column(u"Virtual path"), new QTableWidgetItem(ToQString(record.VirtualPath)));
}

// Clears the grid and both flags before asking the server, so after a failure the page is empty
// and m_Loaded stays false, which makes Save() refuse.
bool CVirtualDirectoriesDialog::Load() {
    if (!m_grid) return false;
    m_Modified = false;
    m_Loaded = false;
    m_grid->setRowCount(0);
    CHttpResource<CPersistedVirtualDirectory> resource = GetHttpResource<CPersistedVirtualDirectory>(GetServerAddress(m_Server));
    std::vector<CPersistedVirtualDirectory> records;
    int status = 0;
    // The lambda writes to locals that are read on the very next lines, so the request has to be
    // finished when this call returns.
    RunRequestOffWindowThread([&] { status = resource.GetList(TString(), records); });
    if (status != 200) {
        // Status 0 means that the login prompt was cancelled; the user knows that already and gets
        // no message.
        if (status != 0)
            plib::TaskMessageBox(TranslateFormat(TString(u"Could not retrieve data from %s."),
                                                 GetServerAddress(m_Server).ToString()) +
                                     TString(u"\r\n\r\n") + resource.GetResponseText(),
                                 plib::MB_OK | plib::MB_ICONERROR);
        return false;
    }
    for (const auto& record : records) AppendRow(record);
    m_Loaded = true;
    OnSelectionChanged();
    return true;
}

// Without a grid nothing can have been edited, so that counts as success. After any failure
// m_Modified stays as it was and the edits remain in the grid for another attempt.
bool CVirtualDirectoriesDialog::Save() {
    if (!m_grid) return true;
    // The list replaces the server's: never one built on a failed read.
    if (!m_Loaded) return false;
    std::vector<CPersistedVirtualDirectory> list;
    const int virtualColumn = Column(u"Virtual path"), targetColumn = Column(u"Target path");
    for (int row = 0; row < m_grid->rowCount(); ++row) {
        CPersistedVirtualDirectory record;
        // AppendRow() gives each row both cells, and the unchecked dereferences here rely on that.
        record.VirtualPath = FromQString(m_grid->item(row, virtualColumn)->text());
        record.RealPath = FromQString(m_grid->item(row, targetColumn)->text());
        list.push_back(record);
    }
    CHttpResource<CPersistedVirtualDirectory> resource = GetHttpResource<CPersistedVirtualDirectory>(GetServerAddress(m_Server));
    int status = 0;
    // A removed directory is not deleted by a request of its own: it is simply absent from the
    // list sent.
    RunRequestOffWindowThread([&] { status = resource.PutList(list); });
    if (status == 200) {
        m_Modified = false;
        return true;
    }
    if (status == 0) return false;  // the login prompt was cancelled: nothing sent
    plib::CTaskDialog dialog;
    dialog.SetMainIcon(plib::TD_WARNING_ICON)
        .SetMainInstruction(Tr(u"Error updating server settings."))
        .SetContent(resource.GetResponseText());
    dialog.DoModal();
    return false;
}

// The grid reports a selected row once per cell, so with two columns each row comes twice. The set
// folds these and sorts: cells of rows 3, 3, 1, 1 give {1, 3}. OnRemove() depends on the ascending
// order.
std::vector<int> CVirtualDirectoriesDialog::SelectedRows() const {
    std::set<int> rows;
    if (m_grid)
        for (QTableWidgetItem* cell : m_grid->selectedItems()) rows.insert(cell->row());
    return std::vector<int>(rows.begin(), rows.end());
}

void CVirtualDirectoriesDialog::OnSelectionChanged() {
    QWidget* form = GetPageWindow();
    if (!form) return;
    const bool any = !SelectedRows().empty();
    for (int id : {kRemove, kPermissions})
        if (QWidget* w = plib::GetDlgItem(form, id)) w->setEnabled(any);
}

void CVirtualDirectoriesDialog::OnAdd() {
    CVirtualDirectoryEditorDialog dialog(m_Server, GetPageWindow());
    if (dialog.exec() != QDialog::Accepted) return;
    AppendRow(dialog.m_Record);
    m_Modified = true;
}

// The column is ignored: a double click on either cell edits the entire row.
void CVirtualDirectoriesDialog::OnCellDoubleClick(int row, int) {
    QTableWidgetItem* name = m_grid->item(row, Column(u"Virtual path"));
    QTableWidgetItem* target = m_grid->item(row, Column(u"Target path"));
    if (!name || !target) {
        resourcepage::LogAssertion(TString(u"CVirtualDirectoriesDialog::OnCellDoubleClick"), "NameCell && RealPathCell");
        return;
    }
    CVirtualDirectoryEditorDialog dialog(m_Server, GetPageWindow());
    dialog.m_Record.VirtualPath = FromQString(name->text());
    dialog.m_Record.RealPath = FromQString(target->text());
    if (dialog.exec() != QDialog::Accepted) return;
    const QString newName = ToQString(dialog.m_Record.VirtualPath), newTarget = ToQString(dialog.m_Record.RealPath);
    // OK without a change leaves the page unmodified. The comparison is with the normalised
    // record, so a text that normalising alters does count as a change.
    if (newName == name->text() && newTarget == target->text()) return;
    name->setText(newName);
    target->setText(newTarget);
    m_Modified = true;
}

// Works from the bottom up because removing a row shifts those below it. With rows 1 and 3
// selected, 3 goes first and then 1; the other way round, the old row 3 would have become row 2
// and the wrong row would go.
void CVirtualDirectoriesDialog::OnRemove() {
    const std::vector<int> rows = SelectedRows();
    for (auto row = rows.rbegin(); row != rows.rend(); ++row) m_grid->removeRow(*row);
    if (!rows.empty()) m_Modified = true;
}

// Opens one editor for all selected targets together. m_Modified is not touched, since permissions
// are not part of the list that Save() sends.
void CVirtualDirectoriesDialog::OnPermissions() {
    std::vector<TString> paths;
    const int target = Column(u"Target path");
    for (int row : SelectedRows())
        if (QTableWidgetItem* cell = m_grid->item(row, target)) paths.push_back(FromQString(cell->text()));
    if (paths.empty()) return;
    CAclEditorDialog dialog(paths, m_Server, GetPageWindow());
    dialog.exec();
}

CMenuEntryList CVirtualDirectoriesDialog::GetGridMenu() {
    CMenuEntryList menu;
    menu.emplace_back(Tr(u"Add new directory"), TString(), [this] { OnAdd(); });
    if (SelectedRows().empty()) return menu;
    menu.emplace_back(Tr(u"Remove selected"), TString(), [this] { OnRemove(); });
    menu.emplace_back(Tr(u"Configure permissions"), TString(), [this] { OnPermissions(); });
    return menu;
}
