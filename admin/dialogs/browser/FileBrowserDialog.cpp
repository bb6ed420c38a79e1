/*
 * Runs one pane of the file browser: an address box, a grid and a list of status lines over one
 * file-transfer client. Navigation ends in BrowseTo, which queues a listing on the client; the
 * reply reaches OnListFiles, which moves to the window's thread and fills the grid. Grid cells
 * hold indices into m_DisplayedFiles, so the list and the rows must change together. m_IsReload,
 * m_SelectAfterListing and m_ItemToFind carry the purpose of a request over to its reply. Panes
 * are made through Create, because registering as the client's handler needs a shared pointer to
 * the finished object.
 */
#include "admin/dialogs/browser/FileBrowserDialog.h"

#include <curl/curl.h>

#include <sys/stat.h>

#include <mutex>

#include <QAbstractItemView>
#include <QAction>
#include <QScrollBar>
#include <QStyleOptionViewItem>
#include <QActionGroup>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QCompleter>
#include <QDateTime>
#include <QEventLoop>
#include <QFileSystemModel>
#include <QFileSystemWatcher>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QStandardPaths>
#include <QStringListModel>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QPointer>
#include <QTime>
#include <QTimeZone>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "admin/connections/HttpClient.h"
#include "admin/dialogs/browser/ClientServerList.h"
#include "admin/dialogs/browser/CustomFtpCommandDialog.h"
#include "admin/dialogs/browser/FilePropertiesDialog.h"
#include "admin/dialogs/browser/LoginDialog.h"
#include "admin/dialogs/browser/ProgressDialog.h"
#include "admin/dialogs/browser/ScanCollisionsThread.h"
#include "admin/shell/CertificateView.h"
#include "admin/shell/kit/Balloon.h"
#include "admin/shell/kit/ControlIds.h"
#include "admin/shell/kit/Localization.h"
#include "admin/shell/kit/TaskDialog.h"
#include "platform/core/WinError.h"
#include "client/FtpsClient.h"
#include "platform/core/Logger.h"
#include "platform/sys/FileUtil.h"
#include "platform/sys/ShellIcon.h"

using plib::TString;
using namespace browser;

// The pane as its workers see it: cleared when the pane goes, under the lock
// that posting takes, so that nothing is posted to a destroyed pane.
struct CPaneLink {
    std::mutex lock;
    CFileBrowserDialog* pane = nullptr;
    std::atomic<bool> cancel{false};
};

namespace {

TString Tr(const char16_t* text) { return Localization::TranslateText(TString(text)); }
QString Q(const TString& text) { return QString::fromStdU16String(text.ToU16()); }
QString QTr(const char16_t* text) { return Q(Tr(text)); }
TString T(const QString& text) { return TString(text.toStdU16String()); }

// Writes a log line and lets the program go on, so the caller must itself leave the path that
// cannot continue.
void LogAssertion(const char* function, const char* condition) {
    plib::Log(plib::kLogAssertion, TString(function) + TString(u" ") + TString(condition));
}

// kIndexRole holds the entry's position in m_DisplayedFiles. It stays right when sorting moves the
// row, but not when the list is replaced.
constexpr int kIndexRole = Qt::UserRole + 1;
// Marks a row that shows a message and has no entry behind it.
constexpr int kInfoRole = Qt::UserRole + 2;
// Marks the row of a folder not yet created.
constexpr uint32_t FILE_ATTRIBUTE_TEMPORARY = 0x100;

bool IsFolder(const WIN32_FIND_DATAW& e) { return (e.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }

// Cuts the name to max units and zeroes the whole array first, so nothing of a longer old name
// remains. Callers pass 259, which leaves the last of the 260 units as the terminator.
void SetName(WIN32_FIND_DATAW& e, const TString& name, size_t max) {
    const std::u16string& u = name.ToU16();
    const size_t n = std::min(u.size(), max);
    std::fill(std::begin(e.cFileName), std::end(e.cFileName), 0);
    std::copy(u.begin(), u.begin() + static_cast<std::ptrdiff_t>(n), e.cFileName);
}

// A bound call of any work, queued on the client's worker behind its other calls.
class CClientTask : public Ftp::IClient::IInvokable {
public:
    explicit CClientTask(std::function<void()> work) : m_work(std::move(work)) {}
    void Invoke() override { m_work(); }

private:
    std::function<void()> m_work;
};

// The work runs later and on the client's worker, so it must capture by value or shared pointer
// whatever it uses, and must not touch widgets.
void PostToClient(Ftp::IClient& client, std::function<void()> work) {
    client.Invoke(std::make_shared<CClientTask>(std::move(work)));
}

// A cell that sorts through the pane's comparison.
class CEntryItem : public QTableWidgetItem {
public:
    CEntryItem(CFileBrowserDialog* pane, const QString& text) : QTableWidgetItem(text), m_pane(pane) {}
    // Compares the two entries and falls back to the cells' texts, ignoring case, when an entry is
    // missing or the entries rank equal. Qt gets a descending order by swapping the operands, and
    // the comparison is told which direction is in force.
    bool operator<(const QTableWidgetItem& other) const override {
        const WIN32_FIND_DATAW* a = m_pane->GetCellData(this);
        const WIN32_FIND_DATAW* b = m_pane->GetCellData(&other);
        QTableWidget* grid = tableWidget();
        // The test for message rows is needed although both pointers are set: GetCellData answers
        // for such a row with the shared m_InfoEntry, which says nothing about order.
        if (a && b && grid && !data(kInfoRole).toBool() && !other.data(kInfoRole).toBool()) {
            const bool ascending = grid->horizontalHeader()->sortIndicatorOrder() == Qt::AscendingOrder;
            const QString caption = grid->horizontalHeaderItem(column())->text();
            const int key = caption == QTr(u"Name") ? 0 : (caption == QTr(u"Size") ? 1 : 2);
            const int r = Ftp::CompareFindData(key, *a, *b, ascending);
            if (r != 0) return r < 0;
        }
        return text().compare(other.text(), Qt::CaseInsensitive) < 0;
    }

private:
    CFileBrowserDialog* m_pane;
};

// The Name cell's editor: tells an accepted edit (Enter, focus moving away)
// from a cancelled one (Escape).
class CNameDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // Keeps the typed text here and leaves the model alone. The grid changes only in OnCellEdited,
    // after the client has answered.
    void setModelData(QWidget* editor, QAbstractItemModel*, const QModelIndex&) const override {
        auto* line = qobject_cast<QLineEdit*>(editor);
        m_accepted = true;
        m_text = line ? line->text() : QString();
    }
    // Has to run before each edit. Qt closes an editor on Escape without calling setModelData, so
    // an acceptance left from the previous edit would make the cancelled one look accepted.
    void Begin() const {
        m_accepted = false;
        m_text.clear();
    }
    // Mutable because Qt declares setModelData const; the closeEditor handler in OnInitDialog
    // reads both fields.
    mutable bool m_accepted = false;
    mutable QString m_text;
};

}  // namespace

// ---- construction -------------------------------------------------------------

