/*
 * Shows the splash window, lets the user drag it, and decides when it closes. CSplashThread owns
 * the window; it is a plain QObject that starts no thread, so its delay runs on the Qt event loop.
 * Its constructor shows the window and starts the clock, and AllowClose later closes it, at once
 * or through a timer.
 */
#include "admin/shell/Splash.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QTimer>

#include "platform/core/Logger.h"

CSplashWnd::CSplashWnd(const QPixmap& image)
    : QSplashScreen(image, Qt::WindowStaysOnTopHint | Qt::SplashScreen | Qt::FramelessWindowHint) {
    setObjectName(QStringLiteral("Splash"));
    setCursor(Qt::WaitCursor);
    if (image.isNull()) resize(0, 0);
}

void CSplashWnd::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        m_dragging = true;
        // Keeps the grip point: a press at (500, 300) on a window at (400, 250) stores (100, 50),
        // and a move to (520, 310) then puts the window at (420, 260).
        m_dragOffset = event->globalPosition().toPoint() - frameGeometry().topLeft();
    }
    event->accept();  // the base would hide the splash
}

void CSplashWnd::mouseMoveEvent(QMouseEvent* event) {
    if (m_dragging) move(event->globalPosition().toPoint() - m_dragOffset);
    event->accept();
}

void CSplashWnd::mouseReleaseEvent(QMouseEvent* event) {
    m_dragging = false;
    event->accept();
}

QString CSplashThread::ImagePath(int id) {
    return QStringLiteral(":/wexaftp/%1.png").arg(id);
}

CSplashThread::CSplashThread(const QString& imagePath) {
    QPixmap image(imagePath);
    if (image.isNull()) plib::Log(plib::kLogError, plib::TString("The splash image could not be loaded"));
    m_window = new CSplashWnd(image);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect rect = m_window->frameGeometry();
        rect.moveCenter(screen->availableGeometry().center());
        m_window->move(rect.topLeft());
    }
    m_window->show();
    m_shown.start();
}

CSplashThread::~CSplashThread() {
    delete m_window.data();
}

bool CSplashThread::IsShowing() const {
    return m_window && m_window->isVisible();
}

void CSplashThread::AllowClose(QWidget* mainWindow) {
    m_mainWindow = mainWindow;
    if (m_allowClose) return;
    m_allowClose = true;
    // After 500 ms on screen 1500 ms are left, so a timer closes it. A second call only replaces
    // the window to raise.
    const qint64 left = kMinimumDisplayMs - m_shown.elapsed();
    if (left <= 0) {
        Close();
    } else {
        QTimer::singleShot(static_cast<int>(left), this, &CSplashThread::Close);
    }
}

void CSplashThread::Close() {
    if (m_window) {
        m_window->close();
        m_window->deleteLater();
    }
    // The QPointer is null if the main window was destroyed during the delay.
    if (m_mainWindow) {
        m_mainWindow->raise();
        m_mainWindow->activateWindow();
    }
    emit Closed();
}
