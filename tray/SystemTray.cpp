/*
 * Draws the tray pictures in code, keeps the icon's state in one record and turns clicks into
 * command numbers. Each change is written to that record first and then handed to a shell object,
 * whose Qt version passes it on to QSystemTrayIcon. Create has to run before the picture or the
 * tip can be changed, as it builds the menu, connects the shell and adds the icon. Menu choices
 * and double clicks both end in PostCommand, which queues the number to the context object's
 * thread. An action carries its number as text in its object name, and the lookups here depend on
 * that.
 */
#include "tray/SystemTray.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QLabel>
#include <QPalette>
#include <QMetaObject>
#include <QPainter>
#include <QPixmap>
#include <QWidgetAction>

namespace tray {

// Shared by all instances and set back to 128 by Create. Tips are cut to one less, so a text of
// 200 characters keeps its first 127.
int CSystemTray::s_maxTipLength = 128;

namespace {

constexpr const char* kTip = "Wexa FTP Server";
constexpr uint32_t kBalloonTimeoutMs = 10000;

QPixmap DrawDot(int size, const QColor& fill, const QColor& rim) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(rim, size / 16.0 + 0.5));
    painter.setBrush(fill);
    // The inset equals the pen width, and the pen straddles the outline, so the rim is not clipped
    // at the edge. At size 16 both are 1.5: the ellipse is 13 wide and the rim reaches 0.75 beyond
    // it.
    const qreal margin = size / 16.0 + 0.5;
    painter.drawEllipse(QRectF(margin, margin, size - 2 * margin, size - 2 * margin));
    return pixmap;
}

QPixmap DrawProgramIcon(int size) {
    QPixmap pixmap = DrawDot(size, QColor(0x1f, 0x5f, 0xb4), QColor(0x0d, 0x2f, 0x5e));
    QPainter painter(&pixmap);
    QFont font = painter.font();
    font.setBold(true);
    // Scales the letter with the picture: 30 pixels at size 48, 20 at 32 and 10 at 16.
    font.setPixelSize(size * 5 / 8);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(QRect(0, 0, size, size), Qt::AlignCenter, QStringLiteral("W"));
    return pixmap;
}

QSystemTrayIcon::MessageIcon BalloonIcon(uint32_t kind) {
    switch (kind) {
        case NIIF_INFO: return QSystemTrayIcon::Information;
        case NIIF_WARNING: return QSystemTrayIcon::Warning;
        case NIIF_ERROR: return QSystemTrayIcon::Critical;
        default: return QSystemTrayIcon::NoIcon;
    }
}

QAction* AddCommand(QMenu& menu, const QString& text, uint32_t id) {
    QAction* action = menu.addAction(text);
    action->setObjectName(QString::number(id));
    return action;
}

}  // namespace

// An unknown id yields a null icon, which SetIconFromResource takes as its sign to refuse the
// change.
QIcon LoadTrayIcon(int id) {
    QIcon icon;
    switch (id) {
        case IDR_MAINFRAME:
            for (int size : {48, 32, 16}) icon.addPixmap(DrawProgramIcon(size));
            break;
        case IDI_RUNNING: icon.addPixmap(DrawDot(16, QColor(0x2e, 0xb8, 0x2e), QColor(0x14, 0x5c, 0x14))); break;
        case IDI_STOPPED: icon.addPixmap(DrawDot(16, QColor(0x90, 0x90, 0x90), QColor(0x50, 0x50, 0x50))); break;
        case IDI_QUERY_FAILED: icon.addPixmap(DrawDot(16, QColor(0xf2, 0xd0, 0x1c), QColor(0x8a, 0x74, 0x00))); break;
        default: break;
    }
    return icon;
}

QString ToDisplayText(const QString& text) {
    QString shown = text;
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return shown;
}

uint32_t CommandIdOf(const QAction* action) {
    // toUInt gives 0 for an empty or non-numeric name, so separators and unnamed actions count as
    // having no command.
    return action ? action->objectName().toUInt() : 0;
}

QAction* FindCommand(const QMenu& menu, uint32_t id) {
    for (QAction* action : menu.actions())
        if (CommandIdOf(action) == id) return action;
    return nullptr;
}

// ---- the Qt notification area --------------------------------------------------

CQtTrayShell::CQtTrayShell() {
    // Starting a running single-shot timer restarts it, so a second balloon gets its full time
    // instead of being closed at the first one's deadline.
    m_balloonTimer.setSingleShot(true);
    connect(&m_balloonTimer, &QTimer::timeout, this, &CQtTrayShell::CloseBalloon);
    connect(&m_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // A right click opens the menu through QSystemTrayIcon itself.
        if (reason == QSystemTrayIcon::Context) return;
        // The handler is empty before Create and again once the owning CSystemTray is destroyed.
        if (onIconEvent)
            onIconEvent(reason == QSystemTrayIcon::DoubleClick ? IconEvent::LeftButtonDoubleClick : IconEvent::Other);
    });
}