CFileBrowserDialog::CFileBrowserDialog(QWidget* parent, const Ftp::CConnectionInfo& server)
    : CExtNCW(kDialogId, parent), m_Server(server), m_Link(std::make_shared<CPaneLink>()) {
    m_Link->pane = this;
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* bar = new QHBoxLayout();
    auto makeButton = [this, bar](int id, QStyle::StandardPixmap icon, const char16_t* tip) {
        auto* b = new QToolButton(this);
        plib::SetControlId(b, id);
        b->setIcon(style()->standardIcon(icon));
        b->setAutoRaise(true);
        if (tip) AddToolTip(b, Tr(tip));
        bar->addWidget(b);
        return b;
    };
    // Back and Forward get no tip here: UpdateHistoryButtons sets one naming the folder as soon as
    // there is somewhere to go.
    m_back = makeButton(kBack, QStyle::SP_ArrowBack, nullptr);
    m_forward = makeButton(kForward, QStyle::SP_ArrowForward, nullptr);
    m_up = makeButton(kUp, QStyle::SP_ArrowUp, u"Navigate one level up");
    m_address = new CExtComboBoxEx(this);
    plib::SetControlId(m_address, kAddress);
    m_address->SetImageList(&m_addressImages);
    m_address->setEditable(true);
    // A typed path is only navigated to; without this policy Enter would also add it to the
    // drop-down list.
    m_address->setInsertPolicy(QComboBox::NoInsert);
    m_address->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    AddToolTip(m_address, Tr(u"Current path"));
    bar->addWidget(m_address, 1);
    m_go = makeButton(kGo, QStyle::SP_CommandLink, u"Go to the specified directory");
    m_bookmarks = makeButton(kBookmarks, QStyle::SP_DirLinkIcon, u"Bookmarks");
    m_bookmarks->setPopupMode(QToolButton::InstantPopup);
    for (QToolButton* b : {m_back, m_forward}) b->setPopupMode(QToolButton::MenuButtonPopup);
    layout->addLayout(bar);

    m_grid = new QTableWidget(0, 4, this);
    plib::SetControlId(m_grid, kGrid);
    m_grid->setHorizontalHeaderLabels({QTr(u"Name"), QTr(u"Size"), QTr(u"Type"), QTr(u"Date modified")});
    m_grid->verticalHeader()->hide();
    m_grid->setShowGrid(false);
    m_grid->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_grid->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // No click or key opens an editor by itself. Editing starts in OnRename and OnNewFolder, which
    // reset the delegate first.
    m_grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_grid->setContextMenuPolicy(Qt::CustomContextMenu);
    m_grid->setWordWrap(false);
    m_grid->verticalHeader()->setDefaultSectionSize(m_grid->fontMetrics().height() + 6);
    // The view does not own its delegate, so the grid is made its parent. Other methods cast the
    // delegate of column 0 to CNameDelegate without a check and depend on this line.
    m_grid->setItemDelegateForColumn(0, new CNameDelegate(m_grid));
    layout->addWidget(m_grid, 1);

    m_status = new QComboBox(this);
    plib::SetControlId(m_status, kStatus);
    layout->addWidget(m_status);

    m_reloadTimer = new QTimer(this);
    connect(m_reloadTimer, &QTimer::timeout, this, [this] { OnReloadTimer(); });

    // One action per command id; menus are built from them.
    MakeAction(kOpen, u"Open");
    MakeAction(kDownload, u"Download");
    MakeAction(kRename, u"Rename");
    MakeAction(kDelete, u"Delete");
    MakeAction(kNewFolder, u"New folder");
    MakeAction(kCopyUrl, u"Copy URL");
    MakeAction(kCustomCommand, u"Execute custom command");
    MakeAction(kCut, u"Cut");
    MakeAction(kCopy, u"Copy");
    MakeAction(kPaste, u"Paste");
    MakeAction(kProperties, u"Properties");
    MakeAction(kConnectNew, u"Connect to a new server...");
    // The texts follow the order of the ids: entry i belongs to kReloadDisable + i, so "15
    // seconds" is kReloadDisable + 1. A new interval must be added at the same place here, in the
    // ids and in GetTicksForReloadCmdId.
    static const char16_t* const kReloadTexts[] = {u"Disable",   u"15 seconds", u"30 seconds", u"1 minute",
                                                   u"2 minutes", u"5 minutes",  u"15 minutes", u"30 minutes"};
    // An action group is exclusive by default, so checking one interval clears the others.
    m_reloadGroup = new QActionGroup(this);
    for (int i = 0; i < 8; ++i) {
        QAction* a = MakeAction(kReloadDisable + i, kReloadTexts[i]);
        a->setCheckable(true);
        m_reloadGroup->addAction(a);
    }
    m_actions[kReloadDisable]->setChecked(true);
    static const std::pair<int, const char16_t*> kPrompts[] = {
        {kRename, u"Rename the selected item"}, {kDelete, u"Deletes the selected item"},
        {kDownload, u"Start download of selected files or directories"}, {kOpen, u"Opens the selected item"},
        {kCopyUrl, u"Copies the selected item's URL into clipboard"}, {kCustomCommand, u"Executes a custom command"},
        {kNewFolder, u"Creates a new folder"}, {kProperties, u"Display selected item(s) properties"},
        {kCopy, u"Copy the selection and put it on the Clipboard"}, {kCut, u"Cut the selection and put it on the Clipboard"},
        {kPaste, u"Insert Clipboard contents"}};
    // Each id in the table must have been through MakeAction above; for a missing one the map
    // would supply a null pointer.
    for (const auto& p : kPrompts) m_actions[p.first]->setStatusTip(QTr(p.second));
}

// The link is cleared under its lock before anything else. A worker that is just posting finishes
// first, and a later one finds no pane. Calls already queued for the pane are dropped by Qt along
// with the object.
CFileBrowserDialog::~CFileBrowserDialog() {
    {
        std::lock_guard<std::mutex> lock(m_Link->lock);
        m_Link->pane = nullptr;
        m_Link->cancel = true;
    }
    m_reloadTimer->stop();
    m_Client.reset();
}

// Construction and binding are separate steps because Bind leads to shared_from_this, which works
// only once a shared pointer owns the pane.
CFileBrowserDialog::Ptr CFileBrowserDialog::Create(QWidget* parent, const Ftp::CConnectionInfo& server, bool connect) {
    Ptr pane = MakePanePointer(new CFileBrowserDialog(parent, server));
    pane->Bind(connect);
    return pane;
}

boost::shared_ptr<CAdminFileBrowserDialog> CAdminFileBrowserDialog::Create(QWidget* parent,
                                                                           const Ftp::CConnectionInfo& server,
                                                                           bool connect) {
    boost::shared_ptr<CAdminFileBrowserDialog> pane = MakePanePointer(new CAdminFileBrowserDialog(parent, server));
    pane->Bind(connect);
    return pane;
}

// The start folder is set before the client is attached, since OnConnected lists m_CurrentPath.
// With connect false the client and its handler are in place but no connection is queued.
void CFileBrowserDialog::Bind(bool connect) {
    EnsureInitialized();
    m_CurrentPath = m_Server.DefaultRemotePath;
    SetClient(connect, Ftp::CClientEx::CreateClient(m_Server));
}

// The id is also stored as the object name, and BuildContextMenu finds the actions it removes by
// that name. The action belongs to the pane and is reused by each menu.
QAction* CFileBrowserDialog::MakeAction(int id, const char16_t* text) {
    auto* a = new QAction(QTr(text), this);
    a->setObjectName(QString::number(id));
    connect(a, &QAction::triggered, this, [this, id] { OnCommand(id); });
    m_actions[id] = a;
    return a;
}

QAction* CFileBrowserDialog::GetAction(int id) const {
    auto it = m_actions.find(id);
    return it == m_actions.end() ? nullptr : it->second;
}

bool CFileBrowserDialog::OnInitDialog() {
    CExtNCW::OnInitDialog();
    plib::Log(plib::kLogTrace, TString(u"Setting up command manager"));
    // The administrator never offers bookmarks, nor does the local pane.
    const TString program = plib::PathUtils::GetFileName(TString::FromUtf8(
        QCoreApplication::applicationFilePath().toStdString()));
    // The test is for "admin" anywhere in the program's file name, without regard to case.
    if (IsLocal() || program.MakeLower().Find(TString(u"admin")) >= 0) m_bookmarks->hide();

    plib::Log(plib::kLogTrace, TString(u"initializing the grid"));
    auto* header = m_grid->horizontalHeader();
    header->setSectionResizeMode(0, QHeaderView::Interactive);
    connect(header, &QHeaderView::sectionResized, this, [this](int column, int, int) {
        // Column 0 is left out because FitNameColumn resizes it itself and would otherwise call
        // itself through this signal.
        if (column != 0) FitNameColumn();
    });
    m_grid->viewport()->installEventFilter(this);
    // Wide enough for the longest texts these columns show.
    const QFontMetrics metrics = m_grid->fontMetrics();
    // Two digits in the day, month, hour and minute give about the longest text a short date and
    // time can take.
    const QDateTime sample(QDate(2000, 12, 28), QTime(23, 59));
    const QString date = QLocale().toString(sample.date(), QLocale::ShortFormat) + QLatin1Char(' ') +
                         QLocale().toString(sample.time(), QLocale::ShortFormat);
    m_grid->setColumnWidth(1, metrics.horizontalAdvance(QStringLiteral("1023.99 bytes")) + 16);
    m_grid->setColumnWidth(2, metrics.horizontalAdvance(QStringLiteral("Compressed Archive")) + 16);
    m_grid->setColumnWidth(3, std::max(metrics.horizontalAdvance(date), metrics.horizontalAdvance(QTr(u"Date modified"))) + 24);
    connect(m_grid, &QWidget::customContextMenuRequested, this, [this](const QPoint& p) { ShowContextMenu(p); });
    connect(m_grid, &QTableWidget::cellDoubleClicked, this, [this](int, int) { OnOpen(); });
    connect(m_grid, &QTableWidget::itemSelectionChanged, this, [this] {
        if (m_OnSelectionChanged) m_OnSelectionChanged();
    });
    auto* delegate = static_cast<CNameDelegate*>(m_grid->itemDelegateForColumn(0));
    // Reads the delegate's answer and resets it at once, because the real work is put off to the
    // next turn of the event loop and another edit might begin before then.
    connect(delegate, &QAbstractItemDelegate::closeEditor, this, [this, delegate](QWidget*, QAbstractItemDelegate::EndEditHint) {
        const int row = m_grid->currentRow();
        const bool accepted = delegate->m_accepted;
        const TString text = T(delegate->m_text);
        delegate->Begin();
        // Handled after the editor is gone: the handler may rebuild the grid.
        QTimer::singleShot(0, this, [this, row, text, accepted] { OnCellEdited(row, text, accepted); });
    });
    m_grid->installEventFilter(this);
    plib::Log(plib::kLogTrace, TString(u"registering drop targets"));
    InitDragDrop();
    m_address->installEventFilter(this);
    m_address->lineEdit()->installEventFilter(this);
    connect(m_address, QOverload<int>::of(&QComboBox::activated), this, [this](int index) {
        // OnGo reads the edit field, so the chosen entry must be there first.
        m_address->setEditText(m_address->itemText(index));
        OnGo();
    });

    // The captions added here are the same translated texts that BrowseTo turns back into folders;
    // change both together.
    if (IsLocal()) {
        plib::Log(plib::kLogTrace, TString(u"adding image lists to current path combobox"));
        m_address->AddStringWithIcon(Tr(u"Desktop"), style()->standardIcon(QStyle::SP_DesktopIcon));
        m_address->AddStringWithIcon(Tr(u"My Documents"), style()->standardIcon(QStyle::SP_DirHomeIcon));
        m_address->AddStringWithIcon(Tr(u"My Computer"), style()->standardIcon(QStyle::SP_ComputerIcon));
        for (const TString& root : plib::FileUtil::GetLogicalDrives())
            m_address->AddStringWithIcon(root, style()->standardIcon(QStyle::SP_DriveHDIcon));
        plib::Log(plib::kLogTrace, TString(u"enabling shell autocomplete"));
        auto* model = new QFileSystemModel(this);
        model->setRootPath(QString());
        model->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot | QDir::Files);
        m_completer = new QCompleter(model, this);
        m_watch = new QFileSystemWatcher(this);
        // A change on disk only sets a flag, and the next timer tick does the reload. A burst of
        // changes within one tick thus costs a single listing.
        connect(m_watch, &QFileSystemWatcher::directoryChanged, this, [this](const QString&) { m_watchSignalled = true; });
    } else {
        // A remote pane has no file system to complete from, so OnListFiles fills this list with
        // the folder shown.
        m_completions = new QStringListModel(this);
        m_completer = new QCompleter(m_completions, this);
        m_completer->setCaseSensitivity(Qt::CaseInsensitive);
    }
    m_address->setCompleter(m_completer);
    m_completer->popup()->installEventFilter(this);
    m_address->setEditText(Q(m_CurrentPath));

    plib::Log(plib::kLogTrace, TString(u"setting up default sorting"));
    m_grid->setSortingEnabled(true);
    m_grid->sortByColumn(0, Qt::AscendingOrder);
    plib::Log(plib::kLogTrace, TString(u"updating bookmarks and history menus"));
    UpdateBookmarksMenu();
    UpdateHistoryButtons();
    return true;
}

