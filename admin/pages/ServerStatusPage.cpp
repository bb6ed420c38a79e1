/*
 * Shows a server's live connections as a tree of users and their transfers, and its log in a
 * second view. A CStatusMonitorClient collects messages, a timer on the window thread takes them
 * in batches, and Apply sends each one either to the log or to the tree. m_users mirrors the tree:
 * its entries hold pointers to the rows, so rows and entries have to be removed together. The
 * context menu finds a connection again through the user name and id stored in its row, and can
 * open its folder or ask the server to close it. A connection closed this way stays in m_users
 * without a row until the server reports the close.
 */
#include "admin/pages/ServerStatusPage.h"

#include <QApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLocale>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTabWidget>
#include <QTextBlock>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>

#include "admin/shell/OptionsFrame.h"
#include "admin/shell/kit/Localization.h"
#include "admin/shell/kit/ProfUISDlg.h"
#include "admin/shell/kit/TaskDialog.h"
#include "platform/sys/ShellIcon.h"

using plib::TString;

namespace {

TString Tr(const char16_t* text) { return Localization::TranslateText(TString(text)); }
QString QTr(const char16_t* text) { return ToQString(Tr(text)); }

// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr uint64_t kEpochDifference = 116444736000000000ull;

// The row images, with a plain stand-in where the image set has none.
QIcon RowIcon(int image, QStyle::StandardPixmap standIn) {
    QIcon icon = COptionsFrm::ResolveImage(image);
    if (icon.isNull() && qApp) icon = qApp->style()->standardIcon(standIn);
    return icon;
}
QIcon DownloadIcon() { return RowIcon(159, QStyle::SP_ArrowDown); }
QIcon UploadIcon() { return RowIcon(161, QStyle::SP_ArrowUp); }
QIcon ControlIcon() { return RowIcon(145, QStyle::SP_ComputerIcon); }
QIcon UserIcon() { return RowIcon(144, QStyle::SP_DirHomeIcon); }
QIcon FolderIcon() { return RowIcon(160, QStyle::SP_DirIcon); }

// The type icon of a path, by its name alone.
QIcon PathIcon(const TString& path) {
    // Goes by way of PNG bytes; if there are none or they do not load, an empty icon is returned
    // and the cell shows just its text.
    Ftp::PngBytes png;
    Ftp::MakeShellIconPng(png, path, true);
    QPixmap pixmap;
    if (png.empty() || !pixmap.loadFromData(png.data(), static_cast<uint>(png.size()), "PNG")) return QIcon();
    return QIcon(pixmap);
}

// The "Connection Type" cell: its image, then a bar with the text over it.
class CProgressCellDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // A cell without kProgressRole, such as one in a user's row, is drawn the ordinary way. For a
    // connection the item is first drawn with text and icon removed, so selection and hover
    // colours remain, and icon and bar are then painted on top.
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const QVariant position = index.data(CServerStatusPage::kProgressRole);
        if (!position.isValid()) {
            QStyledItemDelegate::paint(painter, option, index);
            return;
        }
        QStyleOptionViewItem background = option;
        initStyleOption(&background, index);
        background.text.clear();
        background.icon = QIcon();
        QStyle* style = option.widget ? option.widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &background, painter, option.widget);
        QRect rect = option.rect.adjusted(1, 1, -1, -1);
        const QIcon icon = qvariant_cast<QIcon>(index.data(Qt::DecorationRole));
        if (!icon.isNull()) {
            // The icon is at most 16 pixels and centred vertically: in a rectangle 20 high it is
            // drawn 2 pixels down, and the bar starts 16 + 3 = 19 pixels further right.
            const int side = std::min(16, rect.height());
            icon.paint(painter, QRect(rect.left(), rect.top() + (rect.height() - side) / 2, side, side));
            rect.setLeft(rect.left() + side + 3);
        }
        QStyleOptionProgressBar bar;
        bar.rect = rect;
        bar.minimum = 0;
        bar.maximum = CServerStatusPage::kProgressRange;
        bar.progress = position.toInt();
        bar.text = index.data(Qt::DisplayRole).toString();
        bar.textVisible = true;
        bar.textAlignment = Qt::AlignCenter;
        bar.state = option.state | QStyle::State_Horizontal;
        style->drawControl(QStyle::CE_ProgressBar, &bar, painter, option.widget);
    }
};

}  // namespace

