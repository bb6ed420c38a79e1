/*
 * Lets a slow request run on its own thread while the window thread keeps painting. Install hands
 * Wait to the HTTP client as its waiter, and Wait runs a nested event loop which a polling timer
 * ends when the thread has finished. Around that loop it disables the widget that asked and
 * filters input application-wide, then undoes both in reverse before the deferred window closes
 * are queued. Pause takes the same path with a thread that merely sleeps. The shared state is
 * unlocked, so all of this belongs to the window thread.
 */
#include "admin/shell/RequestWait.h"

#include <chrono>
#include <thread>
#include <vector>

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "admin/connections/HttpClient.h"
#include "admin/shell/ShellText.h"

namespace requestwait {
namespace {

// These pointers turn null when their widget is deleted, which can happen while a nested loop is
// running.
QPointer<QWidget> g_frame;
QPointer<QWidget> g_pageHost;
QPointer<QWidget> g_note;
// A counter rather than a flag: a timer that fires inside one wait can start another, and
// IsWaiting must stay true until the outermost has ended.
int g_depth = 0;
int g_noteDelayMs = 1000;
// Answers that come this fast need no event loop at all.
constexpr unsigned kQuickAnswerMs = 20;

// Paint, timer, resize and close events are not listed, so they are not treated as input.
bool IsUserInput(QEvent::Type type) {
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::ContextMenu:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TabletPress:
    case QEvent::TabletRelease:
        return true;
    default:
        return false;
    }
}

// Holds input back from everything but the note and defers window closes.
class CInputHold : public QObject {
public:
    // True swallows the event, false passes it on. Objects that are not widgets pass, and so do
    // the note and its children, since Cancel must stay clickable.
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* widget = qobject_cast<QWidget*>(watched);
        if (!widget) return false;
        const bool inNote = g_note && (widget == g_note || g_note->isAncestorOf(widget));
        if (inNote) return false;
        if (IsUserInput(event->type())) return true;
        if (event->type() == QEvent::Close && widget->isWindow()) {
            // Ignoring the event keeps the window open. It is remembered here and asked again once
            // the wait is over.
            event->ignore();
            m_closes.push_back(widget);
            return true;
        }
        return false;
    }
    std::vector<QPointer<QWidget>> m_closes;
};

// The Cancel handler keeps references to both arguments, so the note must be deleted before they
// go out of scope. Cancel ends the loop but does not itself stop the thread.
QWidget* MakeNote(bool& cancelled, QEventLoop& loop) {
    auto* note = new QWidget(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint);
    note->setObjectName(QStringLiteral("RequestProgressNote"));
    note->setAttribute(Qt::WA_ShowWithoutActivating);
    note->setWindowTitle(shelltext::Translate("Wexa FTP Administrator"));
    auto* layout = new QVBoxLayout(note);
    layout->addWidget(new QLabel(shelltext::Translate("Waiting for the server to answer..."), note));
    auto* bar = new QProgressBar(note);
    // An empty range makes the bar a busy indicator, as the progress is unknown.
    bar->setRange(0, 0);
    layout->addWidget(bar);
    auto* row = new QHBoxLayout();
    row->addStretch();
    auto* cancel = new QPushButton(shelltext::Translate("Cancel"), note);
    cancel->setObjectName(QStringLiteral("2"));
    row->addWidget(cancel);
    layout->addLayout(row);
    QObject::connect(cancel, &QPushButton::clicked, note, [&cancelled, &loop] {
        cancelled = true;
        loop.quit();
    });
    note->adjustSize();
    QWidget* over = g_frame ? g_frame->window() : QApplication::activeWindow();
    // Centres the note: with the window's centre at (500, 400) and the note's own centre at (100,
    // 40), it moves to (400, 360).
    if (over) note->move(over->geometry().center() - note->rect().center());
    return note;
}

// The window part that asked: a modal dialog, another active window, or
// the frame's page host.
QWidget* RequestingWidget() {
    if (QWidget* modal = QApplication::activeModalWidget()) return modal;
    QWidget* active = QApplication::activeWindow();
    // For the frame itself the answer is its page host, so the rest of the frame is not disabled.
    if (active && active != g_frame && active != g_note) return active;
    return g_pageHost;
}

// False means that Cancel was pressed.
bool Wait(plib::CThread& thread) {
    if (thread.Wait(kQuickAnswerMs)) return true;
    ++g_depth;
    QPointer<QWidget> target = RequestingWidget();
    // A nested wait may find its target already disabled by the outer one; it then leaves it so,
    // and the outer wait enables it again.
    const bool wasEnabled = target && target->isEnabled();
    if (wasEnabled) target->setEnabled(false);
    CInputHold hold;
    qApp->installEventFilter(&hold);

    bool cancelled = false;
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&thread, &loop] {
        if (thread.IsFinished()) loop.quit();
    });
    poll.start();
    QPointer<QWidget> note;
    QTimer noteTimer;
    noteTimer.setSingleShot(true);
    QObject::connect(&noteTimer, &QTimer::timeout, &loop, [&] {
        if (g_note) return;  // an outer wait shows its note already
        note = MakeNote(cancelled, loop);
        g_note = note;
        note->show();
    });
    noteTimer.start(g_noteDelayMs);
    if (!thread.IsFinished()) loop.exec();

    poll.stop();
    noteTimer.stop();
    if (note) {
        // A nested wait that made no note of its own leaves the outer note alone.
        if (g_note == note) g_note = nullptr;
        delete note.data();
    }
    // The filter must go before the closes below run, or it would catch them again.
    qApp->removeEventFilter(&hold);
    if (wasEnabled && target) target->setEnabled(true);
    --g_depth;
    // Windows asked to close meanwhile close now that nothing runs under them.
    for (const QPointer<QWidget>& window : hold.m_closes) {
        // Closing waits for the next turn of an event loop, after the caller has returned. If that
        // is an outer wait's loop, its filter defers the close once more.
        if (window) QTimer::singleShot(0, window, [window] {
            if (window) window->close();
        });
    }
    return !cancelled;
}

}  // namespace

void Install(QWidget* frame, QWidget* pageHost) {
    g_frame = frame;
    g_pageHost = pageHost;
    SetRequestWaiter(&Wait);
}

void Uninstall(QWidget* frame) {
    // Call this before the frame is destroyed: g_frame is null afterwards and the comparison
    // fails, leaving the waiter installed.
    if (g_frame != frame) return;
    SetRequestWaiter(CRequestWaiter());
    g_frame = nullptr;
    g_pageHost = nullptr;
}

bool IsWaiting() { return g_depth > 0; }

void Pause(int ms) {
    plib::CFunctionThread<int> sleeper([ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return 0;
    });
    // Without an application object there is no event loop to run, so the thread is simply waited
    // for.
    if (qApp) Wait(sleeper);
    else sleeper.Wait(plib::kInfinite);
}

void SetNoteDelay(int ms) { g_noteDelayMs = ms; }

QWidget* GetNote() { return g_note; }

}  // namespace requestwait
