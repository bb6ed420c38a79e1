#pragma once
// The splash image (197) shown while the main window is built. It stays up
// at least 2000 ms, and until the main window allows it to close.
#include <QElapsedTimer>
#include <QPointer>
#include <QSplashScreen>
#include <QString>

// A splash that the user can drag (a click does not close it).
class CSplashWnd : public QSplashScreen {
    Q_OBJECT
public:
    explicit CSplashWnd(const QPixmap& image);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QPoint m_dragOffset;
    bool m_dragging = false;
};

class CSplashThread : public QObject {
    Q_OBJECT
public:
    static constexpr int kImageId = 197;
    static constexpr int kMinimumDisplayMs = 2000;
    static QString ImagePath(int id);

    // Shows the splash at once, centred; a missing image gives an empty window.
    explicit CSplashThread(const QString& imagePath = ImagePath(kImageId));
    ~CSplashThread() override;

    // The main window is ready: the splash closes as soon as it has been up
    // for the minimum time, bringing mainWindow to the front.
    void AllowClose(QWidget* mainWindow = nullptr);
    bool IsShowing() const;
    CSplashWnd* GetWindow() const { return m_window.data(); }

signals:
    void Closed();

private:
    void Close();

    QPointer<CSplashWnd> m_window;
    QPointer<QWidget> m_mainWindow;
    QElapsedTimer m_shown;
    bool m_allowClose = false;
};
