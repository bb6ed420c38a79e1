#pragma once
// Shared helpers of the kit's window tests: private folders for settings,
// and answering the next task dialog from inside its event loop.
#include <functional>
#include <string>

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include "admin/shell/kit/TaskDialog.h"
#include "admin/shell/kit/XTaskDialog.h"
#include "platform/core/TString.h"

namespace kittest {

inline QString Q(const plib::TString& t) { return QString::fromUtf16(t.GetBuffer(), t.GetLength()); }
inline plib::TString T(const QString& q) {
    return plib::TString(reinterpret_cast<const char16_t*>(q.utf16()), q.size());
}

// Points every settings and data folder at a temporary folder; call before
// QApplication exists.
inline QTemporaryDir& PrivateFolders() {
    static QTemporaryDir dir;
    qputenv("WEXAFTP_CONFIG_DIR", (dir.path() + "/config").toUtf8());
    qputenv("WEXAFTP_USER_APPDATA", (dir.path() + "/user").toUtf8());
    qputenv("WEXAFTP_COMMON_APPDATA", (dir.path() + "/common").toUtf8());
    qputenv("WEXAFTP_RUNTIME_DIR", (dir.path() + "/run").toUtf8());
    for (const char* sub : {"/config", "/user", "/common", "/run"}) QDir().mkpath(dir.path() + sub);
    return dir;
}

// Runs action on each task dialog as it is shown; counts the dialogs.
class DialogDriver {
public:
    explicit DialogDriver(std::function<void(plib::CXTaskDialog*)> action) : m_action(std::move(action)) {
        plib::CTaskDialog::SetShownHook([this](QWidget* w) {
            ++shown;
            auto* d = qobject_cast<plib::CXTaskDialog*>(w);
            if (m_action && d) m_action(d);
        });
    }
    ~DialogDriver() { plib::CTaskDialog::SetShownHook(nullptr); }
    int shown = 0;

private:
    std::function<void(plib::CXTaskDialog*)> m_action;
};

inline void Key(QWidget* w, Qt::Key key) { QTest::keyClick(w, key); }

// A gateway's error page, as an unreachable server behind a proxy answers.
inline plib::TString LongErrorPage() {
    std::string page = "<!DOCTYPE html>\n<html><head><title>502 Bad Gateway</title>"
                       "<style>body { font-family: sans-serif; }</style></head>\n<body>"
                       "<h1>Bad Gateway</h1>\n<p>The proxy server received an invalid&nbsp;response.</p>\n";
    for (int i = 0; i < 120; ++i) page += "<p>Detail line " + std::to_string(i) + " of the reply.</p>\n";
    page += "<hr><address>gateway at 127.0.0.1 Port 8080</address></body></html>\n";
    return plib::TString(page.c_str());
}

}  // namespace kittest
