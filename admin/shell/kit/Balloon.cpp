/*
 * Shows short messages as self-closing tip windows, or as a task-dialog box when balloon tips are
 * off or there is nothing to point at. The public functions settle the icon, target and screen
 * point and hand them to ShowBalloon, which creates the widget. The widget lays itself out once,
 * in its constructor, and then ends by a click, by what its application-wide event filter sees, or
 * by its timer. Open balloons are kept in a shared set, used by the destructor and by the clean-up
 * at application end.
 */
#include "admin/shell/kit/Balloon.h"

#include <set>

#include <QApplication>
#include <QCursor>
#include <QMainWindow>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScreen>
#include <QStyle>
#include <QTextLayout>

#include "admin/shell/kit/TaskDialog.h"
#include "admin/shell/kit/XTaskDialog.h"
#include "platform/sys/Registry.h"

namespace plib {

namespace {

QString Q(const TString& t) { return QString::fromUtf16(t.GetBuffer(), t.GetLength()); }

constexpr int kTickMs = 30;
constexpr int kLifeMs = 10000;
constexpr int kMaxTipWidth = 250;
constexpr int kMaxTitleWidth = 400;
constexpr int kArrow = 12;
constexpr int kMargin = 8;
constexpr int kIconWidth = 22;

// The constructor enters a balloon and the destructor takes it out, so the set holds no deleted
// widget and its size can serve as the count of open balloons.
std::set<QWidget*>& OpenBalloons() {
    static std::set<QWidget*> open;
    return open;
}

// Balloons have no parent: the ones still open when the application ends
// are deleted with it.
void DeleteOpenBalloons() {
    std::set<QWidget*> open;
    // Each destructor erases from the shared set. Swapping first lets the loop walk a set that
    // nothing changes under it.
    open.swap(OpenBalloons());
    for (QWidget* balloon : open) delete balloon;
}

// The balloon: a frameless top-level tip that never takes the focus, shaped
// by a mask (no compositor needed, no clicks caught outside its outline). It
// watches the asking window's focus, active window and popups by polling
// every tick, and closes as soon as the user moves on there: a click outside
// the balloon, typing into the control it points at, the window moved,
// resized or hidden.
class CBalloonMsgWnd : public QWidget {
public:
    // Without a position the balloon points at the mouse. The owner is the window that holds the
    // target; both are guarded pointers that turn null when their widget is destroyed.
    CBalloonMsgWnd(const TString& title, const TString& text, int icon, std::optional<QPoint> position, QWidget* target)
        : QWidget(nullptr, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus),
          m_title(Q(title)),
          m_text(Q(text.IsEmpty() ? TString(" ") : text)),
          m_icon(icon),
          m_target(target),
          m_owner(target ? target->window() : nullptr) {
        setObjectName(QStringLiteral("TLHBalloonParent"));
        setProperty("balloonTitle", m_title);
        setProperty("balloonText", m_text);
        setProperty("balloonIcon", m_icon);
        setAttribute(Qt::WA_ShowWithoutActivating);
        // Closing also deletes the widget, so a pointer returned by ShowBalloon must not be kept
        // beyond that without a guard.
        setAttribute(Qt::WA_DeleteOnClose);
        setFocusPolicy(Qt::NoFocus);
        m_point = position ? *position : QCursor::pos();
        Layout();
        OpenBalloons().insert(this);
        m_timer = startTimer(kTickMs);
        // Installed on the application, so that events of other windows are seen too. Qt removes
        // the filter when this object is destroyed.
        qApp->installEventFilter(this);
    }
    ~CBalloonMsgWnd() override { OpenBalloons().erase(this); }

protected:
    void mousePressEvent(QMouseEvent*) override { close(); }

