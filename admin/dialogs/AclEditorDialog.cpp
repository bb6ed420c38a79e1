/*
 * Wraps an ACL editor frame in a modal window with OK and Cancel. Opening it loads the server's
 * ACL list into m_Acls, and the frame edits that same vector through a pointer. A change in the
 * frame enables OK through a callback; OK asks the frame to save and closes the window if that
 * worked, while Cancel drops the local list without sending it.
 */
#include "admin/dialogs/AclEditorDialog.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "admin/shell/kit/ControlIds.h"
#include "admin/shell/kit/Localization.h"
#include "config/PathForms.h"

using plib::TString;

namespace {
TString Tr(const char16_t* text) { return Localization::TranslateText(TString(text)); }
QString Q(const TString& text) { return QString::fromStdU16String(text.ToU16()); }

// A folder's ACL name ends in "/", so that its list covers its content.
std::vector<TString> FolderNames(const std::vector<TString>& paths) {
    std::vector<TString> out;
    for (const TString& p : paths) out.push_back(config::CanonicalFolder(MakeAclName(p)));
    return out;
}
}  // namespace

CAclEditorDialog::CAclEditorDialog(const TString& path, const CServerRecordPtr& server, QWidget* parent)
    : CAclEditorDialog(std::vector<TString>{path}, server, parent) {}

// The paths are turned into folder names before anything else uses them, so the title, GetPaths
// and the frame all see the same form.
CAclEditorDialog::CAclEditorDialog(const std::vector<TString>& paths, const CServerRecordPtr& server, QWidget* parent)
    : CExtNCW(kDialogId, parent), m_Server(server), m_Paths(FolderNames(paths)) {
    setModal(true);
    resize(620, 600);
}

TString CAclEditorDialog::MakeTitle(const std::vector<TString>& paths) {
    TString joined;
    for (size_t i = 0; i < paths.size(); ++i) {
        if (i) joined += TString(u", ");
        joined += paths[i];
    }
    return TranslateFormat(TString(u"Editing permissions for %s"), joined);
}

bool CAclEditorDialog::OnInitDialog() {
    CExtNCW::OnInitDialog();
    setWindowTitle(Q(MakeTitle(m_Paths)));
    // Without the server's list a save would replace every other folder's
    // list with nothing: the frame then stays disabled.
    const bool read = m_Server && GetServerAcls(*m_Server, m_Acls);

    auto* layout = new QVBoxLayout(this);
    m_Frame = new CAclEditorFrame(this, &m_Acls, m_Server);
    layout->addWidget(m_Frame, 1);  // grows with the dialog
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    m_ok = new QPushButton(Q(Tr(u"OK")), this);
    plib::SetControlId(m_ok, kOk);
    m_ok->setDefault(true);
    m_ok->setEnabled(false);  // until the first change
    auto* cancel = new QPushButton(Q(Tr(u"Cancel")), this);
    plib::SetControlId(cancel, kCancel);
    buttons->addWidget(m_ok);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
    AttachControls();

    // Set before Refresh and after m_ok exists, because the callback uses the button.
    m_Frame->m_OnModified = [this] { m_ok->setEnabled(true); };
    m_Frame->EnsureInitialized();
    m_Frame->Refresh(read ? m_Paths : std::vector<TString>());
    AddToolTip(m_ok, Tr(u"Changes will applied immediately."));
    return true;
}

bool CAclEditorDialog::OnCommand(int id) {
    if (id == kOk) {
        OnOK();
        return true;
    }
    if (id == kCancel) {
        reject();
        return true;
    }
    return false;
}

void CAclEditorDialog::OnOK() {
    // After a failed save the dialog stays open with the edits in place, so the user can try again
    // or cancel.
    if (m_Frame && m_Frame->Save()) accept();
}
