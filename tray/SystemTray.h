#pragma once
// The program's one icon in the notification area: picture, tooltip,
// balloons, the popup menu on a right click and the default command on a
// double click. The icon record is kept here; a shell object shows it.
#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>
#include <QTimer>

#include <functional>
#include <memory>

#include "tray/TrayIds.h"

namespace tray {

// What the notification area is told about the icon.
struct CNotifyIconData {
    uint32_t uID = 0;
    uint32_t uFlags = 0;   // the NIF_* parts a change carries
    int iconId = 0;        // picture (IDR_MAINFRAME, IDI_*)
    QString szTip;         // at most 127 characters
    QString szInfo;        // balloon text, at most 256
    QString szInfoTitle;   // balloon title, at most 64
    uint32_t uTimeout = 0;
    uint32_t dwInfoFlags = 0;  // NIIF_*
};

enum class NotifyMessage { Add, Modify, Delete };

// How the user reached the icon.
enum class IconEvent { RightButtonUp, LeftButtonDoubleClick, Other };

// The notification area. The Qt one below; tests use one that records.
class ITrayShell {
public:
    virtual ~ITrayShell() = default;
    // False when there is no notification area: the icon cannot be added.
    virtual bool Notify(NotifyMessage message, const CNotifyIconData& data) = 0;
    virtual bool BalloonsAvailable() const = 0;
    // The popup menu opened on a right click (owned by the caller).
    virtual void SetMenu(QMenu* menu) = 0;
    // Called on the window thread for every mouse event on the icon.
    std::function<void(IconEvent)> onIconEvent;
};

// QSystemTrayIcon as the notification area.
class CQtTrayShell : public QObject, public ITrayShell {
    Q_OBJECT
public:
    CQtTrayShell();
    bool Notify(NotifyMessage message, const CNotifyIconData& data) override;
    bool BalloonsAvailable() const override;
    void SetMenu(QMenu* menu) override;
    QSystemTrayIcon& GetIcon() { return m_icon; }

private:
    void CloseBalloon();

    QSystemTrayIcon m_icon;
    // Qt's own balloon (no desktop notification service) stays up while the
    // pointer rests on it when its time is up: it is closed here at the time.
    QTimer m_balloonTimer;
};

// The pictures of the program (drawn, no image files).
QIcon LoadTrayIcon(int id);
// Texts keep their "\r\n"; what shows them wants plain line ends.
QString ToDisplayText(const QString& text);

class CSystemTray {
public:
    static constexpr int kMaxInfoLength = 256;
    static constexpr int kMaxInfoTitleLength = 64;
    static int s_maxTipLength;

    // No shell: the Qt one.
    explicit CSystemTray(std::unique_ptr<ITrayShell> shell = nullptr);
    virtual ~CSystemTray();
    CSystemTray(const CSystemTray&) = delete;
    CSystemTray& operator=(const CSystemTray&) = delete;

    // Adds the icon with the given picture and the tip "Wexa FTP Server";
    // true when it was added. The menu's commands go to commandTarget,
    // queued to the thread of context.
    bool Create(int iconId, QObject* context, std::function<void(uint32_t)> commandTarget);
    bool SetIconFromResource(int iconId);
    void SetTipText(const QString& text);
    // kind: NIIF_INFO, NIIF_WARNING, NIIF_ERROR. A null title gives none.
    bool ShowBalloonTip(const QString& title, const QString& text, uint32_t kind);
    bool SetDefaultCommand(uint32_t id, bool byPosition);
    // Called before the popup menu opens, with the menu.
    void SetMenuUpdateHandler(std::function<void(QMenu&)> handler) { m_menuUpdate = std::move(handler); }

    // The icon's mouse events; returns 1 when handled.
    int OnNotify(IconEvent event);

    const CNotifyIconData& GetNotifyData() const { return m_notifyData; }
    bool IsIconHidden() const { return m_bIconHidden; }
    bool IsIconRemoved() const { return m_bIconRemoved; }
    bool BalloonsAvailable() const { return m_bBalloonsAvailable; }
    QMenu* GetMenu() const { return m_menu.get(); }
    ITrayShell& GetShell() const { return *m_shell; }

protected:
    // Last change of the menu before it opens; nothing here.
    virtual void PrepareMenu(QMenu& menu) {}

private:
    void BuildMenu();
    void ApplyDefaultItem();
    void PostCommand(uint32_t id);

    std::unique_ptr<ITrayShell> m_shell;
    CNotifyIconData m_notifyData;
    bool m_bShellSupported = false;
    bool m_bIconHidden = true;
    bool m_bIconRemoved = true;
    bool m_bAddPending = false;
    bool m_bBalloonsAvailable = false;
    uint32_t m_defaultCommandId = 0;
    bool m_defaultByPosition = true;
    uint32_t m_addFlags = 0;
    std::unique_ptr<QMenu> m_menu;
    QPointer<QObject> m_context;
    std::function<void(uint32_t)> m_commandTarget;
    std::function<void(QMenu&)> m_menuUpdate;
};

// The command number a menu action carries (0 for none).
uint32_t CommandIdOf(const QAction* action);
QAction* FindCommand(const QMenu& menu, uint32_t id);

}  // namespace tray
