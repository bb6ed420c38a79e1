/*
 * Gives the shell tests option pages they can steer, a folder tree of their own, and helpers that
 * drive or read widgets. A test sets the public flags and lists of a CTestPage, lets the frame
 * call its overrides, and then checks the counters these raise. CTestFolders must be made before
 * code that reads its environment variables runs, and must outlive the use of those folders.
 * OnNextModal is called before the dialog opens, since its timer fires inside the dialog's own
 * event loop; FindButton and AllText can then work on the widget it passes on.
 */
#pragma once
// Pages whose behaviour a test sets, and helpers for the window tests.
#include <cstdlib>
#include <functional>
#include <string>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>

#include "admin/shell/OptionsPage.h"

// A page that counts what the frame asks of it.
class CTestPage : public IOptionsPage {
public:
    explicit CTestPage(const QString& name) : m_name(name) {}

    plib::TString GetName() override { return FromQString(m_name); }
    void CreatePageWindow() override {
        ++Created;
        auto* form = new QWidget();
        // The form carries the page name and the edit the name "1000", so a test can find both
        // through findChild.
        form->setObjectName(m_name);
        auto* layout = new QVBoxLayout(form);
        auto* edit = new QLineEdit(form);
        edit->setObjectName(QStringLiteral("1000"));
        layout->addWidget(edit);
        SetPageWindow(form);
    }
    void Reload() override {
        ++Reloads;
        Modified = false;
    }
    bool Save() override {
        // The attempt is counted even when it fails, and a failed save leaves Modified set, so the
        // page still asks to be saved.
        ++Saves;
        if (FailSave) return false;
        Modified = false;
        return true;
    }
    bool IsModified() override { return Modified; }
    bool CanLeave() override {
        ++LeaveAsked;
        return MayLeave;
    }
    bool LoadChildren(COptionsPageList& out) override {
        ++Loads;
        // On failure the caller's list is left as it was.
        if (FailLoad) return false;
        out = Children;
        return true;
    }
    CMenuEntryList GetContextMenuEntries() override { return Menu; }
    bool HideCommitButtons() override { return HideButtons; }
    bool LoadChildrenOnAdd() override { return LoadOnAdd; }
    void OnShow() override { ++Shown; }

    // With the defaults a page is unmodified, can be left, saves and loads without error, and has
    // its children loaded when it is added. A test changes just the flags it is about.
    int Created = 0, Reloads = 0, Saves = 0, LeaveAsked = 0, Loads = 0, Shown = 0;
    bool Modified = false, FailSave = false, MayLeave = true, FailLoad = false, HideButtons = false, LoadOnAdd = true;
    COptionsPageList Children;
    CMenuEntryList Menu;

private:
    QString m_name;
};

// A page that overrides only what it must.
class CPlainPage : public IOptionsPage {
public:
    plib::TString GetName() override { return u"Plain"; }
    void CreatePageWindow() override { SetPageWindow(new QWidget()); }
    void Reload() override {}
    bool Save() override { return true; }
};

inline std::shared_ptr<CTestPage> MakePage(const QString& name) {
    return std::make_shared<CTestPage>(name);
}

// Points every folder the programs use into one temporary folder.
struct CTestFolders {
    // The folder and its contents are deleted together with this object.
    QTemporaryDir dir;
    CTestFolders() {
        const std::string root = dir.path().toStdString();
        // The last argument, 1, replaces a value inherited from the environment, so a test cannot
        // reach the user's real folders. The subfolders are only named here, not created.
        setenv("WEXAFTP_USER_APPDATA", (root + "/user").c_str(), 1);
        setenv("WEXAFTP_COMMON_APPDATA", (root + "/common").c_str(), 1);
        setenv("WEXAFTP_RUNTIME_DIR", (root + "/run").c_str(), 1);
        setenv("WEXAFTP_CONFIG_DIR", (root + "/config").c_str(), 1);
    }
};

// Runs action on the next modal dialog once it is shown.
inline void OnNextModal(std::function<void(QWidget*)> action) {
    auto* timer = new QTimer();
    timer->setInterval(20);
    // Polls every 20 ms until a modal dialog is visible. The action is captured by value because
    // OnNextModal has long returned by then.
    QObject::connect(timer, &QTimer::timeout, [timer, action] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible()) return;
        // Stopped before the action runs: the action may spin an event loop, and a running timer
        // would then fire it a second time. deleteLater is used because the timer is still inside
        // its own signal, and deleting it now would destroy the running lambda.
        timer->stop();
        timer->deleteLater();
        action(modal);
    });
    timer->start();
}

// The first button of a window whose text begins with the given text.
inline QAbstractButton* FindButton(QWidget* window, const QString& start) {
    for (QAbstractButton* button : window->findChildren<QAbstractButton*>()) {
        // Hidden buttons are passed over. The comparison is case-sensitive and sees the raw text,
        // including an "&" that marks a shortcut.
        if (button->isVisible() && button->text().startsWith(start)) return button;
    }
    return nullptr;
}

// The whole text of a window (labels, buttons, text views).
inline QString AllText(QWidget* window) {
    // The parts are grouped by widget kind, not by place in the window, and hidden widgets are
    // included. Line edits are not read, so their contents cannot be checked this way.
    QStringList parts{window->windowTitle()};
    for (QLabel* label : window->findChildren<QLabel*>()) parts << label->text();
    for (QAbstractButton* button : window->findChildren<QAbstractButton*>()) parts << button->text();
    for (QTextEdit* text : window->findChildren<QTextEdit*>()) parts << text->toPlainText();
    for (QPlainTextEdit* text : window->findChildren<QPlainTextEdit*>()) parts << text->toPlainText();
    return parts.join(QStringLiteral("\n"));
}
