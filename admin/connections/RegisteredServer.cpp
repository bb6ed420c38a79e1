/*
 * Keeps the list of known servers and the logins used to reach them. Stored records go through the
 * shared-list functions of the base class, while a process-wide cache keyed by address holds the
 * logins in use. GetServerCredentials joins the two: it tries the cache, then prefills a record
 * from the stored list, asks through the installed prompt, and writes the answer to both. The rest
 * reads and writes server lists as XML and selects the data folder.
 */
#include "admin/connections/RegisteredServer.h"

#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include "config/ConfigPlatform.h"
#include "config/PersistedUser.h"
#include "platform/sys/DataFolder.h"

using plib::TString;

// Address is not part of the stored form, so a loaded record is identified by its Name.
void CRegisteredWexaFtpServer::Serialize(CXmlArchive& ar) {
    ar.Serialize(TString(u"Name"), Name);
    ar.Serialize(TString(u"UserName"), UserName);
    // The same password rule as the configuration records.
    CPersistedUser::SerializeEncryptedPassword(ar, Password);
}

plib::CInetAddress CRegisteredWexaFtpServer::GetCacheKey(const CRegisteredWexaFtpServer& server) {
    plib::CInetAddress address = server.Address.GetPort() == 0 ? plib::SplitHostAndPort(server.Name) : server.Address;
    if (address.GetHost() == TString(u"0.0.0.0") || address.GetHost() == TString(u"::0"))
        return plib::CInetAddress(TString(u"localhost"), address.GetPort());
    return address;
}

bool CRegisteredWexaFtpServer::WriteShared(std::vector<Ptr> list) {
    const std::filesystem::path file(GetFileName().ToNarrow());
    std::error_code ec;
    // The error code is not looked at: if the folder is still absent, the chmod below fails and
    // nothing is saved.
    std::filesystem::create_directories(file.parent_path(), ec);
    // Closed first, so that the new file is never open to others, even for
    // the moment before its own mode is set.
    if (::chmod(file.parent_path().c_str(), 0700) != 0) return false;
    if (!CBasePersistedObject<CRegisteredWexaFtpServer>::SaveShared(std::move(list))) return false;
    // The mode is set after saving, when the file is sure to exist. False here means the list was
    // written but its mode was not set.
    return ::chmod(file.c_str(), 0600) == 0;
}

namespace {
CRegisteredWexaFtpServer& CacheEntry(CRegisteredWexaFtpServer::CLoginCache& cache, const CRegisteredWexaFtpServer& server) {
    // Indexing inserts an empty entry for an unknown server, so even the getters below need the
    // write lock.
    return cache[CRegisteredWexaFtpServer::GetCacheKey(server)];
}
}  // namespace

TString GetCachedPassword(const CRegisteredWexaFtpServer& server) {
    plib::CWriteLocalLock<CRegisteredWexaFtpServer::CLoginCache> cache(CRegisteredWexaFtpServer::GetLoginCache());
    return CacheEntry(*cache, server).Password;
}

TString GetCachedUserName(const CRegisteredWexaFtpServer& server) {
    plib::CWriteLocalLock<CRegisteredWexaFtpServer::CLoginCache> cache(CRegisteredWexaFtpServer::GetLoginCache());
    return CacheEntry(*cache, server).UserName;
}

bool RenameRegisteredServer(const TString& oldName, const TString& newName) {
    // Held over fetch, remove and save, so the rename is one step for others who take this lock.
    CRegisteredWexaFtpServer::CLock lock;
    CRegisteredWexaFtpServer record;
    if (!CRegisteredWexaFtpServer::Fetch(oldName, record)) return false;
    // A different record already stored under newName is replaced. When both names compare equal,
    // removing newName would delete the very record being renamed.
    if (CRegisteredWexaFtpServer::CompareKeys(oldName, newName) != 0) CRegisteredWexaFtpServer::Remove(newName);
    record.Name = newName;
    return CRegisteredWexaFtpServer::Save(record, oldName);
}

plib::CGuardedValue<CRegisteredWexaFtpServer::CLoginCache>& CRegisteredWexaFtpServer::GetLoginCache() {
    // Never deleted, so the cache stays usable while the process shuts down.
    static auto* cache = new plib::CGuardedValue<CLoginCache>();
    return *cache;
}

void SerializeRegisteredServers(CXmlArchive& ar, const TString& elementName,
                                std::vector<CRegisteredWexaFtpServer>& list) {
    // Serves reading and writing alike; the archive's direction decides which.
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
    // Without a root element the list is left untouched. A root with no matching elements still
    // counts as success.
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
        // Uses find because indexing could insert, which a read lock does not allow. An entry with
        // an empty password counts as a miss and leads to the prompt.
        auto it = cache->find(address);
        if (it != cache->end() && !it->second.Password.IsEmpty()) return it->second;
    }
    CRegisteredWexaFtpServer record;
    record.Name = address.GetHost() + TString(u":") + TString::FromInt(address.GetPort());
    CRegisteredWexaFtpServer stored;
    if (CRegisteredWexaFtpServer::Fetch(record.Name, stored)) record = stored;
    // Set after the stored record has been copied over, which would otherwise overwrite it.
    record.Address = address;

    CredentialsPrompt prompt;
    {
        std::lock_guard<std::mutex> lock(g_promptLock);
        // Copied so that the prompt runs outside the lock and SetCredentialsPrompt is not held up
        // by an open prompt.
        prompt = Prompt();
    }
    TString message = GetSharedLoginText();
    // Cleared once taken, so the message goes with one prompt only.
    GetSharedLoginText() = TString();
    bool remember = false;
    // With no prompt installed, or when it is declined, the caller gets an empty record and
    // nothing is stored or cached.
    if (!prompt || !prompt(record, message, remember)) return CRegisteredWexaFtpServer();

    CRegisteredWexaFtpServer toStore = record;
    // Only the stored copy loses its password; the cache and the caller keep it, so the user is
    // not asked again for this address while the process runs.
    if (!remember) toStore.Password = TString();
    CRegisteredWexaFtpServer::Save(toStore, TString());
    {
        plib::CWriteLocalLock<CRegisteredWexaFtpServer::CLoginCache> cache(CRegisteredWexaFtpServer::GetLoginCache());
        (*cache)[address] = record;
    }
    return record;
}

void UseAdministratorDataFolder() {
    // Both functions here set the same process-wide values, so the last call decides the folder
    // for the whole process.
    WexaFtpMisc::DataFolderProgramName() = TString();
    WexaFtpMisc::DataFolderServerId() = TString();
    config::SetDataFolder(WexaFtpMisc::GetDataFolder());
}

void UseNewInstanceDataFolder(const TString& serverId) {
    WexaFtpMisc::DataFolderProgramName() = WexaFtpMisc::GetServerProgramId();
    WexaFtpMisc::DataFolderServerId() = serverId;
    config::SetDataFolder(WexaFtpMisc::GetDataFolder());
}