CServerStatusPage::CServerStatusPage(CServerEntry server) : m_Server(std::move(server)) {}

// The order matters: the shared flag goes false first, so a disconnect report already queued for
// the window thread finds it and does not touch the page. Then the timer and the callback are
// taken off, and the client is released last.
CServerStatusPage::~CServerStatusPage() {
    *m_alive = false;
    if (m_timer) m_timer->stop();
    if (m_client) m_client->SetDisconnected(nullptr);
    // The loop may be in a connect that takes long to fail: it is stopped
    // on a thread of its own, so the window never waits for it.
    if (m_client) {
        // The client is moved into the thread, so this page's reference is the thread's to release
        // and the destructor returns at once.
        std::thread([client = std::move(m_client)]() mutable { client.reset(); }).detach();
    }
}

TString CServerStatusPage::GetName() { return Tr(u"Status"); }

// Builds the window and then starts the client. The grid, log and button exist and the member
// pointers are set before the timer can deliver the first batch.
void CServerStatusPage::CreatePageWindow() {
    auto* form = new ProfuisDialogNs::CExtNCW<ProfuisDialogNs::NoFrame>(kDialogId, nullptr);
    auto* layout = new QVBoxLayout(form);
    auto* tabs = new QTabWidget(form);
    plib::SetControlId(tabs, kTabWnd);
    // The tabs only switch the view below them.
    tabs->addTab(new QWidget(tabs), QTr(u"Active connections"));
    tabs->addTab(new QWidget(tabs), QTr(u"Server log"));
    // The tab pages are empty widgets, so the tab control is cut to the height of its bar and the
    // real views get the room.
    tabs->setMaximumHeight(tabs->tabBar()->sizeHint().height());
    layout->addWidget(tabs);

    auto* grid = new QTreeWidget(form);
    plib::SetControlId(grid, kGrid);
    grid->setColumnCount(5);
    grid->setHeaderLabels({QTr(u"Username / Time"), QTr(u"Protocol"), QTr(u"Connection Type"), QTr(u"Path"),
                           QTr(u"Client Address")});
    for (int column = 0; column < 5; ++column) grid->setColumnWidth(column, 50);
    // Arrival order until the user sorts; later rows are not sorted in.
    grid->header()->setSectionsClickable(true);
    grid->header()->setSortIndicatorShown(true);
    // Sorting happens once per click. Switching on permanent sorting instead would move rows about
    // while messages arrive.
    QObject::connect(grid->header(), &QHeaderView::sectionClicked, grid, [grid](int column) {
        grid->sortItems(column, grid->header()->sortIndicatorOrder());
    });
    grid->setItemDelegateForColumn(kConnectionTypeColumn, new CProgressCellDelegate(grid));
    grid->setContextMenuPolicy(Qt::CustomContextMenu);
    grid->setSelectionMode(QAbstractItemView::ExtendedSelection);
    QObject::connect(grid, &QWidget::customContextMenuRequested, grid, [this](const QPoint& point) { ShowMenu(point); });
    layout->addWidget(grid, 1);

    auto* log = new QPlainTextEdit(form);
    plib::SetControlId(log, kLogView);
    log->setReadOnly(true);
    log->setUndoRedoEnabled(false);
    log->setLineWrapMode(QPlainTextEdit::NoWrap);
    // Hidden by hand, as is the button below: the first tab is already current, so
    // setCurrentIndex(0) emits no change that would do it.
    log->hide();
    layout->addWidget(log, 1);

    auto* row = new QHBoxLayout();
    row->addStretch();
    auto* clear = new QPushButton(QTr(u"Clear"), form);
    plib::SetControlId(clear, kClearButton);
    clear->hide();
    row->addWidget(clear);
    layout->addLayout(row);
    QObject::connect(clear, &QPushButton::clicked, log, [log] { log->clear(); });

    QObject::connect(tabs, &QTabWidget::currentChanged, form, [grid, log, clear](int index) {
        const bool showLog = index == 1;
        grid->setVisible(!showLog);
        log->setVisible(showLog);
        clear->setVisible(showLog);
    });
    tabs->setCurrentIndex(0);

    m_tabs = tabs;
    m_grid = grid;
    m_log = log;
    m_clear = clear;
    SetPageWindow(form);

    m_client = std::make_shared<CStatusMonitorClient>(GetServerAddress(m_Server));
    std::shared_ptr<bool> alive = m_alive;
    // Set before Start so that an early disconnect is not missed. The client may call this from a
    // thread of its own, so the work is queued to the window thread, where the flag is checked
    // just before the page is used; the flag is shared and outlives the page.
    m_client->SetDisconnected([this, alive] {
        QMetaObject::invokeMethod(qApp, [this, alive] {
            if (*alive) OnDisconnected();
        }, Qt::QueuedConnection);
    });
    m_client->Start();

    // The timer belongs to the form and goes away with it.
    auto* timer = new QTimer(form);
    timer->setInterval(kTickMs);
    QObject::connect(timer, &QTimer::timeout, form, [this] { OnTick(); });
    timer->start();
    m_timer = timer;
}