// Returning true keeps a handled key from the widget it was meant for; all other events go on to
// the base class.
bool CFileBrowserDialog::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Resize && m_grid && watched == m_grid->viewport()) FitNameColumn();
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (watched == m_grid) {
            switch (key->key()) {
            case Qt::Key_Backspace: OnUp(); return true;
            case Qt::Key_F2: OnRename(); return true;
            case Qt::Key_F5: Reload(); return true;
            case Qt::Key_Delete: OnDelete(); return true;
            default: break;
            }
        }
        // The box holds the focus for its edit field, which it hands the keys
        // itself: Enter is taken on both.
        if ((watched == m_address || watched == m_address->lineEdit()) &&
            (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)) {
            OnGo();
            return true;
        }
        // With the completion list open the key goes to the list, which would
        // only close itself: Enter takes the chosen completion and goes there.
        if (m_completer && watched == m_completer->popup() &&
            (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)) {
            // With nothing highlighted in the list the index is invalid, and the text as typed is
            // used.
            const QModelIndex chosen = m_completer->popup()->currentIndex();
            if (chosen.isValid()) m_address->setEditText(chosen.data(m_completer->completionRole()).toString());
            m_completer->popup()->hide();
            OnGo();
            return true;
        }
    }
    return CExtNCW::eventFilter(watched, event);
}

// ---- client and connection ------------------------------------------------------

plib::CInetAddress CFileBrowserDialog::ServerAddress() const { return plib::SplitHostAndPort(m_Server.Address); }

TString CFileBrowserDialog::AddressText(const plib::CInetAddress& a) const {
    return a.GetHost() + TString(u":") + TString::FromInt(a.GetPort());
}

// Hands the client the fingerprints the user has accepted for this address. It does nothing unless
// the client wraps an FTPS client, and an address without acceptances gets an empty list. It must
// run before Connect is queued, as the connection is judged by these fingerprints.
void CFileBrowserDialog::ApplyPinnedCertificates(const plib::CInetAddress& address) {
    auto ex = std::dynamic_pointer_cast<Ftp::CClientEx>(m_Client);
    auto ftps = ex ? std::dynamic_pointer_cast<Ftp::CFtpsClient>(ex->GetInnerClient()) : nullptr;
    if (!ftps) return;
    std::vector<std::string> pinned;
    plib::CReadLocalLock<CAcceptedCertificateMap> map(AcceptedCertificateErrors());
    auto it = map->find(address);
    if (it != map->end())
        for (const auto& problem : it->second) pinned.push_back(problem.first);
    ftps->SetPinnedFingerprints(pinned);
}

// The client gets a weak pointer, so it does not keep the pane alive. A null client merely leaves
// the pane without one; BrowseTo and other callers test for that.
void CFileBrowserDialog::SetClient(bool connect, const std::shared_ptr<Ftp::IClient>& client) {
    m_Client = client;
    if (!m_Client) return;
    m_Client->SetHandler(boost::weak_ptr<Ftp::IClientHandler>(boost::static_pointer_cast<Ftp::IClientHandler>(
        boost::shared_ptr<CFileBrowserDialog>(shared_from_this()))));
    if (!connect) return;
    const plib::CInetAddress address = ServerAddress();
    ApplyPinnedCertificates(address);
    m_Client->Invoke(plib::MakeInvokable<Ftp::IClient>(&Ftp::IClient::Connect, m_Client.get(), address,
                                                       m_Server.UserName, m_Server.Password));
}

// Handles the whole course of a connection: the progress report, success followed by the first
// listing, and failure. A refused login asks for new credentials and tries again, so the prompt
// returns after each refusal until it is dismissed; other failures go on to the certificate
// question.
void CFileBrowserDialog::OnConnected(Ftp::ErrorCode result, const plib::CInetAddress& address, const TString& user,
                                     const TString& password) {
    if (!IsOnWindowThread()) {
        Post(&CFileBrowserDialog::OnConnected, result, address, user, password);
        return;
    }
    if (result.Code == Ftp::ErrorCode::InProgress) {
        AddStatusMessage(TranslateFormat(TString(u"Connecting to %s"), AddressText(address)));
        return;
    }
    if (result.Code == Ftp::ErrorCode::Complete || result.Code == Ftp::ErrorCode::EndOfFile) {
        if (!IsLocal())
            AddStatusMessage(TranslateFormat(TString(u"Successfully connected to %s"), AddressText(address)));
        // An empty path or "/" counts as no start folder; the server is then asked where it has
        // put the login.
        const bool askFolder = !IsLocal() && (m_CurrentPath.IsEmpty() || m_CurrentPath == TString(u"/"));
        if (!askFolder) {
            // BrowseTo compares m_CurrentPath with itself here and takes the call for a reload.
            // The flag is cleared afterwards because this is the first listing, which should show
            // its rows while they arrive.
            BrowseTo(true, TString(), m_CurrentPath);
            m_IsReload = false;
            return;
        }
        // A description without a start folder opens where the server puts the login.
        std::shared_ptr<Ftp::IClient> client = m_Client;
        std::shared_ptr<CPaneLink> link = m_Link;
        // The task holds its own references to the client and the link, so both outlive a pane
        // that is closed before the worker gets to it.
        PostToClient(*client, [client, link] {
            TString folder;
            client->GetCurrentDirectory(folder);
            // The lock stays held until the call is posted, so the pane's destructor cannot run
            // between the check and the post.
            std::lock_guard<std::mutex> lock(link->lock);
            if (!link->pane) return;
            CFileBrowserDialog* pane = link->pane;
            QMetaObject::invokeMethod(pane, [pane, folder] {
                // An empty answer means that the folder could not be learned, and the path stays
                // as it was.
                if (!folder.IsEmpty()) pane->m_CurrentPath = folder;
                pane->BrowseTo(true, TString(), pane->m_CurrentPath);
                pane->m_IsReload = false;
            }, Qt::QueuedConnection);
        });
        return;
    }
    AddInfoRow(TranslateFormat(TString(u"Could not connect to %s."), AddressText(address)));
    AddInfoRow(result.GetText(true));
    AddStatusMessage(TranslateFormat(TString(u"Error. Could not connect to %s"), AddressText(address)));
    AddStatusMessage(result.GetText(true));
    if (result.Code == Ftp::ErrorCode::AccessDenied) {
        CLoginDialog prompt(m_Server.UserName, m_Server.Password, this);
        if (prompt.exec() != QDialog::Accepted) return;
        m_Server.UserName = prompt.UserName();
        m_Server.Password = prompt.Password();
        if (prompt.Remember()) SaveClientServer(m_Server, m_Server.Name, true);
        m_Client->Invoke(plib::MakeInvokable<Ftp::IClient>(&Ftp::IClient::Connect, m_Client.get(), address,
                                                           m_Server.UserName, m_Server.Password));
        return;
    }
    AskAboutCertificate(address);
}

// Offers to accept a server certificate that did not verify, then connects again. It asks only for
// FTPS, only when the chain is unverified, no accepted fingerprint matched and a fingerprint is
// known. A refusal leaves the pane unconnected.
void CFileBrowserDialog::AskAboutCertificate(const plib::CInetAddress& address) {
    auto ex = std::dynamic_pointer_cast<Ftp::CClientEx>(m_Client);
    auto ftps = ex ? std::dynamic_pointer_cast<Ftp::CFtpsClient>(ex->GetInnerClient()) : nullptr;
    if (!ftps || m_certificateAsked) return;
    const plib::CTlsPeerInfo peer = ftps->GetLastPeerInfo();
    if (peer.chainVerified || peer.pinned || peer.sha256Fingerprint.empty()) return;
    // Set before the question, so a second failure in the same pane does not ask again.
    m_certificateAsked = true;
    CServerCertificate certificate;
    certificate.sha256Fingerprint = peer.sha256Fingerprint;
    certificate.der = peer.certificate;
    certificate.problems.push_back(plib::CurlErrorToWinInetError(CURLE_PEER_FAILED_VERIFICATION, peer.verifyResult));
    if (!AskAboutServerCertificate(address, certificate)) return;
    {
        // The block ends the write lock before ApplyPinnedCertificates takes the read lock on the
        // same map.
        plib::CWriteLocalLock<CAcceptedCertificateMap> map(AcceptedCertificateErrors());
        (*map)[address].insert(CAcceptedCertificateProblem(peer.sha256Fingerprint, 0));
    }
    ApplyPinnedCertificates(address);
    m_Client->Invoke(plib::MakeInvokable<Ftp::IClient>(&Ftp::IClient::Connect, m_Client.get(), address,
                                                       m_Server.UserName, m_Server.Password));
}