bool CQtTrayShell::Notify(NotifyMessage message, const CNotifyIconData& data) {
    switch (message) {
        case NotifyMessage::Add:
            // No notification area now: the icon stays hidden for good, and the
            // program runs on unseen (markers and the single instance still work).
            if (!QSystemTrayIcon::isSystemTrayAvailable()) return false;
            // An add takes picture and tip whatever uFlags says; only a modify goes by the flags.
            m_icon.setIcon(LoadTrayIcon(data.iconId));
            m_icon.setToolTip(ToDisplayText(data.szTip));
            m_icon.show();
            return true;
        case NotifyMessage::Modify:
            // After a refused add or a delete the icon is not visible, so changes fail here
            // instead of reaching Qt.
            if (!m_icon.isVisible()) return false;
            if (data.uFlags & NIF_ICON) m_icon.setIcon(LoadTrayIcon(data.iconId));
            if (data.uFlags & NIF_TIP) m_icon.setToolTip(ToDisplayText(data.szTip));
            if ((data.uFlags & NIF_INFO) && !data.szInfo.isEmpty())
                m_icon.showMessage(ToDisplayText(data.szInfoTitle), ToDisplayText(data.szInfo),
                                   BalloonIcon(data.dwInfoFlags), static_cast<int>(data.uTimeout));
            if ((data.uFlags & NIF_INFO) && !data.szInfo.isEmpty() && data.uTimeout)
                m_balloonTimer.start(static_cast<int>(data.uTimeout));
            return true;
        case NotifyMessage::Delete:
            m_icon.hide();
            return true;
    }
    return false;
}

void CQtTrayShell::CloseBalloon() {
    // A desktop notification service times its own out; this is Qt's widget.
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->inherits("QBalloonTip") && window->isVisible()) window->close();
}

bool CQtTrayShell::BalloonsAvailable() const {
    return QSystemTrayIcon::supportsMessages();
}

void CQtTrayShell::SetMenu(QMenu* menu) {
    m_icon.setContextMenu(menu);
}

// ---- the icon ------------------------------------------------------------------

CSystemTray::CSystemTray(std::unique_ptr<ITrayShell> shell) : m_shell(std::move(shell)) {
    if (!m_shell) m_shell = std::make_unique<CQtTrayShell>();
    // Asked once, here; ShowBalloonTip relies on this answer for the life of the object.
    m_bBalloonsAvailable = m_shell->BalloonsAvailable();
}

CSystemTray::~CSystemTray() {
    m_bAddPending = false;
    // Delete is sent only for an icon that was really added; a refused add leaves m_bIconRemoved
    // set.
    if (m_bShellSupported && !m_bIconRemoved) {
        m_notifyData.uFlags = 0;
        if (m_shell->Notify(NotifyMessage::Delete, m_notifyData)) {
            m_bIconHidden = true;
            m_bIconRemoved = true;
        }
    }
    // The shell is declared before the menu and so outlives it during destruction. It must let go
    // of the menu and of the callback that captures this before either becomes invalid.
    m_shell->SetMenu(nullptr);
    m_shell->onIconEvent = nullptr;
}

void CSystemTray::BuildMenu() {
    m_menu = std::make_unique<QMenu>();
    m_menu->setObjectName(QString::number(kTrayIconId));
    // Disabled, so never chosen, but drawn like an item that can be.
    auto* caption = new QWidgetAction(m_menu.get());
    auto* label = new QLabel(QStringLiteral("Wexa FTP Server:"));
    label->setContentsMargins(22, 3, 22, 3);
    QPalette palette = label->palette();
    // Disabled text takes the active colour, which keeps the caption from looking greyed out.
    palette.setColor(QPalette::Disabled, QPalette::WindowText, palette.color(QPalette::Active, QPalette::WindowText));
    label->setPalette(palette);
    // The action takes ownership of the label, which has no parent of its own.
    caption->setDefaultWidget(label);
    caption->setObjectName(QString::number(ID_TRAY_CAPTION));
    caption->setEnabled(false);
    m_menu->addAction(caption);
    m_menu->addSeparator();
    AddCommand(*m_menu, QStringLiteral("Configure"), ID_CONFIGURE);
    AddCommand(*m_menu, QStringLiteral("Start"), ID_START);
    AddCommand(*m_menu, QStringLiteral("Stop"), ID_STOP);
    AddCommand(*m_menu, QStringLiteral("Exit"), ID_EXIT);
    // The menu is also the connection's context object, so replacing or destroying it drops the
    // lambdas along with it.
    QObject::connect(m_menu.get(), &QMenu::triggered, m_menu.get(), [this](QAction* action) {
        if (const uint32_t id = CommandIdOf(action)) PostCommand(id);
    });
    // The order matters: the default item is set first, then PrepareMenu and last the handler, so
    // each can override what came before.
    QObject::connect(m_menu.get(), &QMenu::aboutToShow, m_menu.get(), [this] {
        ApplyDefaultItem();
        PrepareMenu(*m_menu);
        if (m_menuUpdate) m_menuUpdate(*m_menu);
    });
}