void CServerStatusPage::OnTick() {
    if (!m_client) return;
    std::vector<CStatusMessage> messages = m_client->TakePending();
    if (!messages.empty()) Apply(messages);
}

// Painting is held back while a batch is applied, so many messages cost one redraw. Both switches
// have to be set back at the end, or the views would stay frozen.
void CServerStatusPage::Apply(const std::vector<CStatusMessage>& messages) {
    if (!m_grid || !m_log) return;
    m_grid->setUpdatesEnabled(false);
    m_log->setUpdatesEnabled(false);
    for (const CStatusMessage& message : messages) {
        if (message.Type == CStatusMessage::GetLogEntryType()) ApplyLogEntry(message);
        else ApplyConnectionMessage(message);
    }
    // Columns grow to fit their contents but do not shrink: a column of 120 pixels whose contents
    // now need 80 goes back to 120. This keeps the grid from jumping as rows come and go.
    for (int column = 0; column < m_grid->columnCount(); ++column) {
        const int before = m_grid->columnWidth(column);
        m_grid->resizeColumnToContents(column);
        if (m_grid->columnWidth(column) < before) m_grid->setColumnWidth(column, before);
    }
    m_log->setUpdatesEnabled(true);
    m_grid->setUpdatesEnabled(true);
}

// Old lines are cut before the new one is added, and the text goes in through cursors of its own,
// so the user's selection is not used for either step.
void CServerStatusPage::ApplyLogEntry(const CStatusMessage& message) {
    QTextDocument* document = m_log->document();
    const int lines = document->blockCount();
    // The slack makes cuts rare: with K lines kept and S lines of slack, nothing happens up to K +
    // S lines, and at K + S + 1 the oldest S + 1 go at once, leaving K.
    if (lines - kLogLinesKept > kLogLinesSlack) {
        QTextCursor cut(document);
        cut.movePosition(QTextCursor::Start);
        cut.setPosition(document->findBlockByNumber(lines - kLogLinesKept).position(), QTextCursor::KeepAnchor);
        cut.removeSelectedText();
    }
    QTextCursor end(document);
    end.movePosition(QTextCursor::End);
    QTextCharFormat format;
    // The format is set in full in both branches, so a normal line does not take over bold or red
    // from an error line before it.
    if (message.String.Find(u"ERROR") >= 0) {
        format.setFontWeight(QFont::Bold);
        format.setForeground(QColor(127, 0, 0));
    } else {
        format.setFontWeight(QFont::Normal);
        format.setForeground(m_log->palette().color(QPalette::Text));
    }
    // Log lines come from clients: plain text, never markup. The server's
    // lines bring their own line end; the view adds one.
    QString line = ToQString(message.String);
    while (line.endsWith(QLatin1Char('\n')) || line.endsWith(QLatin1Char('\r'))) line.chop(1);
    end.insertText(line + QStringLiteral("\n"), format);
    // Scrolls the view to the newest line.
    m_log->moveCursor(QTextCursor::End);
}

