/*
 * Drives the permissions page from the messages that its page procedure passes on. Initialising
 * sets up the data folder; the first successful activation picks a server that answers, loads its
 * ACL list and builds the editor frame; applying saves through that frame. The frame works
 * directly on serverAcls, so that vector has to stay in place as long as the frame exists.
 */
#include "propsheet/PropertySheetDialog.h"

#include <filesystem>

#include <QVBoxLayout>
#include <QWidget>

#include "admin/connections/HttpResource.h"
#include "admin/dialogs/AclModel.h"
#include "admin/dialogs/AclRequests.h"
#include "admin/shell/instances/LocalInstances.h"
#include "config/ConfigPlatform.h"
#include "platform/net/Socket.h"
#include "platform/sys/DataFolder.h"
#include "propsheet/PropSheetCore.h"

using plib::TString;

// The search starts at the parent, so a procedure set on the page itself is not used. A result of
// 0 can mean no sheet or a sheet that answered 0.
intptr_t SendToSheet(QWidget* page, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    for (QWidget* w = page ? page->parentWidget() : nullptr; w; w = w->parentWidget()) {
        const QVariant proc = w->property(wexashell::kSheetProcProperty);
        if (proc.isValid())
            return reinterpret_cast<wexashell::SHEETPROC>(proc.value<qulonglong>())(w, message, wParam, lParam);
    }
    return 0;
}

CPropertySheetDialog::CPropertySheetDialog(QWidget* page) : QObject(page), m_page(page) {}

CPropertySheetDialog::~CPropertySheetDialog() {
    // The frame is a child window of the page; it goes before the list it edits.
    aclFrame.reset();
}

bool CPropertySheetDialog::OnInitDialog() {
    // This process reads and writes the administrator's own files.
    WexaFtpMisc::DataFolderProgramName() = WexaFtpMisc::GetAdminProgramId();
    WexaFtpMisc::DataFolderServerId() = TString();
    config::SetDataFolder(WexaFtpMisc::GetDataFolder());
    return true;
}

namespace {

std::vector<CRegisteredWexaFtpServer> CandidateServers() {
    std::vector<CRegisteredWexaFtpServer> servers;
    CRegisteredWexaFtpServer::FetchAll(servers);
    for (const auto& local : GetLocalServerRecords()) {
        bool known = false;
        const plib::CInetAddress key = CRegisteredWexaFtpServer::GetCacheKey(local);
        for (const auto& s : servers) {
            const plib::CInetAddress other = CRegisteredWexaFtpServer::GetCacheKey(s);
            known = known || (other.GetHost() == key.GetHost() && other.GetPort() == key.GetPort());
        }
        if (!known && key.GetPort() != 0) servers.push_back(local);
    }
    return servers;
}

}  // namespace

bool CPropertySheetDialog::OnSetActive() {
    // The search and loading happen once. A failed attempt leaves ready false, so the next
    // activation tries again.
    if (ready) return true;
    const std::vector<CRegisteredWexaFtpServer> servers = CandidateServers();
    std::shared_ptr<CRegisteredWexaFtpServer> reached;
    // The first server that accepts a connection wins, in list order, and the probe is closed at
    // once. The lambda writes to locals by reference and reached is read right after, so this call
    // must not return before the lambda has ended.
    RunRequestOffWindowThread([&] {
        for (const auto& record : servers) {
            const plib::CInetAddress address = CRegisteredWexaFtpServer::GetCacheKey(record);
            if (address.GetPort() == 0) continue;
            plib::CIpSocket socket;
            const bool connected = socket.Connect(address);
            socket.Close();
            if (!connected) continue;
            reached = std::make_shared<CRegisteredWexaFtpServer>(record);
            return;
        }
    });
    if (!reached) return false;
    {
        // The record's login is what every connection to the address uses.
        plib::CWriteLocalLock<CRegisteredWexaFtpServer::CLoginCache> cache(CRegisteredWexaFtpServer::GetLoginCache());
        (*cache)[CRegisteredWexaFtpServer::GetCacheKey(*reached)] = *reached;
    }
    server = reached;
    // Loaded into a local first, so a failed request leaves serverAcls unchanged.
    std::vector<CPersistedAcl> acls;
    if (!GetServerAcls(*server, acls)) return false;
    serverAcls = std::move(acls);

    aclFrame = std::make_shared<CAclEditorFrame>(m_page, &serverAcls, server);
    if (!m_page->layout()) {
        auto* layout = new QVBoxLayout(m_page);
        layout->setContentsMargins(0, 0, 0, 0);
    }
    m_page->layout()->addWidget(aclFrame.get());
    // The callback holds this, so the frame must not outlive the dialog object; the destructor
    // drops it first.
    aclFrame->m_OnModified = [this] { NotifyChanged(); };
    aclFrame->Refresh(GetAclNames());
    aclFrame->show();
    ready = true;
    return true;
}

// Mapped afresh on each call, so the names follow the working folder and the folders on disk at
// that moment.
std::vector<TString> CPropertySheetDialog::GetAclNames() const {
    std::vector<std::string> local;
    for (const auto& p : paths) local.push_back(p.ToNarrow());
    return propsheet::MapSelectedPaths(local, std::filesystem::current_path().string());
}

void CPropertySheetDialog::NotifyChanged() {
    SendToSheet(m_page, wexashell::PSM_CHANGED, reinterpret_cast<uintptr_t>(m_page.data()), 0);
}

bool CPropertySheetDialog::OnApply() {
    // Without a frame the page was never successfully activated, so there is nothing to store and
    // applying succeeds.
    if (!aclFrame) return true;
    if (!aclFrame->Save()) return false;
    aclFrame->Refresh(GetAclNames());
    return true;
}

intptr_t CPropertySheetDialog::WindowProc(uint32_t message, uintptr_t, intptr_t) {
    if (message == wexashell::WM_INITDIALOG) return OnInitDialog() ? 1 : 0;
    return 0;
}
