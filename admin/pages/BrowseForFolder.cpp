#include "admin/pages/BrowseForFolder.h"

#include <QAbstractItemView>
#include <QDialogButtonBox>
#include <QFileSystemModel>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include "admin/shell/OptionsPage.h"
#include "platform/sys/FileUtil.h"

using plib::TString;

bool IsSelectableFolder(const TString& path) {
    return !path.IsEmpty() && path.ToU16()[0] == u'/' && plib::FileUtil::IsDirectory(path);
}

CFolderPicker::CFolderPicker(QWidget* owner, const TString& title, const TString& initialFolder)
    : QFileDialog(owner, ToQString(title)) {
    // The widget form, so that its OK button can follow the selection.
    setOption(QFileDialog::DontUseNativeDialog, true);
    setOption(QFileDialog::ShowDirsOnly, true);
    setFileMode(QFileDialog::Directory);
    setAcceptMode(QFileDialog::AcceptOpen);
    const QString initial = ToQString(initialFolder);
    if (initial.isEmpty()) {
        setDirectory(QDir::homePath());
    } else {
        m_HasSelection = true;
        // Shown with an empty name field, the folder itself is the selection.
        QFileInfo info(initial);
        setDirectory(info.isDir() ? initial : info.absolutePath());
    }
    // After the dialog's own updates of the button, which run first.
    connect(this, &QFileDialog::currentChanged, this, [this] {
        m_HasSelection = true;
        QTimer::singleShot(0, this, [this] { UpdateOkButton(); });
    });
    connect(this, &QFileDialog::directoryEntered, this, [this] {
        m_HasSelection = true;
        QTimer::singleShot(0, this, [this] { UpdateOkButton(); });
    });
    if (auto* edit = findChild<QLineEdit*>()) {
        connect(edit, &QLineEdit::textChanged, this, [this] {
            m_HasSelection = true;
            QTimer::singleShot(0, this, [this] { UpdateOkButton(); });
        });
    }
    QTimer::singleShot(0, this, [this] { UpdateOkButton(); });
}

TString CFolderPicker::GetSelectedFolder() const {
    if (!m_HasSelection) return TString();
    // An item selected in the list (a typed path selects its item too),
    // else what the name field holds; an empty field stands for the folder
    // shown.
    QString path;
    for (const auto* view : findChildren<QAbstractItemView*>()) {
        if (!view->isVisible() || !view->selectionModel()) continue;
        const QModelIndexList rows = view->selectionModel()->selectedRows();
        if (rows.size() == 1) path = rows.first().data(QFileSystemModel::FilePathRole).toString();
        if (!path.isEmpty()) break;
    }
    if (path.isEmpty()) {
        const auto* edit = findChild<QLineEdit*>();
        const QString typed = edit ? edit->text() : QString();
        path = typed.isEmpty() ? directory().absolutePath() : directory().absoluteFilePath(typed);
    }
    const TString folder = FromQString(QDir::cleanPath(path));
    return IsSelectableFolder(folder) ? folder : TString();
}

QPushButton* CFolderPicker::GetOkButton() const {
    auto* box = findChild<QDialogButtonBox*>();
    return box ? box->button(QDialogButtonBox::Open) : nullptr;
}

void CFolderPicker::UpdateOkButton() {
    if (QPushButton* ok = GetOkButton()) ok->setEnabled(!GetSelectedFolder().IsEmpty());
}

void CFolderPicker::accept() {
    m_Chosen = GetSelectedFolder();
    if (m_Chosen.IsEmpty()) {
        UpdateOkButton();
        return;
    }
    QDialog::accept();  // the answer is GetSelectedFolder, as checked
}

TString BrowseForFolder(QWidget* owner, const TString& title, const TString& initialFolder) {
    CFolderPicker picker(owner, title, initialFolder);
    if (picker.exec() != QDialog::Accepted) return TString();
    return picker.GetChosenFolder();
}
