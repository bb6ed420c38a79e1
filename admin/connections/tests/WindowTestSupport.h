// What the window tests share: a form's control by id, and actions run once
// a window comes up from inside a call that blocks (polled every 20 ms).
#pragma once

#include <QApplication>
#include <QProcess>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <string>

#include "admin/shell/kit/ControlIds.h"

namespace windowtest {

template <class W>
W* Control(QWidget* parent, int id) {
    return qobject_cast<W*>(plib::GetDlgItem(parent, id));
}

// Runs the action once find gives a window.
inline void WhenShown(std::function<QWidget*()> find, std::function<void(QWidget*)> action) {
    auto* timer = new QTimer();
    QObject::connect(timer, &QTimer::timeout, [timer, find, action] {
        QWidget* window = find();
        if (!window) return;
        timer->stop();
        timer->deleteLater();
        action(window);
    });
    timer->start(20);
}

// The action once a modal window with a control of that id is up.
inline void WhenModalShows(int controlId, std::function<void(QWidget*)> action) {
    WhenShown(
        [controlId]() -> QWidget* {
            QWidget* modal = QApplication::activeModalWidget();
            return modal && plib::GetDlgItem(modal, controlId) ? modal : nullptr;
        },
        action);
}

// Logs on with python's ftplib: "OK", "LOGIN-FAILED" or "TIMEOUT".
inline QString FtplibLogon(int port, const std::string& user, const std::string& password) {
    QProcess ftp;
    ftp.start("/usr/bin/python3",
              {"-c",
               "import ftplib, sys\n"
               "f = ftplib.FTP()\n"
               "f.connect('127.0.0.1', int(sys.argv[1]), timeout=30)\n"
               "try:\n"
               "    f.login(sys.argv[2], sys.argv[3])\n"
               "except ftplib.error_perm:\n"
               "    print('LOGIN-FAILED'); sys.exit(0)\n"
               "print('OK')\n"
               "f.quit()\n",
               QString::number(port), QString::fromStdString(user), QString::fromStdString(password)});
    if (!ftp.waitForFinished(60000)) return QString("TIMEOUT");
    return QString::fromUtf8(ftp.readAllStandardOutput() + ftp.readAllStandardError()).trimmed();
}

}  // namespace windowtest