    // Only watches: it returns false in every case, so the click or key that ends the balloon
    // still reaches its receiver.
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonDblClick:
                // A click on the balloon itself is left to mousePressEvent. The cast also skips
                // events delivered to objects that are not widgets, such as the native window
                // object.
                if (auto* w = qobject_cast<QWidget*>(watched); w && w->window() != this) Dismiss();
                break;
            case QEvent::KeyPress:
                // Typing counts for the target and the widgets inside it, such as the edit field
                // of a combo box. Without a target no key closes the balloon here.
                if (auto* w = qobject_cast<QWidget*>(watched); w && m_target && (w == m_target || m_target->isAncestorOf(w)))
                    Dismiss();
                break;
            case QEvent::Move:
            case QEvent::Resize:
                // The snapshot is taken on the first tick, about 30 ms after creation; moves and
                // resizes of the owner before that are tolerated.
                if (watched == m_owner && m_snapshot) Dismiss();
                break;
            case QEvent::Hide:
            case QEvent::Close:
                if (watched == m_owner) Dismiss();
                break;
            default:
                break;
        }
        return false;
    }

    void timerEvent(QTimerEvent* e) override {
        if (e->timerId() != m_timer) return;
        if (!isVisible()) {
            // Hidden some other way than by closing: it would never close.
            close();
            return;
        }
        // With 30 ms ticks, tick 333 gives 9990 and the balloon stays; tick 334 gives 10020 and
        // closes it.
        if (++m_ticks * kTickMs >= kLifeMs) {
            close();
            return;
        }
        // The owner's own focus child: without a window manager no window is
        // ever active, and the application's focus widget stays empty.
        QWidget* focus = m_owner ? m_owner->focusWidget() : QApplication::focusWidget();
        QWidget* active = QApplication::activeWindow();
        QWidget* popup = QApplication::activePopupWidget();
        // The first tick records the state instead of judging it, so that focus and activation
        // changes around the showing can settle before they count.
        if (!m_snapshot) {
            m_snapshot = true;
            m_focus = focus;
            m_active = active;
            m_popup = popup;
            return;
        }
        // A recorded widget that has since been destroyed reads as null, which differs from any
        // current widget and so closes the balloon.
        if (focus != m_focus.data() || active != m_active.data() || popup != m_popup.data()) close();
    }

    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(QColor(118, 118, 118), 1));
        p.setBrush(palette().color(QPalette::ToolTipBase));
        p.drawPath(Outline(0.5));
        p.setPen(palette().color(QPalette::ToolTipText));
        const int top = m_arrowUp ? kArrow : 0;
        if (m_icon != TTI_NONE) {
            // Indexed by the TTI_ values 0 to 3. ShowBalloon turns other values into TTI_NONE,
            // which keeps the index in range.
            static const int kIds[] = {0, IDI_TD_INFORMATION, IDI_TD_WARNING, IDI_TD_ERROR};
            p.drawPixmap(kMargin, top + 6, CXTaskDialog::StockIcon(kIds[m_icon]).pixmap(16, 16));
        }
        if (!m_title.isEmpty()) {
            QFont bold = font();
            bold.setBold(true);
            p.setFont(bold);
            p.drawText(m_titleRect, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, m_title);
        }
        p.setFont(font());
        p.drawText(m_textRect, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, m_text);
    }

