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
constexpr int kArrow = 12;

std::set<QWidget*>& OpenBalloons() {
    static std::set<QWidget*> open;
    return open;
}

// Balloons have no parent: the ones still open when the application ends
// are deleted with it.
void DeleteOpenBalloons() {
    std::set<QWidget*> open;
    open.swap(OpenBalloons());
    for (QWidget* balloon : open) delete balloon;
}

// The balloon: a frameless tip that never takes the focus; it watches the
// window thread's focus, active window and popups the way a separate
// balloon thread would, by polling every tick.
class CBalloonMsgWnd : public QWidget {
public:
    CBalloonMsgWnd(const TString& title, const TString& text, int icon, std::optional<QPoint> position)
        : QWidget(nullptr, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus),
          m_title(Q(title)),
          m_text(Q(text.IsEmpty() ? TString(" ") : text)),
          m_icon(icon) {
        setObjectName(QStringLiteral("TLHBalloonParent"));
        setProperty("balloonTitle", m_title);
        setProperty("balloonText", m_text);
        setProperty("balloonIcon", m_icon);
        setAttribute(Qt::WA_ShowWithoutActivating);
        setAttribute(Qt::WA_DeleteOnClose);
        setAttribute(Qt::WA_TranslucentBackground);
        setFocusPolicy(Qt::NoFocus);
        m_point = position ? *position : QCursor::pos();
        Layout();
        OpenBalloons().insert(this);
        m_timer = startTimer(kTickMs);
    }
    ~CBalloonMsgWnd() override { OpenBalloons().erase(this); }

    QString Title() const { return m_title; }
    QString Text() const { return m_text; }
    int Icon() const { return m_icon; }
    QPoint Point() const { return m_point; }

protected:
    void mousePressEvent(QMouseEvent*) override { close(); }

    void timerEvent(QTimerEvent* e) override {
        if (e->timerId() != m_timer) return;
        if (!isVisible()) {
            // Hidden some other way than by closing: it would never close.
            close();
            return;
        }
        if (++m_ticks * kTickMs >= kLifeMs) {
            close();
            return;
        }
        QWidget* focus = QApplication::focusWidget();
        QWidget* active = QApplication::activeWindow();
        QWidget* popup = QApplication::activePopupWidget();
        if (!m_snapshot) {
            m_snapshot = true;
            m_focus = focus;
            m_active = active;
            m_popup = popup;
            return;
        }
        if (focus != m_focus.data() || active != m_active.data() || popup != m_popup.data()) close();
    }

    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QRectF body(0.5, kArrow + 0.5, width() - 1, height() - kArrow - 1);
        QPainterPath path;
        path.addRoundedRect(body, 6, 6);
        QPainterPath arrow;
        qreal ax = m_arrowX;
        arrow.moveTo(ax, 0.5);
        arrow.lineTo(ax + kArrow, kArrow + 1);
        arrow.lineTo(ax + 2, kArrow + 1);
        arrow.closeSubpath();
        path = path.united(arrow);
        p.setPen(QPen(QColor(118, 118, 118), 1));
        p.setBrush(palette().color(QPalette::ToolTipBase));
        p.drawPath(path);
        p.setPen(palette().color(QPalette::ToolTipText));
        int x = 8;
        int y = kArrow + 6;
        QFont bold = font();
        bold.setBold(true);
        int titleHeight = 0;
        if (m_icon != TTI_NONE) {
            static const int kIds[] = {0, IDI_TD_INFORMATION, IDI_TD_WARNING, IDI_TD_ERROR};
            p.drawPixmap(x, y, CXTaskDialog::StockIcon(kIds[m_icon]).pixmap(16, 16));
            titleHeight = 16;
        }
        if (!m_title.isEmpty()) {
            p.setFont(bold);
            QRect tr(x + (m_icon != TTI_NONE ? 22 : 0), y, width() - 16, QFontMetrics(bold).height());
            p.drawText(tr, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, m_title);
            titleHeight = std::max(titleHeight, tr.height());
        }
        if (titleHeight) y += titleHeight + 4;
        p.setFont(font());
        p.drawText(QRect(x, y, width() - 16, height() - y - 4), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
                   m_text);
    }

