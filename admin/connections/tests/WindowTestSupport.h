// What the window tests share: a form's control by id, and actions run once
// a window comes up from inside a call that blocks (polled every 20 ms).
#pragma once

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <functional>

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

}  // namespace windowtest