// ---- browsing and listings -----------------------------------------------------

bool CFileBrowserDialog::IsTopLevel() const {
    // The empty path stands for the list of drives in a local pane, where nothing can be renamed
    // or created.
    return m_CurrentPath.IsEmpty();
}

// Starts a listing and returns; the path and the rows change when OnListFiles gets the reply.
// Asking for the folder already shown is a reload, which adds no history and keeps the selection.
// selectName, if given, is the entry to select once the listing is complete.
void CFileBrowserDialog::BrowseTo(bool addHistory, const TString& selectName, const TString& pathIn) {
    TString path = pathIn;
    // Turns a caption from the address box into its real folder. "Desktop\notes" loses the 7
    // letters of the caption and the leading separator, and "notes" is appended to the desktop
    // folder after a "/". The caption alone gives that folder with a closing "/".
    auto replacePrefix = [&path](const TString& name, const QString& folder) {
        if (!path.StartsWith(name)) return false;
        path = T(folder) + TString(u"/") + path.Mid(name.GetLength()).TrimLeft(u"/\\");
        return true;
    };
    if (!replacePrefix(Tr(u"Desktop"), QStandardPaths::writableLocation(QStandardPaths::DesktopLocation)) &&
        !replacePrefix(Tr(u"My Documents"), QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)) &&
        path.StartsWith(Tr(u"My Computer")))
        path = TString();
    m_reloadTimer->stop();
    // Has to be decided now, while m_CurrentPath still names the old folder.
    m_IsReload = IsSameFolder(m_CurrentPath, path);
    if (!m_IsReload && addHistory) {
        // What goes into the history is the folder being left, not the one being opened.
        m_History.Advance(m_CurrentPath);
        UpdateHistoryButtons();
    }
    m_ListingDone.SetState(false);
    m_SelectAfterListing = selectName;
    TString folder, item;
    // A path may name an item and not a folder, as "/pub/a.txt" does. Its folder is then listed,
    // and OnListFiles looks for the item afterwards to open or download it.
    if (SplitItemPath(path, folder, item)) {
        m_ItemToFind = item;
        path = folder;
    } else {
        m_ItemToFind = TString();
    }
    if (!m_Client) return;
    m_Client->Invoke(plib::MakeInvokable<Ftp::IClient>(&Ftp::IClient::ListFiles, m_Client.get(), path, Ftp::FileList()));
}

// Passing the current path makes BrowseTo treat the call as a reload, so nothing enters the
// history although addHistory is true.
void CFileBrowserDialog::Reload() { BrowseTo(true, TString(), m_CurrentPath); }

// Takes both the progress reports and the final result of a listing. A progress report may already
// carry entries, which are shown at once unless this is a reload; the final one also settles the
// timer, the selection and a pending item.
void CFileBrowserDialog::OnListFiles(Ftp::ErrorCode result, const TString& folder, const Ftp::FileList& recordsIn) {
    if (!IsOnWindowThread()) {
        Post(&CFileBrowserDialog::OnListFiles, result, folder, recordsIn);
        return;
    }
    Ftp::FileList records = recordsIn;
    // A server's names become paths here; the local disk lists its root "/" as the drive.
    if (!IsLocal()) {
        std::vector<TString> dropped;
        DropUnsafeEntries(records, dropped);
        // Progress reports repeat the entries so far, so dropped names are announced with the
        // final result and not once per report.
        if (result.Code != Ftp::ErrorCode::InProgress)
            for (const TString& name : dropped)
                AddStatusMessage(TranslateFormat(TString(u"Ignored an unusable name in the listing: \"%s\""), name));
    }
    // A progress report with a message: what the client left out of the listing.
    if (result.Code == Ftp::ErrorCode::InProgress && !result.Message.IsEmpty()) AddStatusMessage(result.Message);

    // OnUpdate reads this to see whether a listing is still running.
    m_LastListResult = result;
    const bool inProgress = result.Code == Ftp::ErrorCode::InProgress;
    m_CurrentPath = IsLocal() && folder.IsEmpty() ? TString() : FolderForm(folder, Separator());
    // Changing the index rewrites the edit text, so it comes before setEditText.
    m_address->setCurrentIndex(-1);
    m_address->setEditText(Q(m_CurrentPath));
    m_address->lineEdit()->setCursorPosition(m_address->lineEdit()->text().size());
    AddToolTip(m_address, TranslateFormat(TString(u"Current path: %s"), m_CurrentPath));
    if (m_completions && !inProgress) {
        // The folder itself and its entries as full paths; folders end in "/", so an accepted one
        // can be opened or completed further.
        QStringList list{Q(m_CurrentPath)};
        for (const auto& e : records)
            list << Q(m_CurrentPath + TString(e.cFileName) + (IsFolder(e) ? TString(u"/") : TString()));
        m_completions->setStringList(list);
    }
    // During a reload the old rows stay until the final list is there, so the grid does not empty
    // and refill before the user's eyes.
    if (m_IsReload && inProgress) {
        if (records.empty())
            AddStatusMessage(TranslateFormat(TString(u"%s reloading content"), m_CurrentPath));
        return;
    }
    if (!inProgress) {
        if (result.Code == Ftp::ErrorCode::Complete) {
            if (IsLocal()) {
                StartWatch();
                // One second between looks at the watcher's flag, not between listings:
                // OnReloadTimer lists a local folder only when something has changed.
                m_ReloadTicks = 1000;
            }
            // BrowseTo stopped the timer, and it starts again here only after a complete listing.
            // A folder that could not be read is not retried periodically.
            if (m_ReloadTicks > 0) m_reloadTimer->start(m_ReloadTicks);
            else m_reloadTimer->stop();
            AddStatusMessage(TranslateFormat(TString(u"%s content retrieved"), m_CurrentPath));
        } else {
            AddStatusMessage(TranslateFormat(TString(u"%s could not retrieve content"), m_CurrentPath));
            AddStatusMessage(result.GetText(true));
        }
    } else if (records.empty()) {
        AddStatusMessage(TranslateFormat(TString(u"%s retrieving content"), m_CurrentPath));
    }

    // What the reload keeps: the selected names and the focused one.
    std::vector<TString> selectedNames;
    TString focusedName;
    if (m_IsReload) {
        // Taken before m_DisplayedFiles is replaced, since the rows find their entries through it.
        // Names are kept because row numbers may differ in the new list.
        for (const auto& e : GetSelectedFiles()) selectedNames.push_back(TString(e.cFileName));
        if (const WIN32_FIND_DATAW* f = GetRowEntry(m_grid->currentRow())) focusedName = TString(f->cFileName);
    }
    const bool wasSorting = m_grid->isSortingEnabled();
    m_grid->setUpdatesEnabled(false);
    // With sorting on, each cell set could move its row, and the next cell would land in the wrong
    // one.
    m_grid->setSortingEnabled(false);
    // The number of rows filled by earlier reports. A message in the first row counts as none and
    // forces a full refill below.
    const size_t shown = m_grid->rowCount() > 0 && m_grid->item(0, 0) && m_grid->item(0, 0)->data(kInfoRole).toBool()
                             ? 0
                             : static_cast<size_t>(m_grid->rowCount());
    m_DisplayedFiles = records;
    if (m_IsReload || shown > records.size() || shown != static_cast<size_t>(m_grid->rowCount())) {
        // Rows hold indices into the list: a shorter or new list fills every row again.
        m_grid->setRowCount(0);
        FillGrid(static_cast<int>(records.size()));
        for (size_t i = 0; i < records.size(); ++i) ListFile(static_cast<int>(i), i, false);
    } else {
        m_grid->setRowCount(static_cast<int>(records.size()));
        // Only the new tail is added: with 100 rows shown and 250 records, indices 100 to 249 are
        // appended. Earlier rows may have been sorted meanwhile, but their stored indices still
        // hold as long as the earlier entries keep their places in the list.
        for (size_t i = shown; i < records.size(); ++i) ListFile(static_cast<int>(i), i, false);
    }
    if (!inProgress) m_ListingDone.SetState(true);
    m_grid->setSortingEnabled(wasSorting);
    if (m_IsReload) {
        m_grid->clearSelection();
        for (int row = 0; row < m_grid->rowCount(); ++row) {
            const WIN32_FIND_DATAW* e = GetRowEntry(row);
            if (!e) continue;
            const TString name(e->cFileName);
            if (std::find(selectedNames.begin(), selectedNames.end(), name) != selectedNames.end())
                m_grid->selectionModel()->select(m_grid->model()->index(row, 0),
                                                 QItemSelectionModel::Select | QItemSelectionModel::Rows);
            // NoUpdate moves the focus without disturbing the selection just restored.
            if (!focusedName.IsEmpty() && name == focusedName)
                m_grid->setCurrentCell(row, 0, QItemSelectionModel::NoUpdate);
        }
    }
    // A partial listing of 200 entries or more stays unpainted until the final report; smaller
    // ones are shown as they grow.
    if (!inProgress || records.size() < 200) m_grid->setUpdatesEnabled(true);
    const bool done = result.Code == Ftp::ErrorCode::Complete || result.Code == Ftp::ErrorCode::EndOfFile;
    if (done && !m_SelectAfterListing.IsEmpty()) {
        for (int row = 0; row < m_grid->rowCount(); ++row) {
            const WIN32_FIND_DATAW* e = GetRowEntry(row);
            if (e && TString(e->cFileName).EqualsNoCase(m_SelectAfterListing)) {
                m_grid->clearSelection();
                m_grid->setCurrentCell(row, 0);
                m_grid->selectRow(row);
                break;
            }
        }
        // Cleared after one use, found or not, so that a later reload does not jump back to the
        // entry.
        m_SelectAfterListing = TString();
    }
    if (done && !m_ItemToFind.IsEmpty()) {
        // Copied and cleared before acting on it, because opening a folder below calls BrowseTo,
        // which sets the member anew.
        const TString item = m_ItemToFind;
        m_ItemToFind = TString();
        const WIN32_FIND_DATAW* found = nullptr;
        for (const auto& e : m_DisplayedFiles)
            if (TString(e.cFileName).EqualsNoCase(item)) {
                found = &e;
                break;
            }
        if (!found) {
            plib::ShowBalloonMessage(m_address, TranslateFormat(TString(u"'%s' was not found in\r\n%s"), item, m_CurrentPath),
                                     TString(), plib::MB_ICONINFORMATION);
        } else if (IsFolder(*found)) {
            BrowseTo(true, TString(), m_CurrentPath + TString(found->cFileName) + TString(u"/"));
        } else if (IsLocal()) {
            plib::ShellOpen(m_CurrentPath + TString(found->cFileName));
        } else if (m_DownloadCallback) {
            Ftp::FileList one{*found};
            // The download takes full paths in the records; if the folder cannot be put before the
            // name, nothing is started.
            if (PrefixEntryNames(m_CurrentPath, one)) StartDownload(one);
        }
    }
    if (!inProgress && result.Code != Ftp::ErrorCode::Complete && result.Code != Ftp::ErrorCode::EndOfFile) {
        // The reason goes into the grid as well as into the status list, below whatever entries
        // did arrive.
        AddInfoRow(Tr(u"Could not retrieve directory content."));
        AddInfoRow(result.GetText(true));
    }
    if (!m_grid->updatesEnabled() && !inProgress) m_grid->setUpdatesEnabled(true);
    if (!inProgress) FitNameColumn();
}