private:
    void Layout() {
        QFontMetrics fm(font());
        QFont bold = font();
        bold.setBold(true);
        QFontMetrics bm(bold);
        QRect textRect = fm.boundingRect(QRect(0, 0, kMaxTipWidth, 10000), Qt::TextWordWrap, m_text);
        int titleWidth = m_title.isEmpty() ? 0 : bm.horizontalAdvance(m_title) + (m_icon != TTI_NONE ? 22 : 0);
        int titleHeight = m_title.isEmpty() ? (m_icon != TTI_NONE ? 16 : 0) : std::max(bm.height(), 16);
        int w = std::min(std::max(textRect.width(), titleWidth), kMaxTipWidth + 40) + 16;
        int h = kArrow + 6 + (titleHeight ? titleHeight + 4 : 0) + textRect.height() + 10;
        resize(std::max(w, 3 * kArrow), h);
        // The arrow's tip is at the point; keep the balloon on the screen.
        int left = m_point.x() - 2 * kArrow;
        if (QScreen* s = QGuiApplication::screenAt(m_point)) {
            QRect area = s->availableGeometry();
            left = std::clamp(left, area.left(), std::max(area.left(), area.right() - width()));
        }
        m_arrowX = std::clamp(m_point.x() - left, 4, width() - kArrow - 4);
        move(left, m_point.y());
    }

    QString m_title, m_text;
    int m_icon;
    QPoint m_point;
    int m_arrowX = kArrow;
    int m_timer = 0;
    int m_ticks = 0;
    bool m_snapshot = false;
    QPointer<QWidget> m_focus, m_active, m_popup;
};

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
    if (!Registry::KeyExists(key)) return true;  // nothing stored: the default, on
    if (!Registry::ReadValue(key, name, &type, nullptr, &size)) return true;
    if (type != Registry::REG_DWORD) return true;
    uint32_t value = 0;
    size = sizeof value;
    if (!Registry::ReadValue(key, name, &type, &value, &size)) return false;
    return value != 0;
}

QWidget* ShowBalloonTip(const TString& title, const TString& text, std::optional<QPoint> position, int icon) {
    if (!QApplication::instance()) return nullptr;
    if (icon < TTI_NONE || icon > TTI_ERROR) icon = TTI_NONE;
    static QCoreApplication* cleanupFor = nullptr;
    if (cleanupFor != QCoreApplication::instance()) {
        cleanupFor = QCoreApplication::instance();
        qAddPostRoutine(DeleteOpenBalloons);
    }
    auto* balloon = new CBalloonMsgWnd(title, text, icon, position);
    balloon->show();
    return balloon;
}

QWidget* ShowBalloonTipAtWindow(QWidget* window, int icon, const TString& title, const TString& text) {
    std::optional<QPoint> position;
    if (window) position = window->mapToGlobal(window->rect().center());
    return ShowBalloonTip(title, text, position, icon);
}

void ShowBalloonMessage(QWidget* control, const TString& text, const TString& title, uint32_t type) {
    QWidget* target = control ? control : MainWindow();
    if (AreBalloonTipsEnabled() && target) {
        int icon = TTI_NONE;
        if ((type & MB_ICONMASK) == MB_ICONINFORMATION)
            icon = TTI_INFO;
        else if ((type & 0x30) == 0x30)
            icon = TTI_WARNING;
        else if (type & MB_ICONHAND)
            icon = TTI_ERROR;
        // Focus first: the balloon closes on the next focus change.
        if (control) control->setFocus(Qt::OtherFocusReason);
        ShowBalloonTipAtWindow(target, icon, title, text.IsEmpty() ? TString(" ") : text);
        return;
    }
    TaskMessageBox(text.IsEmpty() ? title : text, type);
    if (control) control->setFocus(Qt::OtherFocusReason);
}

void ShowWarningBalloon(const TString& text, QWidget* control) {
    ShowBalloonMessage(control, TString(), text, MB_ICONWARNING);
}

int OpenBalloonCount() { return static_cast<int>(OpenBalloons().size()); }

}  // namespace plib
