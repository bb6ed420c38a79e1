/*
 * Serves the single server settings record as XML under the name "settings". A read adds the
 * machine's local addresses to a copy of the record. A write reads the body over another copy,
 * restores the bans, makes sure the base directory exists, tells the domains and saves last, so an
 * exception at any earlier step leaves the stored record unchanged.
 */
#include "admin_backend/SettingsDomain.h"

#include <cerrno>

#include "admin_backend/ServerInstance.h"
#include "platform/core/WinError.h"
#include "platform/sys/FileUtil.h"

using plib::TString;
using Exception = IResourceDomain::CProcessingException;

namespace {

const TString kSettingsName = u"settings";
using SettingsStore = CBasePersistedObject<CPersistedWexaFtpSettings>;

void CheckName(const TString& name) {
    if (name != kSettingsName) throw Exception(1, TString(u"Resource ") + name + u" not found");
}

bool IsDirectory(const TString& path) {
    struct stat st;
    return !path.IsEmpty() && ::stat(path.ToNarrow().c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void EraseBans(CPersistedWexaFtpSettings::CBanSet& bans, const std::vector<TString>& names) {
    // Walks the whole set for each name because the match ignores case, so one name can remove
    // several entries. erase returns the next iterator; advancing the erased one would be invalid.
    for (const auto& n : names)
        for (auto it = bans.begin(); it != bans.end();) it = it->Name.EqualsNoCase(n) ? bans.erase(it) : std::next(it);
}

}  // namespace

void CRuntimeServerSettings::Serialize(CXmlArchive& ar) {
    CPersistedWexaFtpSettings::Serialize(ar);
    SerializeLocalAddresses(ar, u"LocalAddress", LocalAddresses);
}

void CRuntimeServerSettings::SerializeLocalAddresses(CXmlArchive& ar, const TString& name,
                                                     std::vector<plib::CInetAddress>& addresses) {
    if (ar.IsStoring()) {
        for (const auto& a : addresses) {
            ar.EnterElement(name);
            ar.WriteString(u"Ip", a.GetHost());
            // Port 0 is left out and reading starts from 0, so an address without a port comes
            // back unchanged.
            if (a.GetPort() != 0) ar.WriteInt(u"Port", a.GetPort());
            ar.LeaveElement();
        }
        return;
    }
    // Loading replaces the list rather than adding to it.
    addresses.clear();
    while (ar.EnterElement(name)) {
        TString ip;
        int32_t port = 0;
        ar.ReadString(u"Ip", ip);
        ar.ReadInt(u"Port", port);
        // Has to be left before the loop enters the next element of that name.
        ar.LeaveElement();
        addresses.emplace_back(ip, port);
    }
}

TString CRuntimeServerSettings::BuildDocument(std::vector<CRuntimeServerSettings>& list, const TString& rootName) {
    plib::CXmlDocument document;
    plib::CXmlNode root = document.AddChild(rootName);
    CXmlArchive archive(root, true);
    archive.SerializeAll(u"Resource", list);
    return document.GetXml();
}

bool ReadSettingsFromXml(const TString& text, CPersistedWexaFtpSettings& settings) {
    plib::CXmlDocument document;
    // Returns before the record is touched, so a false result leaves the settings as they were.
    if (!document.LoadXml(text) || !document.GetRoot().IsValid()) return false;
    CXmlArchive archive(document.GetRoot(), false);
    settings.Serialize(archive);
    return true;
}

IResourceDomain::Bytes CServerSettingsResourceDomain::Get(const TString& name) {
    CheckName(name);
    SettingsStore::LoadAll();
    SettingsStore::CLock lock;
    std::vector<CRuntimeServerSettings> list{CRuntimeServerSettings(CPersistedWexaFtpSettings::GetCurrent())};
    // The addresses carry port 0, so the reply holds just their "Ip".
    for (const auto& a : plib::GetLocalAddresses())
        list.front().LocalAddresses.emplace_back(plib::CInetAddress::GetNumericHost(a), 0);
    std::string text = CRuntimeServerSettings::BuildDocument(list, u"Settings").ToAnsi();
    return Bytes(text.begin(), text.end());
}

void CServerSettingsResourceDomain::Put(const TString& name, const Bytes& body) {
    CheckName(name);
    SettingsStore::LoadAll();
    // Held from reading the current record until the save, so that another request cannot change
    // the record in between.
    SettingsStore::CLock lock;
    CPersistedWexaFtpSettings stored = CPersistedWexaFtpSettings::GetCurrent();
    CPersistedWexaFtpSettings settings = stored;
    TString text;
    plib::CXmlDocument document = ParseBody(body, text);
    CXmlArchive archive(document.GetRoot(), false);
    settings.Serialize(archive);
    // Bans stay under the server's control; a request can only lift them.
    settings.UserBans = stored.UserBans;
    settings.IpBans = stored.IpBans;
    // The names to lift come from the body: with bans on "ann" and "bob", an unban of "Bob" leaves
    // "ann". Both unban lists are then cleared, so they act once and are not stored.
    EraseBans(settings.UserBans, settings.UserUnbans);
    EraseBans(settings.IpBans, settings.IpUnbans);
    settings.UserUnbans.clear();
    settings.IpUnbans.clear();

    plib::FileUtil::CreateDirectories(settings.BaseDir);
    // Read straight after the creation attempt, before the directory test can disturb it.
    uint32_t error = plib::GetLastError();
    // The directory itself decides, not the outcome of the creation, so one that already exists
    // passes.
    if (!IsDirectory(settings.BaseDir)) {
        // Error 0 would put a success text into the refusal.
        if (error == 0) error = 3;
        throw Exception(1, TString(u"Directory ") + settings.BaseDir +
                               u" was not found on the server, and it could not be created:\r\n" +
                               plib::WinErrorMessage(error));
    }
    // A domain that throws here prevents the save, though the domains before it in the list have
    // already been told.
    NotifyDomains(settings);
    if (!SettingsStore::Save(settings, TString())) throw Exception(4, u"Internal server error");
}

void CServerSettingsResourceDomain::Delete(const TString&) {
    throw Exception(2, u"Deleting is not supported for this resource");
}

void CServerSettingsResourceDomain::NotifyDomains(const CPersistedWexaFtpSettings& settings) {
    // Works on a copy of the list, which keeps the domains alive during the calls. After the
    // instance has released them the list is empty and nobody is told.
    ServerInstanceResourceDomain::DomainList domains = ServerInstanceResourceDomain::GetResourceDomains();
    for (const auto& d : domains)
        if (d) d->OnServerSettingsChanging(settings);
}