// Joins the two halves of a count of 100 ns steps since 1601 and shows it as local time in the
// user's short format. A value out of range gives a fixed text instead.
QString CServerStatusPage::FormatTimestamp(const CStatusMessage& message) {
    const uint64_t fileTime = (static_cast<uint64_t>(message.TimestampHigh) << 32) | message.TimestampLow;
    if (fileTime < kEpochDifference) return QStringLiteral("Invalid DateTime");
    // 10,000 steps make one millisecond: a count 10,000,000 above the epoch difference gives 1000
    // ms, one second past 1970 in UTC. The test above keeps this unsigned subtraction from
    // wrapping round.
    const uint64_t ms = (fileTime - kEpochDifference) / 10000;
    if (ms > static_cast<uint64_t>(253402300799000ll)) return QStringLiteral("Invalid DateTime");  // past 9999
    const QDateTime time = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(ms), Qt::LocalTime);
    if (!time.isValid()) return QStringLiteral("Invalid DateTime");
    return QLocale().toString(time, QLocale::ShortFormat);
}

// Handles both the close of a connection and every other connection message. A close removes the
// connection and, with the last one, the user; anything else creates what is missing and updates
// the cells. A close for an unknown user or connection is ignored, so it does not leave an empty
// user row behind.
void CServerStatusPage::ApplyConnectionMessage(const CStatusMessage& message) {
    const bool isClose = message.Type == CStatusMessage::GetConnectionCloseType();
    auto userIt = m_users.find(message.UserName);
    if (isClose && userIt == m_users.end()) return;  // a close of a user never seen
    if (userIt == m_users.end()) userIt = m_users.emplace(message.UserName, CUser()).first;
    CUser& user = userIt->second;
    // The row is made on a user's first message; it is the parent of the connection rows and shows
    // the name where they show the time.
    if (!user.Row && !isClose) {
        user.Row = new QTreeWidgetItem(m_grid);
        user.Row->setText(kUserTimeColumn, ToQString(message.UserName));
        user.Row->setIcon(kUserTimeColumn, UserIcon());
        user.Row->setExpanded(true);
    }
    if (isClose) {
        auto it = user.Connections.find(message.ConnectionId);
        if (it == user.Connections.end()) return;
        // The pointer may be null, for a connection the administrator closed; deleting null does
        // nothing. Deleting a row also takes it out of the tree.
        delete it->second.Row;
        user.Connections.erase(it);
        if (user.Connections.empty()) {
            // The user's row goes before its entry, because the entry holds the pointer to it.
            delete user.Row;
            m_users.erase(userIt);
        }
        return;
    }
    auto it = user.Connections.find(message.ConnectionId);
    if (it == user.Connections.end()) {
        // The first message is kept in Message; later ones refresh just its text and percentage.
        // Latest, by contrast, is replaced as a whole with each message shown.
        it = user.Connections.emplace(message.ConnectionId, CConnection()).first;
        it->second.Message = message;
    }
    CConnection& connection = it->second;
    connection.Message.String = message.String;
    connection.Message.PercentDone = message.PercentDone;
    // Messages still under way after the administrator's close must not bring the row back. The
    // flag goes when the close message erases the entry.
    if (connection.ClosedByAdministrator) return;
    if (!connection.Row) {
        connection.Row = new QTreeWidgetItem(user.Row);
        // GetMenuEntries reads the user name and the id back from these two roles. The visible
        // text will not do, since the first column of a connection shows a time.
        connection.Row->setData(kUserTimeColumn, Qt::UserRole, ToQString(message.UserName));
        connection.Row->setData(kPathColumn, Qt::UserRole, QVariant::fromValue<qulonglong>(message.ConnectionId));
        // Chosen once, when the row is made; a later message with another path changes the text
        // but not this icon.
        connection.Row->setIcon(kPathColumn, message.Type == CStatusMessage::GetBrowseDirectoryType()
                                                 ? FolderIcon()
                                                 : PathIcon(message.String));
        // Gives the cell a valid position from the start, which is what makes the delegate draw a
        // bar even if no usable percentage follows.
        connection.Row->setData(kConnectionTypeColumn, kProgressRole, 0);
    }
    SetConnectionCells(connection.Row, message);
    connection.Latest = message;
}