void CFileBrowserDialog::FitNameColumn() {
    // The room the other columns leave, and never less than the names need,
    // up to two thirds of the grid (the grid then scrolls sideways, from
    // its left edge, where the names are).
    constexpr int kNarrowestBound = 150;
    const int viewport = m_grid->viewport()->width();
    const int widest = std::max(kNarrowestBound, viewport * 2 / 3);
    int others = 0;
    for (int column = 1; column < m_grid->columnCount(); ++column)
        if (!m_grid->isColumnHidden(column)) others += m_grid->columnWidth(column);
    // What the view itself needs for the names in sight and the title.
    const int before = m_grid->columnWidth(0);
    // Resizing to the contents is used as a measurement only; the old width is put back so that
    // the comparison below sees the real one.
    m_grid->resizeColumnToContents(0);
    int needed = m_grid->columnWidth(0);
    if (needed != before) m_grid->setColumnWidth(0, before);
    needed = std::min(needed, widest);
    // With a viewport of 900, other columns of 400 and names needing 700, the need is capped at
    // 600. The room left is 500, so the column becomes 600 and the grid scrolls by 100. Names
    // needing 300 would get the full 500.
    const int width = std::max(viewport - others, needed);
    if (m_grid->columnWidth(0) == width) return;
    m_grid->setColumnWidth(0, width);
    m_grid->horizontalScrollBar()->setValue(0);
}

void CFileBrowserDialog::FillGrid(int rows) { m_grid->setRowCount(rows); }

// Moves the watch to the folder now shown. The flag is cleared because a signal from the folder
// left behind must not reload this one; the list of drives has no path to watch.
void CFileBrowserDialog::StartWatch() {
    if (!m_watch) return;
    if (!m_watch->directories().isEmpty()) m_watch->removePaths(m_watch->directories());
    m_watchSignalled = false;
    if (!m_CurrentPath.IsEmpty()) m_watch->addPath(Q(m_CurrentPath));
}

// Fills one grid row from m_DisplayedFiles[index]. A negative row means the last one, which
// OnUpdate uses after appending. With sizeOnly just the size cell is replaced. Callers switch
// sorting off first, or the row would move between two cells.
void CFileBrowserDialog::ListFile(int row, size_t index, bool sizeOnly) {
    if (index >= m_DisplayedFiles.size()) {
        LogAssertion("CFileBrowserDialog::ListFile", "FileIndexInVector < m_DisplayedFiles.size()");
        return;
    }
    if (row < 0) row = m_grid->rowCount() - 1;
    if (row < 0 || row >= m_grid->rowCount()) {
        LogAssertion("CFileBrowserDialog::ListFile", "(int)FileIndexInList < UI.FileList.RowCountGet()");
        return;
    }
    const WIN32_FIND_DATAW& e = m_DisplayedFiles[index];
    const bool folder = IsFolder(e);
    auto cell = [this, row, index](int column, const QString& text) {
        // The grid takes ownership of the item and deletes the one it replaces.
        auto* item = new CEntryItem(this, text);
        item->setData(kIndexRole, static_cast<qulonglong>(index));
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | (column == 0 ? Qt::ItemIsEditable : Qt::NoItemFlags));
        m_grid->setItem(row, column, item);
        return item;
    };
    const QString size = folder ? QString() : Q(plib::FormatByteSize(Ftp::FindDataSize(e)));
    QTableWidgetItem* sizeCell = cell(1, size);
    sizeCell->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    if (sizeOnly) return;
    const uint64_t ticks = plib::FileTimeToUInt64(e.ftLastWriteTime);
    QString date;
    // A zero time means that none is known, and the cell stays empty.
    if (ticks != 0) {
        // The time as the record holds it, written in the user's form.
        const QDateTime when = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(Ftp::FileTimeToUnix(e.ftLastWriteTime)),
                                                            Qt::UTC);
        date = QLocale().toString(when.date(), QLocale::ShortFormat) + QLatin1Char(' ') +
               QLocale().toString(when.time(), QLocale::ShortFormat);
    }
    cell(3, date);
    const TString name(e.cFileName);
    cell(2, Q(Ftp::GetShellTypeName(name, folder)));
    QTableWidgetItem* nameCell = cell(0, Q(name));
    // Icons are kept by extension, and "/" stands for all folders, so a listing of a thousand text
    // files makes a single icon.
    const TString ext = folder ? TString(u"/") : plib::PathUtils::GetExtension(name).MakeLower();
    auto it = m_icons.find(ext.ToU16());
    if (it == m_icons.end()) {
        Ftp::PngBytes png;
        Ftp::MakeShellIconPng(png, folder ? TString(u"/") + name + TString(u"/") : name, true);
        QPixmap pixmap;
        pixmap.loadFromData(png.data(), static_cast<uint>(png.size()), "PNG");
        it = m_icons.emplace(ext.ToU16(), QIcon(pixmap)).first;
    }
    nameCell->setIcon(it->second);
}

// Appends a message such as an error to the grid. The row can be neither selected nor edited, and
// it has no index, so readers of the grid test kInfoRole before they look for an entry.
void CFileBrowserDialog::AddInfoRow(const TString& text) {
    const bool sorting = m_grid->isSortingEnabled();
    m_grid->setSortingEnabled(false);
    const int row = m_grid->rowCount();
    m_grid->insertRow(row);
    auto* item = new QTableWidgetItem(Q(text));
    item->setData(kInfoRole, true);
    item->setFlags(Qt::ItemIsEnabled);
    item->setForeground(palette().color(QPalette::Disabled, QPalette::Text));
    m_grid->setItem(row, 0, item);
    m_grid->setSortingEnabled(sorting && false);
    m_grid->setSortingEnabled(sorting);
}

// Shows a new or changed item without listing the folder again. The record must carry the full
// path in cFileName; it is ignored when it belongs to another folder. The method does not change
// threads, so it has to be called on the window's.
void CFileBrowserDialog::OnUpdate(const WIN32_FIND_DATAW& entryIn) {
    // The running listing will replace the rows and brings the item itself.
    if (m_LastListResult.Code == Ftp::ErrorCode::InProgress) return;
    WIN32_FIND_DATAW entry = entryIn;
    const TString full(entry.cFileName);
    TString folder, name;
    SplitItemPath(full, folder, name);
    if (!IsSameFolder(folder, m_CurrentPath)) return;
    // From here on the record holds the bare name, as the entries in m_DisplayedFiles do.
    SetName(entry, name, 259);
    const bool sorting = m_grid->isSortingEnabled();
    m_grid->setSortingEnabled(false);
    for (int row = 0; row < m_grid->rowCount(); ++row) {
        QTableWidgetItem* cell = m_grid->item(row, 0);
        if (cell && cell->data(kInfoRole).toBool()) continue;
        const WIN32_FIND_DATAW* e = GetRowEntry(row);
        if (!e) {
            LogAssertion("CFileBrowserDialog::OnUpdate", "CellData");
            continue;
        }
        if (TString(e->cFileName) == name) {
            const size_t index = cell->data(kIndexRole).toULongLong();
            // The entry keeps its index, so the row's other cells still refer to it.
            m_DisplayedFiles[index] = entry;
            ListFile(row, index, true);
            m_grid->setSortingEnabled(sorting);
            return;
        }
    }
    m_DisplayedFiles.push_back(entry);
    m_grid->insertRow(m_grid->rowCount());
    ListFile(-1, m_DisplayedFiles.size() - 1, false);
    m_grid->setSortingEnabled(sorting);
}

