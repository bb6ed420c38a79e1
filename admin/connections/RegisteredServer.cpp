#include "admin/connections/RegisteredServer.h"

#include <mutex>

#include "config/ConfigPlatform.h"
#include "config/PersistedUser.h"
#include "platform/sys/DataFolder.h"

using plib::TString;

void CRegisteredWexaFtpServer::Serialize(CXmlArchive& ar) {
    ar.Serialize(TString(u"Name"), Name);
    ar.Serialize(TString(u"UserName"), UserName);
    // The same password rule as the configuration records.
    CPersistedUser::SerializeEncryptedPassword(ar, Password);
}

plib::CGuardedValue<CRegisteredWexaFtpServer::CLoginCache>& CRegisteredWexaFtpServer::GetLoginCache() {
    static auto* cache = new plib::CGuardedValue<CLoginCache>();
    return *cache;
}

void SerializeRegisteredServers(CXmlArchive& ar, const TString& elementName,
                                std::vector<CRegisteredWexaFtpServer>& list) {
    ar.SerializeAll(elementName, list);
}

void WriteRegisteredServers(plib::CXmlDocument& doc, std::vector<CRegisteredWexaFtpServer>& list,
                            const TString& rootName, const TString& elementName) {
    plib::CXmlNode root = doc.AddChild(rootName);
    CXmlArchive ar(root, true);
    SerializeRegisteredServers(ar, elementName, list);
}

bool ReadRegisteredServers(const TString& path, const TString& elementName,
                           std::vector<CRegisteredWexaFtpServer>& list) {
    plib::CXmlDocument doc;
    doc.LoadFile(path);
    plib::CXmlNode root = doc.GetRoot();
    if (!root.IsValid()) return false;
    CXmlArchive ar(root, false);
    SerializeRegisteredServers(ar, elementName, list);
    return true;
}

TString& GetSharedLoginText() {
    static auto* text = new TString();
    return *text;
}

namespace {
std::mutex g_promptLock;
CredentialsPrompt& Prompt() {
    static auto* prompt = new CredentialsPrompt();
    return *prompt;
}
}  // namespace

void SetCredentialsPrompt(CredentialsPrompt prompt) {
    std::lock_guard<std::mutex> lock(g_promptLock);
    Prompt() = std::move(prompt);
}

CRegisteredWexaFtpServer GetServerCredentials(const plib::CInetAddress& address) {
    {
        plib::CReadLocalLock<CRegisteredWexaFtpServer::CLoginCache> cache(CRegisteredWexaFtpServer::GetLoginCache());
        auto it = cache->find(address);
        if (it != cache->end() && !it->second.Password.IsEmpty()) return it->second;
    }
    CRegisteredWexaFtpServer record;
    record.Name = address.GetHost() + TString(u":") + TString::FromInt(address.GetPort());
    CRegisteredWexaFtpServer stored;
    if (CRegisteredWexaFtpServer::Fetch(record.Name, stored)) record = stored;
    record.Address = address;

    CredentialsPrompt prompt;
    {
        std::lock_guard<std::mutex> lock(g_promptLock);
        prompt = Prompt();
    }
    TString message = GetSharedLoginText();
    GetSharedLoginText() = TString();
    bool remember = false;
    if (!prompt || !prompt(record, message, remember)) return CRegisteredWexaFtpServer();

    CRegisteredWexaFtpServer toStore = record;
    if (!remember) toStore.Password = TString();
    CRegisteredWexaFtpServer::Save(toStore, TString());
    {
        plib::CWriteLocalLock<CRegisteredWexaFtpServer::CLoginCache> cache(CRegisteredWexaFtpServer::GetLoginCache());
        (*cache)[address] = record;
    }
    return record;
}

void UseAdministratorDataFolder() {
    WexaFtpMisc::DataFolderProgramName() = TString();
    WexaFtpMisc::DataFolderServerId() = TString();
    config::SetDataFolder(WexaFtpMisc::GetDataFolder());
}

void UseNewInstanceDataFolder(const TString& serverId) {
    WexaFtpMisc::DataFolderProgramName() = WexaFtpMisc::GetServerProgramId();
    WexaFtpMisc::DataFolderServerId() = serverId;
    config::SetDataFolder(WexaFtpMisc::GetDataFolder());
}