// Fills the cells from one message. A type other than browse, download or upload leaves the
// connection type's text and icon as they were.
void CServerStatusPage::SetConnectionCells(QTreeWidgetItem* row, const CStatusMessage& message) {
    row->setText(kPathColumn, ToQString(message.String));
    row->setText(kClientAddressColumn, ToQString(message.ClientAddr));
    row->setText(kProtocolColumn, ToQString(message.ServerType));
    row->setText(kUserTimeColumn, FormatTimestamp(message));
    // The bar counts tenths of a percent, cut to a whole number: 45.5 becomes 455. A percentage
    // above 100 is not shown, and the bar keeps its last position.
    if (message.PercentDone <= 100.0)
        row->setData(kConnectionTypeColumn, kProgressRole, static_cast<int>(message.PercentDone * 10.0));
    if (message.Type == CStatusMessage::GetBrowseDirectoryType()) {
        row->setText(kConnectionTypeColumn, QTr(u"Control Connection"));
        row->setIcon(kConnectionTypeColumn, ControlIcon());
    } else if (message.Type == CStatusMessage::GetDownloadStartType()) {
        row->setText(kConnectionTypeColumn, QTr(u"Download"));
        row->setIcon(kConnectionTypeColumn, DownloadIcon());
    } else if (message.Type == CStatusMessage::GetUploadStartType()) {
        row->setText(kConnectionTypeColumn, QTr(u"Upload"));
        row->setIcon(kConnectionTypeColumn, UploadIcon());
    }
}

// Entries and rows are dropped together, because clearing the grid deletes the rows the entries
// point to. The log is kept.
void CServerStatusPage::OnDisconnected() {
    m_users.clear();
    if (m_grid) m_grid->clear();
}

// For a browsing connection the text is the folder itself. For a transfer it is the part up to and
// including the last separator, so "/pub/file.txt" gives "/pub/". Without a separator the result
// is empty.
TString CServerStatusPage::FolderOf(const CStatusMessage& message) {
    if (message.Type == CStatusMessage::GetBrowseDirectoryType()) return message.String;
    std::u16string path = message.String.ToU16();
    // Dropping the last character makes a path that ends in a separator give its parent:
    // "/pub/docs/" gives "/pub/".
    if (!path.empty()) path.pop_back();
    const size_t cut = path.find_last_of(u"\\/");
    return cut == std::u16string::npos ? TString() : TString(path.substr(0, cut + 1));
}

// The desktop's opener (xdg-open) shows the folder; when there is none, or
// it ends with an error (no file manager set up), the user is told so.
void CServerStatusPage::OpenWithDesktop(const TString& folder) {
    auto failed = [folder](const TString& why) {
        plib::CTaskDialog dialog;
        dialog.SetMainIcon(plib::TD_ERROR_ICON)
            .SetMainInstruction(TranslateFormat(TString(u"The folder '%s' could not be opened."), folder))
            .SetContent(why)
            .SetCommonButtons(plib::MB_OK);
        dialog.DoModal();
    };
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty()) {
        failed(Tr(u"No program that opens folders (xdg-open) was found on this computer."));
        return;
    }
    // Owned by the application rather than the page, so the opener's result is still handled when
    // the page has been closed. For the same reason the handlers capture no page pointer. Each of
    // them frees the process with deleteLater, as it is the sender of the signal being handled.
    auto* process = new QProcess(qApp);
    process->setProgram(opener);
    process->setArguments({ToQString(folder)});
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    QObject::connect(process, &QProcess::finished, process, [process, failed](int code, QProcess::ExitStatus status) {
        process->deleteLater();
        if (status == QProcess::NormalExit && code == 0) return;
        failed(TranslateFormat(TString(u"xdg-open ended with exit code %d: no program is set up to show folders, or it "
                                       u"failed."),
                               code));
    });
    QObject::connect(process, &QProcess::errorOccurred, process, [process, failed](QProcess::ProcessError error) {
        // Qt sends no finished signal for a program that did not start, so that case is dealt with
        // here. A crash does send one and is left to the handler above, which avoids telling the
        // user twice.
        if (error != QProcess::FailedToStart) return;
        process->deleteLater();
        failed(Tr(u"The program that opens folders (xdg-open) could not be started."));
    });
    process->start();
}

// The folder is looked up on the computer this program runs on. An empty name, as FolderOf gives
// for a path without a separator, ends in the message box too.
void CServerStatusPage::OpenFolder(const CStatusMessage& message) {
    const TString folder = FolderOf(message);
    const QString path = ToQString(folder);
    if (!path.isEmpty() && QFileInfo(path).isDir()) {
        OpenWithDesktop(folder);
        return;
    }
    plib::TaskMessageBox(TranslateFormat(TString(u"Directory '%s' does not exist"), folder),
                         plib::MB_OK | plib::MB_ICONERROR);
}