private:
    // Several events may each queue a close; Qt drops the calls still waiting when the balloon is
    // deleted.
    void Dismiss() {
        // Closed after the event that ended it has been delivered.
        QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
    }

    // The body with its arrow; inset by half a pixel for the pen.
    QPainterPath Outline(qreal inset) const {
        const qreal top = m_arrowUp ? kArrow : 0;
        QRectF body(inset, top + inset, width() - 2 * inset, height() - kArrow - 2 * inset);
        QPainterPath path;
        path.addRoundedRect(body, 6, 6);
        QPainterPath arrow;
        const qreal ax = m_arrowX;
        if (m_arrowUp) {
            arrow.moveTo(ax, inset);
            arrow.lineTo(ax + kArrow, kArrow + 1);
            arrow.lineTo(ax + 2, kArrow + 1);
        } else {
            arrow.moveTo(ax, height() - inset);
            arrow.lineTo(ax + kArrow, height() - kArrow - 1);
            arrow.lineTo(ax + 2, height() - kArrow - 1);
        }
        arrow.closeSubpath();
        // The arrow's base reaches slightly into the body, so uniting the two gives one outline
        // with no line between them.
        return path.united(arrow);
    }

    // The order matters: the size must be set before the arrow's side is chosen, because height()
    // is used there, and the text rectangles and the mask depend on that side.
    void Layout() {
        QFontMetrics fm(font());
        QFont bold = font();
        bold.setBold(true);
        QFontMetrics bm(bold);
        const int iconWidth = m_icon != TTI_NONE ? kIconWidth : 0;
        const QRect textRect = fm.boundingRect(QRect(0, 0, kMaxTipWidth, 100000), Qt::TextWordWrap, m_text);
        const QRect titleRect = m_title.isEmpty()
                                    ? QRect()
                                    : bm.boundingRect(QRect(0, 0, kMaxTitleWidth, 100000), Qt::TextWordWrap, m_title);
        const int headHeight = std::max(titleRect.height(), iconWidth ? 16 : 0);
        const int inner = std::max(textRect.width(), iconWidth + titleRect.width());
        const int w = std::max(inner + 2 * kMargin, 4 * kArrow);
        // Arrow, top margin, heading with its gap, text, bottom margin: a 16-high title over a
        // 30-high text gives 12 + 6 + 20 + 30 + 8 = 76.
        const int h = kArrow + 6 + (headHeight ? headHeight + 4 : 0) + textRect.height() + kMargin;

        // Wholly on the screen: below the point, or above it when there is
        // no room below; moved sideways so that no edge is cut.
        QScreen* screen = QGuiApplication::screenAt(m_point);
        // A point outside every screen uses the primary one. With no screen at all, a rectangle
        // around the point stands in for the area.
        if (!screen) screen = QGuiApplication::primaryScreen();
        const QRect area = screen ? screen->availableGeometry() : QRect(m_point - QPoint(w, h), QSize(2 * w, 2 * h));
        resize(std::min(w, area.width()), std::min(h, area.height()));
        // With the area's bottom at 1039 and a height of 100, a point at y 900 ends at 999 and
        // fits below. At y 1000 it would end at 1099, so the balloon goes above, unless that would
        // pass the area's top.
        m_arrowUp = m_point.y() + height() - 1 <= area.bottom() || m_point.y() - height() < area.top();
        int top = m_arrowUp ? m_point.y() : m_point.y() - height() + 1;
        // The inner max keeps the upper bound from dropping below the lower one, for which
        // std::clamp is undefined.
        top = std::clamp(top, area.top(), std::max(area.top(), area.bottom() + 1 - height()));
        int left = m_point.x() - 2 * kArrow;
        left = std::clamp(left, area.left(), std::max(area.left(), area.right() + 1 - width()));
        // The arrow follows the point when the body is pushed sideways: with x 1900, width 200 and
        // an area ending at 1919, left is clamped from 1876 to 1720 and the arrow moves from 24 to
        // 180.
        m_arrowX = std::clamp(m_point.x() - left, 4, width() - kArrow - 4);
        move(left, top);

        const int bodyTop = m_arrowUp ? kArrow : 0;
        m_titleRect = QRect(kMargin + iconWidth, bodyTop + 6, width() - 2 * kMargin - iconWidth, titleRect.height());
        m_textRect = QRect(kMargin, bodyTop + 6 + (headHeight ? headHeight + 4 : 0), width() - 2 * kMargin,
                           textRect.height());
        setProperty("titleRect", m_titleRect);
        setProperty("textRect", m_textRect);
        setProperty("arrowUp", m_arrowUp);
        setMask(QRegion(Outline(0).toFillPolygon().toPolygon()));
    }

    QString m_title, m_text;
    int m_icon;
    QPointer<QWidget> m_target, m_owner;
    QPoint m_point;
    QRect m_titleRect, m_textRect;
    bool m_arrowUp = true;
    int m_arrowX = kArrow;
    int m_timer = 0;
    int m_ticks = 0;
    bool m_snapshot = false;
    QPointer<QWidget> m_focus, m_active, m_popup;
};

// May return null when no main window is visible and no window is active, so the caller has to
// test the result.
QWidget* MainWindow() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<QMainWindow*>(w) && w->isVisible()) return w;
    return QApplication::activeWindow();
}

}  // namespace