// Finds the entry behind a cell through its stored index. The pointer leads into m_DisplayedFiles
// and is good only until that list grows or is replaced. A message row yields the shared
// m_InfoEntry and not null.
const WIN32_FIND_DATAW* CFileBrowserDialog::GetCellData(const QTableWidgetItem* cell) const {
    if (!cell) return nullptr;
    if (cell->data(kInfoRole).toBool()) return &m_InfoEntry;
    const QVariant v = cell->data(kIndexRole);
    if (!v.isValid() || v.toULongLong() >= m_DisplayedFiles.size()) {
        LogAssertion("CFileBrowserDialog::GetCellData", "ArrIdx && *ArrIdx >= 0 && *ArrIdx < m_DisplayedFiles.size()");
        return nullptr;
    }
    return &m_DisplayedFiles[v.toULongLong()];
}

// Unlike GetCellData this gives null for message rows, so callers that loop over the rows meet
// only real entries. A negative row means the last one, as in ListFile.
const WIN32_FIND_DATAW* CFileBrowserDialog::GetRowEntry(int row) const {
    if (row < 0) row = m_grid->rowCount() - 1;
    if (row < 0 || row >= m_grid->rowCount()) return nullptr;
    const QTableWidgetItem* cell = m_grid->item(row, 0);
    if (!cell || cell->data(kInfoRole).toBool()) return nullptr;
    return GetCellData(cell);
}

// A local pane answers with itself, a remote one with the first local pane the host knows. Without
// one it returns itself, so the result is not null but may be remote.
CFileBrowserDialog::Ptr CFileBrowserDialog::GetLocalBrowser() {
    Ptr self = shared_from_this();
    if (IsLocal()) return self;
    if (!GetConnectedBrowsersCallback) {
        LogAssertion("CFileBrowserDialog::GetLocalBrowser", "GetConnectedBrowsersCallback");
        return self;
    }
    for (const Ptr& pane : GetConnectedBrowsersCallback())
        if (pane && pane->IsLocal()) return pane;
    return self;
}

Ftp::FileList CFileBrowserDialog::GetSelectedFiles() const {
    std::vector<int> rows;
    for (const QModelIndex& index : m_grid->selectionModel()->selectedRows()) rows.push_back(index.row());
    // Qt reports selected rows in no fixed order; sorting gives the order seen in the grid.
    std::sort(rows.begin(), rows.end());
    Ftp::FileList out;
    for (int row : rows)
        if (const WIN32_FIND_DATAW* e = GetRowEntry(row)) out.push_back(*e);
    return out;
}

Ftp::FileList CFileBrowserDialog::GetSelectedFilesWithPaths() const {
    Ftp::FileList list = GetSelectedFiles();
    PrefixEntryNames(m_CurrentPath, list);
    return list;
}

// Builds plain strings and is therefore not bound by the fixed length of cFileName. Folders end in
// "/".
std::vector<TString> CFileBrowserDialog::GetSelectedPaths() const {
    std::vector<TString> out;
    for (const auto& e : GetSelectedFiles())
        out.push_back(m_CurrentPath + TString(e.cFileName) + (IsFolder(e) ? TString(u"/") : TString()));
    return out;
}

// May be called from any thread; off the window's thread it posts itself there.
void CFileBrowserDialog::AddStatusMessage(const TString& text) {
    if (!IsOnWindowThread()) {
        Post(&CFileBrowserDialog::AddStatusMessage, text);
        return;
    }
    // The locale's time of day, without the zone.
    QString format = QLocale().timeFormat(QLocale::LongFormat);
    // "t" is the format's mark for the time zone: "HH:mm:ss t" becomes "HH:mm:ss" once trimmed.
    format.remove(QLatin1Char('t'));
    const QString line = QLocale().toString(QTime::currentTime(), format.trimmed()) + QStringLiteral(": ") + Q(text);
    m_status->addItem(line);
    m_status->setCurrentIndex(m_status->count() - 1);
}

// ---- history and bookmarks ---------------------------------------------------------

void CFileBrowserDialog::PopulateHistoryMenu(QToolButton* button, std::vector<TString>& list, int baseId) {
    // Builds a new menu on each call but reuses the actions by id. The actions belong to the pane,
    // so they outlive the menus that show them.
    auto* menu = new QMenu(button);
    for (const auto& [id, text] : CBrowseHistory::MenuEntries(list, baseId)) {
        QAction* a = GetAction(id);
        if (!a) {
            a = new QAction(this);
            a->setObjectName(QString::number(id));
            const int commandId = id;
            // Connected only when the action is made; connecting on each rebuild would run the
            // command several times per click.
            connect(a, &QAction::triggered, this, [this, commandId] { OnCommand(commandId); });
            m_actions[id] = a;
        }
        a->setText(Q(text));
        menu->addAction(a);
    }
    // Deleted later, because the old menu may be the one whose click is being handled right now.
    if (QMenu* old = button->menu()) old->deleteLater();
    button->setMenu(menu);
    button->setEnabled(!list.empty());
}

void CFileBrowserDialog::UpdateHistoryButtons() {
    PopulateHistoryMenu(m_back, m_History.Back, kBackBase);
    PopulateHistoryMenu(m_forward, m_History.Forward, kForwardBase);
    // The end of each list is the nearest step, the one a plain click on the button takes.
    if (!m_History.Back.empty())
        AddToolTip(m_back, TranslateFormat(TString(u"Back to %s"), m_History.Back.back()));
    if (!m_History.Forward.empty())
        AddToolTip(m_forward, TranslateFormat(TString(u"Forward to %s"), m_History.Forward.back()));
}

// Move has already shifted the folders between the two lists, so BrowseTo is told not to record
// the step again.
void CFileBrowserDialog::OnHistory(int id) {
    TString target;
    const bool moved = m_History.Move(id, m_CurrentPath, target);
    UpdateHistoryButtons();
    if (moved) BrowseTo(false, TString(), target);
}

void CFileBrowserDialog::UpdateBookmarksMenu() {
    if (IsLocal()) return;
    // FindClientServer fills m_Server anew, so the password in use is set aside first.
    const TString password = m_Server.Password;
    const bool registered = FindClientServer(m_Server.Name, m_Server);
    // The list keeps a password only when the user asked; the one given stays.
    if (m_Server.Password.IsEmpty()) m_Server.Password = password;
    // The address box offers the bookmarked folders.
    m_address->clear();
    m_addressImages.clear();
    std::vector<TString> names;
    for (const auto& b : m_Server.Bookmark) {
        names.push_back(b.Name);
        m_address->AddBookmarkString(b.RemotePath);
    }
    names.push_back(registered ? Tr(u"Add new bookmark...") : Tr(u"Register this server..."));
    // The entry for adding comes first after the reversal, followed by the bookmarks from last to
    // first. OnBookmarkNavigate undoes exactly this order.
    std::reverse(names.begin(), names.end());
    PopulateHistoryMenu(m_bookmarks, names, kBookmarkBase);
    // Clearing the box also emptied its edit field, so the path is written back.
    m_address->setEditText(Q(m_CurrentPath));
}

void CFileBrowserDialog::OnBookmarkNavigate(int id) {
    const size_t n = m_Server.Bookmark.size();
    // With three bookmarks kBookmarkBase gives 3, the entry for adding; kBookmarkBase + 1 gives 2,
    // the last bookmark, and kBookmarkBase + 3 gives 0, the first. An id beyond that wraps round
    // to a huge unsigned number, which the test for index > n catches.
    const size_t index = n - static_cast<size_t>(id - kBookmarkBase);
    if (index == n) {
        if (m_BookmarkRequestCallback) m_BookmarkRequestCallback(m_Server, m_CurrentPath);
        return;
    }
    if (index > n) {
        LogAssertion("CFileBrowserDialog::OnBookmarkNavigate", "BookmarkIdx < m_Server.BookmarkFolders.size()");
        return;
    }
    const Ftp::CConnectionBookmark mark = m_Server.Bookmark[index];
    ShowLocalFolder(mark.LocalPath);
    BrowseTo(true, TString(), mark.RemotePath);
}

void CFileBrowserDialog::ShowLocalFolder(const TString& path) {
    Ptr local = GetLocalBrowser();
    if (!local || !local->m_Client) return;
    Ftp::FileList list;
    // Called directly instead of being queued, and the list filled here is dropped; a pane shows
    // folders through its own OnListFiles.
    local->m_Client->ListFiles(path, list);
}

// ---- commands -------------------------------------------------------------------

bool CFileBrowserDialog::OnCommand(int id) {
    // Ranges are tested before the single commands. A menu id is passed on whole, since its
    // distance from the base says which entry was chosen.
    if (id == kBack || id == kForward || (id >= kBackBase && id <= kBackBase + kRangeSize) ||
        (id >= kForwardBase && id <= kForwardBase + kRangeSize)) {
        OnHistory(id);
        return true;
    }
    // Before the bookmarks, whose range ends on the first upload id.
    if (id >= kUploadBase && id < kUploadBase + kRangeSize) {
        OnConextMenuUpload(id);
        return true;
    }
    if (id >= kBookmarkBase && id <= kBookmarkBase + kRangeSize) {
        OnBookmarkNavigate(id);
        return true;
    }
    if (id >= kReloadDisable && id <= kReloadLast) {
        OnReloadInterval(id);
        return true;
    }
    switch (id) {
    case kUp: OnUp(); return true;
    case kGo: OnGo(); return true;
    case kOpen: OnOpen(); return true;
    case kRename: OnRename(); return true;
    case kDelete: OnDelete(); return true;
    case kDownload: StartDownload(GetSelectedFilesWithPaths()); return true;
    case kCopyUrl: OnCopyUrl(); return true;
    case kCustomCommand: OnCustomCommand(); return true;
    case kNewFolder: OnNewFolder(); return true;
    case kProperties: OnProperties(); return true;
    case kCopy: OnEditCopy(false); return true;
    case kCut: OnEditCopy(true); return true;
    case kPaste: OnEditPaste(); return true;
    default: return false;
    }
}