// A row with a parent is a connection, one without is a user. No item, or a connection that has
// since left m_users, gives an empty list, and ShowMenu then opens nothing.
CMenuEntryList CServerStatusPage::GetMenuEntries(QTreeWidgetItem* item) {
    if (!item) return {};
    if (item->parent()) {
        const TString userName = FromQString(item->data(kUserTimeColumn, Qt::UserRole).toString());
        const uint64_t id = item->data(kPathColumn, Qt::UserRole).toULongLong();
        auto user = m_users.find(userName);
        if (user == m_users.end()) return {};
        auto connection = user->second.Connections.find(id);
        if (connection == user->second.Connections.end()) return {};
        // Copied, and captured by value below: messages go on arriving while the menu is open and
        // may remove the entry before the user picks something.
        const CStatusMessage message = connection->second.Latest;
        const TString& type = message.Type;
        if (type != CStatusMessage::GetBrowseDirectoryType() && type != CStatusMessage::GetDownloadStartType() &&
            type != CStatusMessage::GetUploadStartType())
            return {};
        return {CMenuEntry(Tr(u"Open folder"), Tr(u"Opens the folder containing the item being transferred"),
                           [this, message] { OpenFolder(message); }),
                CMenuEntry(Tr(u"Terminate connection"), Tr(u"Terminates selected connection"),
                           [this, message] { TerminateConnection(message); })};
    }
    // The first column of a user's row holds the name itself, and its rows carry no name in the
    // user role.
    const TString userName = FromQString(item->text(kUserTimeColumn));
    return {CMenuEntry(Tr(u"Terminate user's connections"), Tr(u"Terminates all connections for selected user"),
                       [this, userName] { TerminateUserConnections(userName); })};
}

// The point is relative to the grid's viewport, both for finding the item and for placing the
// menu. exec runs its own event loop, so the timer keeps applying messages meanwhile; for that
// reason the item is not used after the entries are made.
void CServerStatusPage::ShowMenu(const QPoint& point) {
    if (!m_grid) return;
    const CMenuEntryList entries = GetMenuEntries(m_grid->itemAt(point));
    if (entries.empty()) return;
    QMenu menu(m_grid);
    for (const CMenuEntry& entry : entries) {
        QAction* action = menu.addAction(ToQString(entry.Text));
        action->setStatusTip(ToQString(entry.Hint));
        action->setToolTip(ToQString(entry.Hint));
        auto handler = entry.Handler;
        QObject::connect(action, &QAction::triggered, &menu, [handler] { handler(); });
    }
    menu.exec(m_grid->viewport()->mapToGlobal(point));
}

// The row is removed when the request could be sent; if sending fails the connection stays visible
// as it was.
void CServerStatusPage::TerminateConnection(const CStatusMessage& message) {
    if (!m_client || !m_client->SendCloseConnection(message)) return;
    MarkClosed(message);
    if (m_grid) m_grid->repaint();
}

// The messages are gathered first, so the requests go out without walking the map that MarkClosed
// writes to.
void CServerStatusPage::TerminateUserConnections(const TString& userName) {
    auto user = m_users.find(userName);
    if (user == m_users.end()) return;
    std::vector<CStatusMessage> messages;
    for (const auto& entry : user->second.Connections) {
        const CConnection& connection = entry.second;
        // Latest is empty for an entry that has not been shown in a row; the stored Message then
        // identifies the connection.
        messages.push_back(connection.Latest.Type.IsEmpty() ? connection.Message : connection.Latest);
    }
    for (const CStatusMessage& message : messages) TerminateConnection(message);
}

// Takes the row away but keeps the entry, because ApplyConnectionMessage needs its flag to hold
// back late messages. The pointer is set to null so that the close message does not delete the row
// a second time.
void CServerStatusPage::MarkClosed(const CStatusMessage& message) {
    CUser& user = m_users[message.UserName];
    CConnection& connection = user.Connections[message.ConnectionId];
    if (connection.Message.Type.IsEmpty()) connection.Message = message;
    delete connection.Row;
    connection.Row = nullptr;
    connection.ClosedByAdministrator = true;
}