bool AreBalloonTipsEnabled() {
    const TString key("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced");
    const TString name("EnableBalloonTips");
    uint32_t type = 0;
    uint32_t size = 0;
    // The first read passes no buffer and serves to learn the type. Once a number is known to be
    // stored, a failed second read counts as off, unlike a missing value.
    if (!Registry::KeyExists(key)) return true;  // nothing stored: the default, on
    if (!Registry::ReadValue(key, name, &type, nullptr, &size)) return true;
    if (type != Registry::REG_DWORD) return true;
    uint32_t value = 0;
    size = sizeof value;
    if (!Registry::ReadValue(key, name, &type, &value, &size)) return false;
    return value != 0;
}

namespace {
QWidget* ShowBalloon(const TString& title, const TString& text, std::optional<QPoint> position, int icon,
                     QWidget* target) {
    // Widgets cannot exist without an application object, so the caller gets null instead of a
    // balloon.
    if (!QApplication::instance()) return nullptr;
    if (icon < TTI_NONE || icon > TTI_ERROR) icon = TTI_NONE;
    static QCoreApplication* cleanupFor = nullptr;
    if (cleanupFor != QCoreApplication::instance()) {
        cleanupFor = QCoreApplication::instance();
        // Added when the application object changes, not for each balloon. Qt calls the routine
        // from the application's destructor.
        qAddPostRoutine(DeleteOpenBalloons);
    }
    auto* balloon = new CBalloonMsgWnd(title, text, icon, position, target);
    balloon->show();
    return balloon;
}
}  // namespace

// With no target there is no owner either: typing and window moves do not end this balloon, but
// clicks, focus changes and the time limit do.
QWidget* ShowBalloonTip(const TString& title, const TString& text, std::optional<QPoint> position, int icon) {
    return ShowBalloon(title, text, position, icon, nullptr);
}

QWidget* ShowBalloonTipAtWindow(QWidget* window, int icon, const TString& title, const TString& text) {
    std::optional<QPoint> position;
    if (window) position = window->mapToGlobal(window->rect().center());
    return ShowBalloon(title, text, position, icon, window);
}

void ShowBalloonMessage(QWidget* control, const TString& text, const TString& title, uint32_t type) {
    ShowBalloonMessage(control, control ? control->rect() : QRect(), text, title, type);
}

void ShowBalloonMessage(QWidget* control, const QRect& area, const TString& text, const TString& title, uint32_t type) {
    QWidget* target = control ? control : MainWindow();
    if (AreBalloonTipsEnabled() && target) {
        int icon = TTI_NONE;
        // The warning test must come before the one for MB_ICONHAND: 0x30 contains the 0x10 bit as
        // well and would otherwise be shown as an error. A type that matches none of the tests
        // gets no icon.
        if ((type & MB_ICONMASK) == MB_ICONINFORMATION)
            icon = TTI_INFO;
        else if ((type & 0x30) == 0x30)
            icon = TTI_WARNING;
        else if (type & MB_ICONHAND)
            icon = TTI_ERROR;
        // Focus first: the balloon closes on the next focus change.
        if (control) control->setFocus(Qt::OtherFocusReason);
        const QPoint point = control ? control->mapToGlobal(area.center()) : target->mapToGlobal(target->rect().center());
        ShowBalloon(title, text.IsEmpty() ? TString(" ") : text, point, icon, target);
        return;
    }
    // Here the focus is set after the message call returns, while the balloon branch sets it
    // before showing.
    TaskMessageBox(text.IsEmpty() ? title : text, type);
    if (control) control->setFocus(Qt::OtherFocusReason);
}

// The words travel as the title, with an empty text. A balloon shows them in bold, and the message
// box falls back to the title, so they appear either way.
void ShowWarningBalloon(const TString& text, QWidget* control) {
    ShowBalloonMessage(control, TString(), text, MB_ICONWARNING);
}

int OpenBalloonCount() { return static_cast<int>(OpenBalloons().size()); }

}  // namespace plib