void CFileBrowserDialog::OnUp() {
    // Above the local root "/" is "My Computer", the list of drives.
    BrowseTo(true, TString(), IsLocal() && m_CurrentPath == TString(u"/") ? TString() : UpTarget(m_CurrentPath));
}

// Whatever stands in the edit field goes to BrowseTo, be it a folder, one of the special captions
// or the path of a file.
void CFileBrowserDialog::OnGo() { BrowseTo(true, TString(), T(m_address->currentText())); }

// The focused row decides what happens: a folder is entered and a local file is opened by the
// system. A remote file downloads the whole selection, provided the host has set a download
// callback.
void CFileBrowserDialog::OnOpen() {
    const WIN32_FIND_DATAW* e = GetRowEntry(m_grid->currentRow());
    if (!e || e->cFileName[0] == 0) return;
    if (IsFolder(*e)) {
        BrowseTo(true, TString(), m_CurrentPath + TString(e->cFileName) + TString(u"/"));
    } else if (IsLocal()) {
        plib::ShellOpen(m_CurrentPath + TString(e->cFileName));
    } else if (m_DownloadCallback) {
        StartDownload(GetSelectedFilesWithPaths());
    }
}

// Only opens the editor; the renaming itself happens in OnCellEdited once the editor has closed.
void CFileBrowserDialog::OnRename() {
    if (m_CurrentPath.IsEmpty() || IsTopLevel()) return;
    const int row = m_grid->currentRow();
    if (!GetRowEntry(row)) return;
    static_cast<CNameDelegate*>(m_grid->itemDelegateForColumn(0))->Begin();
    m_grid->editItem(m_grid->item(row, 0));
}

// Nothing is created yet. A placeholder row is added through OnUpdate and its name opened for
// editing; OnCellEdited creates the folder on acceptance or removes the row by a reload.
void CFileBrowserDialog::OnNewFolder() {
    if (IsTopLevel()) return;
    WIN32_FIND_DATAW placeholder{};
    placeholder.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_TEMPORARY;
    // OnUpdate expects a full path and cuts it back to the name.
    SetName(placeholder, m_CurrentPath + TString(u"New Folder"), 259);
    OnUpdate(placeholder);
    for (int row = 0; row < m_grid->rowCount(); ++row) {
        const WIN32_FIND_DATAW* e = GetRowEntry(row);
        if (!e) continue;
        // Searched by its mark, because sorting may have put the row anywhere.
        if (e->dwFileAttributes & FILE_ATTRIBUTE_TEMPORARY) {
            m_LastEditError = TString();
            m_grid->clearSelection();
            m_grid->setCurrentCell(row, 0);
            m_grid->selectRow(row);
            m_grid->scrollToItem(m_grid->item(row, 0));
            static_cast<CNameDelegate*>(m_grid->itemDelegateForColumn(0))->Begin();
            m_grid->editItem(m_grid->item(row, 0));
            return;
        }
    }
    // Reached when OnUpdate added no row, for instance while a listing is running.
    LogAssertion("CFileBrowserDialog::OnNewFolder", "Data");
}

// Runs a call on the client's worker and waits for its result. It needs a client and must be
// called on the window's thread, not from the worker, which would wait for itself. User input is
// held back, but timers and posted calls still run, so the grid may have changed on return.
Ftp::ErrorCode CFileBrowserDialog::CallOnClient(const std::function<Ftp::ErrorCode()>& call) {
    // The window keeps painting while the client's worker runs the call.
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto result = std::make_shared<Ftp::ErrorCode>();
    QEventLoop loop;
    QPointer<QEventLoop> guard(&loop);
    QGuiApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
    PostToClient(*m_Client, [call, done, result] {
        *result = call();
        // Set after the result is stored, so a waiter that sees it true reads a finished result.
        done->store(true);
    });
    while (!done->load()) loop.processEvents(QEventLoop::ExcludeUserInputEvents | QEventLoop::WaitForMoreEvents, 20);
    QGuiApplication::restoreOverrideCursor();
    return *result;
}

// Ends both kinds of edit. For a placeholder it creates the folder, for other rows it renames the
// item. On success the entry and its cell are changed in place without a new listing.
void CFileBrowserDialog::OnCellEdited(int row, const TString& text, bool accepted) {
    const WIN32_FIND_DATAW* found = GetRowEntry(row);
    if (!found) {
        LogAssertion("CFileBrowserDialog::OnCellEdited", "Data");
        return;
    }
    // Copied, since the entry it comes from may be gone after the wait for the client.
    const TString oldName(found->cFileName);
    const bool placeholder = (found->dwFileAttributes & FILE_ATTRIBUTE_TEMPORARY) != 0;
    std::shared_ptr<Ftp::IClient> client = m_Client;
    // The wait for the server delivers events, a reload among them, which
    // replaces the rows and the entries: no row, index or entry is kept
    // across it; the item is found again by its name.
    auto rowNamed = [this](const TString& name, bool temporary) {
        for (int r = 0; r < m_grid->rowCount(); ++r) {
            const WIN32_FIND_DATAW* e = GetRowEntry(r);
            if (e && TString(e->cFileName) == name && ((e->dwFileAttributes & FILE_ATTRIBUTE_TEMPORARY) != 0) == temporary)
                return r;
        }
        return -1;
    };
    auto entryOf = [this](int r) -> WIN32_FIND_DATAW* {
        const QTableWidgetItem* cell = r >= 0 ? m_grid->item(r, 0) : nullptr;
        if (!cell) return nullptr;
        const size_t index = cell->data(kIndexRole).toULongLong();
        return index < m_DisplayedFiles.size() ? &m_DisplayedFiles[index] : nullptr;
    };
    if (placeholder) {
        if (accepted && client) {
            const TString path = m_CurrentPath + text;
            // An empty name, or one that differs from its bare form as "a/b" does, gets an error
            // here without a call to the client.
            const Ftp::ErrorCode r = BareName(text) == text && !text.IsEmpty()
                                         ? CallOnClient([client, path] { return client->CreateDirectory(path); })
                                         : Ftp::ErrorCode(Tr(u"Invalid name"), Ftp::ErrorCode::Error);
            if (r.IsSuccess()) {
                // The mark must match as well as the name, or a real folder called the same could
                // be taken for the placeholder.
                const int now = rowNamed(oldName, true);
                if (WIN32_FIND_DATAW* e = entryOf(now)) {
                    // Dropping the mark turns the placeholder into an ordinary folder entry.
                    e->dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
                    SetName(*e, text, 260 - 1);
                    m_grid->item(now, 0)->setText(Q(text));
                }
                return;
            }
            m_LastEditError = TranslateFormat(TString(u"Error. Could not create directory %s : %s"), text,
                                                            r.GetText(true));
            AddStatusMessage(m_LastEditError);
        }
        // After a cancelled or failed edit the placeholder exists only in the grid; the fresh
        // listing removes it.
        Reload();
        if (!m_LastEditError.IsEmpty()) {
            // OnNewFolder emptied this text, so a cancelled edit shows no box. It is cleared
            // before the box opens, because events run while the box is up.
            const TString message = m_LastEditError;
            m_LastEditError = TString();
            plib::TaskMessageBox(message, plib::MB_OK | plib::MB_ICONERROR);
        }
        return;
    }
    // An unchanged name needs no call and falls through to the end, as a cancelled edit does.
    if (accepted && text != oldName && client) {
        const TString from = m_CurrentPath + oldName, to = m_CurrentPath + text;
        // A name is one path segment; a separator would move the item elsewhere.
        const Ftp::ErrorCode r = BareName(text) == text && !text.IsEmpty()
                                     ? CallOnClient([client, from, to] { return client->RenameFile(from, to); })
                                     : Ftp::ErrorCode(Tr(u"Invalid name"), Ftp::ErrorCode::Error);
        if (r.IsSuccess()) {
            const int now = rowNamed(oldName, false);
            if (WIN32_FIND_DATAW* e = entryOf(now)) {
                // The entry is changed too and not just the cell, since later commands take the
                // name from the entry.
                SetName(*e, text, 259);
                m_grid->item(now, 0)->setText(Q(text));
            }
            return;
        }
        AddStatusMessage(TranslateFormat(TString(u"Error. Could not rename %s : %s"), oldName, r.GetText(true)));
    }
    // The editor left the typed text in the cell: the name is put back.
    const int now = rowNamed(oldName, false);
    if (now >= 0) m_grid->item(now, 0)->setText(Q(oldName));
}

void CFileBrowserDialog::OnDelete() {
    // As the menu: nothing is deleted from the list of drives.
    if (IsLocal() && m_CurrentPath.GetLength() <= 1) return;
    const Ftp::FileList selection = GetSelectedFiles();
    if (selection.empty()) return;
    TString question;
    if (selection.size() > 1)
        question = TranslateFormat(TString(u"Delete %d items?"), static_cast<int>(selection.size()));
    else if (IsFolder(selection.front()))
        question = TranslateFormat(TString(u"Delete directory %s and all its content?"),
                                                 TString(selection.front().cFileName));
    else
        question = TranslateFormat(TString(u"Delete file %s?"), TString(selection.front().cFileName));
    // The second button, No, is the default, so a stray Enter deletes nothing.
    if (plib::TaskMessageBox(question, plib::MB_YESNO | plib::MB_ICONWARNING | plib::MB_DEFBUTTON2) != plib::IDYES)
        return;
    StartDelete(selection);
}