bool CSystemTray::Create(int iconId, QObject* context, std::function<void(uint32_t)> commandTarget) {
    // The notification area is Qt's to reach; whether one exists shows in the add.
    m_bShellSupported = true;
    s_maxTipLength = 128;
    m_context = context;
    m_commandTarget = std::move(commandTarget);
    BuildMenu();
    m_shell->SetMenu(m_menu.get());
    // Connected before the add, so no event is lost once the icon shows.
    m_shell->onIconEvent = [this](IconEvent event) { OnNotify(event); };

    m_notifyData.uID = kTrayIconId;
    m_notifyData.iconId = iconId;
    m_notifyData.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    m_notifyData.szTip = QString::fromUtf8(kTip).left(s_maxTipLength - 1);
    m_addFlags = m_notifyData.uFlags;
    m_bIconHidden = false;

    const bool added = m_shell->Notify(NotifyMessage::Add, m_notifyData);
    // A refused add sets all three flags. Later picture and tip changes then only update the
    // record and are not sent to the shell.
    m_bIconRemoved = m_bIconHidden = m_bAddPending = !added;
    return added;
}

bool CSystemTray::SetIconFromResource(int iconId) {
    if (LoadTrayIcon(iconId).isNull() || !m_bShellSupported) return false;
    m_notifyData.iconId = iconId;
    m_notifyData.uFlags = NIF_ICON;
    // True here means the picture was accepted into the record, not that it is on screen.
    if (m_bIconHidden) return true;
    return m_shell->Notify(NotifyMessage::Modify, m_notifyData);
}

void CSystemTray::SetTipText(const QString& text) {
    if (!m_bShellSupported) return;
    m_notifyData.uFlags = NIF_TIP;
    m_notifyData.szTip = text.left(s_maxTipLength - 1);
    if (!m_bIconHidden) m_shell->Notify(NotifyMessage::Modify, m_notifyData);
}

bool CSystemTray::ShowBalloonTip(const QString& title, const QString& text, uint32_t kind) {
    if (!m_bBalloonsAvailable) return false;
    m_notifyData.uFlags = NIF_INFO;
    m_notifyData.szInfo = text.left(kMaxInfoLength);
    m_notifyData.szInfoTitle = title.isNull() ? QString() : title.left(kMaxInfoTitleLength);
    m_notifyData.dwInfoFlags = kind;
    m_notifyData.uTimeout = kBalloonTimeoutMs;
    const bool shown = m_shell->Notify(NotifyMessage::Modify, m_notifyData);
    // Later changes must not bring the balloon back.
    m_notifyData.szInfo.clear();
    return shown;
}

bool CSystemTray::SetDefaultCommand(uint32_t id, bool byPosition) {
    // Repeating the current choice succeeds even without a menu. A new choice made before Create
    // is stored but answers false; it is applied when the menu opens.
    if (id == m_defaultCommandId && byPosition == m_defaultByPosition) return true;
    m_defaultCommandId = id;
    m_defaultByPosition = byPosition;
    if (!m_menu) return false;
    ApplyDefaultItem();
    return true;
}

void CSystemTray::ApplyDefaultItem() {
    if (!m_menu) return;
    QAction* item = nullptr;
    if (m_defaultByPosition) {
        const QList<QAction*> actions = m_menu->actions();
        // Positions count the caption and the separator too: in the menu as built, 0 is the
        // caption, 1 the separator and 2 Configure. A position past the end leaves item null,
        // which clears the default.
        if (m_defaultCommandId < static_cast<uint32_t>(actions.size())) item = actions[static_cast<int>(m_defaultCommandId)];
    } else {
        item = FindCommand(*m_menu, m_defaultCommandId);
    }
    m_menu->setDefaultAction(item);
}

void CSystemTray::PostCommand(uint32_t id) {
    if (!m_context || !m_commandTarget) return;
    // The queued call holds its own copy of the target and does not touch this object, so it stays
    // valid if the tray is destroyed first. If the context is destroyed before delivery, Qt drops
    // the call.
    std::function<void(uint32_t)> target = m_commandTarget;
    QMetaObject::invokeMethod(m_context, [target, id] { target(id); }, Qt::QueuedConnection);
}

// Returns 0 before Create, once the context is gone, or when the default position is outside the
// menu. Other events return 1 though nothing is done for them.
int CSystemTray::OnNotify(IconEvent event) {
    if (!m_context || !m_menu) return 0;
    switch (event) {
        case IconEvent::RightButtonUp:
            ApplyDefaultItem();
            // CQtTrayShell does not send this event, since Qt opens the menu itself there; it
            // serves shells that report right clicks.
            if (!m_menu->isVisible()) m_menu->popup(QCursor::pos());
            break;
        case IconEvent::LeftButtonDoubleClick:
            if (m_defaultByPosition) {
                const QList<QAction*> actions = m_menu->actions();
                if (m_defaultCommandId >= static_cast<uint32_t>(actions.size())) return 0;
                // Translates the position into the action's number, so with position 2 in the menu
                // as built the target receives ID_CONFIGURE. Whether the item is enabled is not
                // asked.
                PostCommand(CommandIdOf(actions[static_cast<int>(m_defaultCommandId)]));
            } else {
                PostCommand(m_defaultCommandId);
            }
            break;
        case IconEvent::Other:
            break;
    }
    return 1;
}

}  // namespace tray
