#pragma once
// The "Status" node of a server: who is connected, each connection with its
// protocol, address, folder or transfer and the transfer's progress, and the
// server's log as it is written. Fed by the server's status stream; messages
// are applied in batches on a 500 ms timer of the window thread.
#include <cstdint>
#include <map>
#include <memory>
#include <thread>

#include <QObject>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>

#include "admin/pages/ResourcePage.h"
#include "admin/pages/StatusMonitorClient.h"
#include "admin/shell/OptionsPage.h"

class CServerStatusPage : public IOptionsPage {
public:
    enum { kDialogId = 168, kTabWnd = 1072, kGrid = 1076, kLogView = 1040, kClearButton = 1079 };
    enum Column { kUserTimeColumn, kProtocolColumn, kConnectionTypeColumn, kPathColumn, kClientAddressColumn };
    static constexpr int kTickMs = 500;
    static constexpr int kLogLinesKept = 1000;
    static constexpr int kLogLinesSlack = 300;
    static constexpr int kProgressRange = 1000;
    // The data role of a connection row's progress position (0 to 1000).
    static constexpr int kProgressRole = Qt::UserRole + 1;

    explicit CServerStatusPage(CServerEntry server);
    ~CServerStatusPage() override;

    plib::TString GetName() override;
    void CreatePageWindow() override;
    void Reload() override {}
    bool Save() override { return true; }
    bool IsModified() override { return false; }
    int GetImage() override { return 160; }
    bool HideCommitButtons() override { return true; }

    // The entries for a row of the grid (none: empty space).
    CMenuEntryList GetMenuEntries(QTreeWidgetItem* item);
    // Applies messages as the timer does (the tests feed them directly).
    void Apply(const std::vector<CStatusMessage>& messages);
    // The end of the stream, on the window thread: the grid is emptied.
    void OnDisconnected();
    // Terminates one connection (its row goes at once) or all of a user's.
    void TerminateConnection(const CStatusMessage& message);
    void TerminateUserConnections(const plib::TString& userName);

    QTreeWidget* GetGrid() const { return m_grid; }
    QPlainTextEdit* GetLogView() const { return m_log; }
    CStatusMonitorClient* GetClient() const { return m_client.get(); }
    // The text of a message's Timestamp as the grid shows it.
    static QString FormatTimestamp(const CStatusMessage& message);
    // The folder "Open folder" opens for a message.
    static plib::TString FolderOf(const CStatusMessage& message);

private:
    struct CConnection {
        CStatusMessage Message;  // the first, with the latest String and PercentDone
        CStatusMessage Latest;   // what the row's cells carry
        QTreeWidgetItem* Row = nullptr;
        bool ClosedByAdministrator = false;
    };
    struct CUser {
        QTreeWidgetItem* Row = nullptr;
        std::map<uint64_t, CConnection> Connections;
    };

    void OnTick();
    void ApplyLogEntry(const CStatusMessage& message);
    void ApplyConnectionMessage(const CStatusMessage& message);
    void SetConnectionCells(QTreeWidgetItem* row, const CStatusMessage& message);
    void MarkClosed(const CStatusMessage& message);
    void ShowMenu(const QPoint& point);
    void OpenFolder(const CStatusMessage& message);
    static void OpenWithDesktop(const plib::TString& folder);

    CServerEntry m_Server;
    std::shared_ptr<CStatusMonitorClient> m_client;
    // False once the page is gone: calls posted by the loop thread then do nothing.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    QPointer<QTabWidget> m_tabs;
    QPointer<QTreeWidget> m_grid;
    QPointer<QPlainTextEdit> m_log;
    QPointer<QPushButton> m_clear;
    QPointer<QTimer> m_timer;
    std::map<plib::TString, CUser> m_users;
};