// Runs the deletion on a thread of its own behind a modal progress window and returns only when
// that thread has ended. The fields are filled before Start, because the thread may read them at
// once.
void CFileBrowserDialog::StartDelete(const Ftp::FileList& selection) {
    if (selection.empty() || !m_Client) return;
    // One deletion at a time on the pane's client.
    for (const auto& thread : m_WorkerThreads) thread->Wait(~0u);
    m_WorkerThreads.clear();
    std::shared_ptr<CProgressDialog> progress = CProgressDialog::Create(nullptr, false);
    auto thread = std::make_shared<CDeleteFilesThread>();
    auto ex = std::dynamic_pointer_cast<Ftp::CClientEx>(m_Client);
    thread->Client = m_Client;
    thread->ProgressDialog = progress;
    thread->Directory = m_CurrentPath;
    thread->FilesToDelete = selection;
    // Makes the deletion check for symbolic links, which only works on paths of this machine.
    thread->LocalDisk = IsLocal() || (ex && ex->IsLocal());
    // Kept in the list so that IsDeleting sees it and the reload timer holds off.
    m_WorkerThreads.push_back(thread);
    thread->Start();
    progress->exec();
    // A cancelled deletion ends after the call it is in: until then the
    // thread still uses the pane's client, and the pane takes no command
    // that would use it too (the window keeps painting).
    if (!thread->Wait(0)) {
        QGuiApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
        QEventLoop loop;
        while (!thread->Wait(0)) loop.processEvents(QEventLoop::ExcludeUserInputEvents | QEventLoop::WaitForMoreEvents, 20);
        QGuiApplication::restoreOverrideCursor();
    }
}

// A wait of zero returns at once and just tells whether the thread has ended.
bool CFileBrowserDialog::IsDeleting() const {
    for (const auto& thread : m_WorkerThreads)
        if (!thread->Wait(0)) return true;
    return false;
}

void CFileBrowserDialog::OnCopyUrl() {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard) return;
    clipboard->setText(Q(BuildCopyUrlText(m_Server, m_CurrentPath, GetSelectedFilesWithPaths())));
}

void CFileBrowserDialog::OnCustomCommand() {
    if (!m_Client) return;
    // While this dialog lives it receives the client's reports in place of the pane; its release
    // at the end of the method makes the pane the handler again.
    boost::shared_ptr<CCustomFtpCommandDialog> dialog = CCustomFtpCommandDialog::Create(m_Client, this);
    dialog->exec();
}

void CFileBrowserDialog::OnProperties() {
    if (!IsLocal()) return;
    const std::vector<TString> paths = GetSelectedPaths();
    if (paths.empty()) return;
    CFilePropertiesDialog dialog(paths, this);
    dialog.exec();
}

// Zero or less means no periodic reload. The value is kept, so OnListFiles restarts the timer with
// it after each complete listing.
void CFileBrowserDialog::OnReloadInterval(int id) {
    m_ReloadTicks = GetTicksForReloadCmdId(id);
    if (QAction* a = GetAction(id)) a->setChecked(true);
    if (m_ReloadTicks > 0) m_reloadTimer->start(m_ReloadTicks);
    else m_reloadTimer->stop();
}

void CFileBrowserDialog::OnReloadTimer() {
    // A deletion uses the pane's client; the reload waits for it.
    if (IsDeleting()) return;
    // A remote pane lists again at each tick, a local one only when the watcher has seen a change
    // since the last look.
    if (IsLocal()) {
        if (!m_watch || !m_watchSignalled) return;
        m_watchSignalled = false;
    }
    Reload();
}

// ---- context menu ------------------------------------------------------------------

std::unique_ptr<QMenu> CFileBrowserDialog::BuildContextMenu() {
    // A message in the first row means that the listing failed, so there is nothing to offer a
    // menu for.
    if (m_grid->rowCount() > 0 && m_grid->item(0, 0) && m_grid->item(0, 0)->data(kInfoRole).toBool()) return nullptr;
    const Ftp::FileList selection = GetSelectedFiles();
    auto menu = std::make_unique<QMenu>(this);
    // The actions are shared by successive menus, so the bold font and the disabled state left by
    // the previous one are reset here.
    auto add = [this, &menu](int id) {
        QAction* a = GetAction(id);
        QFont font = a->font();
        font.setBold(false);
        a->setFont(font);
        a->setEnabled(true);
        menu->addAction(a);
    };
    QMenu* upload = nullptr;
    add(kOpen);
    if (IsLocal()) {
        upload = menu->addMenu(QTr(u"Upload"));
    } else {
        add(kDownload);
    }
    add(kRename);
    add(kDelete);
    menu->addSeparator();
    add(kNewFolder);
    add(kCopyUrl);
    if (!IsLocal()) add(kCustomCommand);
    add(kCut);
    add(kCopy);
    add(kPaste);
    if (IsLocal()) {
        add(kProperties);
    } else {
        QMenu* reload = menu->addMenu(QTr(u"Reload every"));
        for (int id = kReloadDisable; id <= kReloadLast; ++id) {
            reload->addAction(GetAction(id));
            // The tick follows m_ReloadTicks and not the last click.
            GetAction(id)->setChecked(GetTicksForReloadCmdId(id) == m_ReloadTicks ||
                                      (id == kReloadDisable && m_ReloadTicks <= 0));
        }
    }
    // Takes an action out of this menu without deleting it, and does nothing if the id is not
    // there. The loop runs over a copy of the list, so removing inside it is allowed.
    auto remove = [&menu](int id) {
        for (QAction* a : menu->actions())
            if (a->objectName() == QString::number(id)) {
                menu->removeAction(a);
                return;
            }
    };
    auto bold = [this](int id) {
        QAction* a = GetAction(id);
        QFont font = a->font();
        font.setBold(true);
        a->setFont(font);
    };
    if (!selection.empty()) {
        if (IsLocal()) {
            if (GetConnectedBrowsersCallback && m_UploadCallback) {
                // Numbers the remote panes in the order the host lists them, skipping local ones.
                // These actions belong to the submenu and go with it, unlike those in m_actions.
                int id = kUploadBase;
                for (const Ptr& pane : GetConnectedBrowsersCallback()) {
                    if (!pane || pane->IsLocal()) continue;
                    QAction* a = upload->addAction(
                        Q(TranslateFormat(TString(u"%s, into %s"), pane->m_Server.Name, pane->m_CurrentPath)));
                    a->setObjectName(QString::number(id));
                    connect(a, &QAction::triggered, this, [this, id] { OnCommand(id); });
                    ++id;
                }
                if (!upload->actions().isEmpty()) upload->addSeparator();
            }
            upload->addAction(GetAction(kConnectNew));
            bold(kOpen);
        } else {
            if (selection.size() == 1) {
                bold(kOpen);
                bold(kDownload);
            } else {
                remove(kOpen);
            }
            // For one folder Open stays bold and Download loses its bold; for one file Open is
            // removed and Download stays bold. With several items Open is gone already.
            for (const auto& e : selection) {
                if (IsFolder(e)) {
                    QAction* a = GetAction(kDownload);
                    QFont font = a->font();
                    font.setBold(false);
                    a->setFont(font);
                } else {
                    remove(kOpen);
                }
            }
        }
    } else {
        // With nothing selected all that precedes "New folder" goes, including the separator. The
        // loop ends there because that action was added above.
        while (!menu->actions().isEmpty() && menu->actions().front()->objectName() != QString::number(kNewFolder))
            menu->removeAction(menu->actions().front());
        remove(kProperties);
    }
    const TString type = m_Server.Type;
    // Raw commands exist only on the FTP kinds of server, plain or over TLS.
    if (IsLocal() || (type != TString(Ftp::CClientEx::kPlainFtp) && type != TString(Ftp::CClientEx::kExplicitFtps) &&
                      type != TString(Ftp::CClientEx::kImplicitFtps)))
        remove(kCustomCommand);
    // One character or none means the root "/" or the list of drives, where these commands are not
    // offered.
    if (IsLocal() && m_CurrentPath.GetLength() <= 1)
        for (int id : {kCopyUrl, kNewFolder, kRename, kDelete, kCut}) remove(id);
    if (!m_DownloadCallback)
        for (int id : {kDownload, kCopyUrl, kCut, kCopy}) remove(id);
    // Transfers come from the host; without them the pane offers no upload.
    if (upload && !m_UploadCallback) menu->removeAction(upload->menuAction());
    // Enabled or not is settled last and on the shared actions themselves, whether or not they are
    // still in this menu.
    if (QAction* paste = GetAction(kPaste)) paste->setEnabled(CanPaste());
    if (QAction* cut = GetAction(kCut)) cut->setEnabled(!selection.empty());
    if (QAction* copy = GetAction(kCopy)) copy->setEnabled(!selection.empty());
    if (selection.empty()) {
        GetAction(kRename)->setEnabled(false);
        GetAction(kDelete)->setEnabled(false);
    }
    // Separators alone are not worth a menu, and the caller then shows none.
    bool any = false;
    for (QAction* a : menu->actions()) any = any || !a->isSeparator();
    if (!any) return nullptr;
    return menu;
}

void CFileBrowserDialog::ShowContextMenu(const QPoint& position) {
    std::unique_ptr<QMenu> menu = BuildContextMenu();
    if (!menu) return;
    // The position comes in the viewport's coordinates. exec returns once the menu is closed, so
    // the menu lives as long as it is shown.
    menu->exec(m_grid->viewport()->mapToGlobal(position));
}
