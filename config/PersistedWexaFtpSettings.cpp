#include "config/PersistedWexaFtpSettings.h"

#include <atomic>
#include <ctime>
#include <mutex>
#include <utility>

#include "config/PathForms.h"

using plib::TString;

void CAttackProtection::Serialize(CXmlArchive& ar) {
    ar.Serialize(TString("NumberOfConnectionsToBecomeFlooder"), NumberOfConnectionsToBecomeFlooder);
    ar.Serialize(TString("SecondsToCountFlood"), SecondsToCountFlood);
    ar.Serialize(TString("MinutesToBanFlooder"), MinutesToBanFlooder);
    ar.Serialize(TString("InvalidLoginAttemptsToLockAccount"), InvalidLoginAttemptsToLockAccount);
    ar.Serialize(TString("MinutesToLockAccount"), MinutesToLockAccount);
    ar.Serialize(TString("InvalidLoginAttemptsToBanIp"), InvalidLoginAttemptsToBanIp);
    ar.Serialize(TString("MinutesToBanIp"), MinutesToBanIp);
}

CPersistedWexaFtpSettings::CBanEntry::CBanEntry(const TString& name, int32_t minutes)
    : StartTime(static_cast<int64_t>(std::time(nullptr))),
      Duration(minutes == -1 ? -1 : static_cast<int32_t>(static_cast<int64_t>(minutes) * 60)),
      Name(name) {}

void CPersistedWexaFtpSettings::CBanEntry::Serialize(CXmlArchive& ar) {
    ar.Serialize(TString("Name"), Name);
    ar.Serialize(TString("StartTime"), StartTime);
    uint32_t d = static_cast<uint32_t>(Duration);
    ar.Serialize(TString("Duration"), d);
    Duration = static_cast<int32_t>(d);
}

CPersistedWexaFtpSettings::CPersistedWexaFtpSettings()
    : Name(GetSettingsName()), Welcome(GetDefaultWelcomeMessage()) {
    Restrictions.IpRestriction.insert(CIpRestrictionEntry(TString("*")));
}

bool CPersistedWexaFtpSettings::operator==(const CPersistedWexaFtpSettings& o) const {
    return Name == o.Name && Description == o.Description && BaseDir == o.BaseDir && Restrictions == o.Restrictions &&
           AttackProtection == o.AttackProtection && UserBans == o.UserBans && IpBans == o.IpBans &&
           UserUnbans == o.UserUnbans && IpUnbans == o.IpUnbans && EnableCrashReporting == o.EnableCrashReporting &&
           Welcome == o.Welcome;
}

void CPersistedWexaFtpSettings::SerializeBans(CXmlArchive& ar, const TString& name, CBanSet& bans) {
    if (ar.IsStoring()) {
        for (const auto& b : bans) {
            CBanEntry copy = b;
            ar.EnterElement(name);
            copy.Serialize(ar);
            ar.LeaveElement();
        }
        return;
    }
    bans.clear();
    while (ar.EnterElement(name)) {
        CBanEntry entry;
        entry.StartTime = static_cast<int64_t>(std::time(nullptr));
        entry.Serialize(ar);
        ar.LeaveElement();
        bans.insert(entry);
    }
}

void CPersistedWexaFtpSettings::SerializeUnbans(CXmlArchive& ar, const TString& name, std::vector<TString>& names) {
    ar.SerializeStringList(name, names);
}

void CPersistedWexaFtpSettings::SerializeMessages(CXmlArchive& ar, TString& welcome) {
    ar.Serialize(TString("Welcome"), welcome);
}

void CPersistedWexaFtpSettings::Serialize(CXmlArchive& ar) {
    if (ar.IsStoring()) BaseDir = config::CanonicalFolder(BaseDir.TrimRight(TString("/")));
    Name = GetSettingsName();
    ar.Serialize(TString("Description"), Description);
    ar.Serialize(TString("BaseDir"), BaseDir);
    if (ar.EnterElement(TString("Restrictions"))) {
        Restrictions.Serialize(ar);
        ar.LeaveElement();
    }
    if (ar.EnterElement(TString("AttackProtection"))) {
        AttackProtection.Serialize(ar);
        ar.LeaveElement();
    }
    SerializeBans(ar, TString("UserBans"), UserBans);
    SerializeUnbans(ar, TString("UserUnbans"), UserUnbans);
    SerializeBans(ar, TString("IpBans"), IpBans);
    SerializeUnbans(ar, TString("IpUnbans"), IpUnbans);
    if (ar.EnterElement(TString("Messages"))) {
        SerializeMessages(ar, Welcome);
        ar.LeaveElement();
    }
    ar.Serialize(TString("EnableCrashReporting"), EnableCrashReporting);
}

CPersistedWexaFtpSettings::Ptr CPersistedWexaFtpSettings::GetCurrentShared() {
    {
        const CRecords& cache = LoadAll();
        CReadLock lock;
        if (!cache.empty()) return cache.Pointers().front();
    }
    CLock lock;
    if (!LoadAll().empty()) return LoadAll().Pointers().front();
    auto def = std::make_shared<CPersistedWexaFtpSettings>();
    Save(*def, TString());
    return def;
}

CPersistedWexaFtpSettings CPersistedWexaFtpSettings::GetCurrent() {
    MergeBeforeWrite();  // a copy shows the bans made so far
    return *GetCurrentShared();
}

namespace {

struct CPendingBans {
    std::mutex Lock;
    CPersistedWexaFtpSettings::CBanSet Users;
    CPersistedWexaFtpSettings::CBanSet Addresses;
    // Entries in both, so that a check with none waiting takes no lock.
    std::atomic<size_t> Count{0};
    // The data folder they were made for: a store read from another folder
    // drops them, as it drops the changes its file had not taken yet.
    uint64_t FolderVersion = 0;
    CPersistedWexaFtpSettings::CBanSet& Of(bool userBan) { return userBan ? Users : Addresses; }
    // Under Lock: false (and nothing held any more) when the folder changed.
    bool ForThisFolder() {
        const uint64_t version = config::SetDataFolderVersion();
        if (version == FolderVersion) return true;
        Users.clear();
        Addresses.clear();
        Count.store(0, std::memory_order_release);
        FolderVersion = version;
        return false;
    }
};

CPendingBans& PendingBans() {
    static CPendingBans* pending = new CPendingBans();  // kept to the end of the process
    return *pending;
}

// A waiting ban goes in unless the record's own ban of that name is still in force.
void MergeBans(CPersistedWexaFtpSettings::CBanSet& into, const CPersistedWexaFtpSettings::CBanSet& from, int64_t now) {
    for (const auto& ban : from) {
        auto it = into.find(ban);
        if (it != into.end()) {
            if (it->InForceAt(now)) continue;
            into.erase(it);
        }
        into.insert(ban);
    }
}

}  // namespace

bool CPersistedWexaFtpSettings::HasPendingBan(bool userBan, const TString& name, int64_t now) {
    CPendingBans& pending = PendingBans();
    if (pending.Count.load(std::memory_order_acquire) == 0) return false;
    CBanEntry probe;
    probe.Name = name;
    std::lock_guard<std::mutex> guard(pending.Lock);
    if (!pending.ForThisFolder()) return false;
    const CBanSet& bans = pending.Of(userBan);
    const auto it = bans.find(probe);
    return it != bans.end() && it->InForceAt(now);
}

bool CPersistedWexaFtpSettings::AddPendingBan(bool userBan, const CBanEntry& ban) {
    CPendingBans& pending = PendingBans();
    {
        std::lock_guard<std::mutex> guard(pending.Lock);
        pending.ForThisFolder();
        CBanSet& bans = pending.Of(userBan);
        const auto [it, added] = bans.insert(ban);
        if (added) {
            pending.Count.fetch_add(1, std::memory_order_release);
        } else {
            // A waiting ban whose time ran out before it went in gives way.
            if (it->InForceAt(ban.StartTime)) return false;
            bans.insert(bans.erase(it), ban);
        }
    }
    WriteSoon();
    return true;
}

void CPersistedWexaFtpSettings::MergeBeforeWrite() {
    CPendingBans& pending = PendingBans();
    if (pending.Count.load(std::memory_order_acquire) == 0) return;
    GetCurrentShared();  // makes sure a record exists
    // The record replaced is freed after the lock: with every ban in it,
    // that takes a while.
    Ptr replaced;
    CLock lock;
    CBanSet users, addresses;
    {
        std::lock_guard<std::mutex> guard(pending.Lock);
        if (!pending.ForThisFolder()) return;
        users = pending.Users;
        addresses = pending.Addresses;
    }
    if (users.empty() && addresses.empty()) return;
    const CRecords& entries = LoadAll();
    if (entries.empty()) return;
    replaced = entries.Pointers().front();
    CPersistedWexaFtpSettings record = *replaced;
    const auto now = static_cast<int64_t>(std::time(nullptr));
    MergeBans(record.UserBans, users, now);
    MergeBans(record.IpBans, addresses, now);
    // A file that could not be read takes no saves: the bans stay in memory.
    if (!IsCorrupt())
        SaveLater(std::move(record));
    else
        UpdateCounters(record.Name, [&](CPersistedWexaFtpSettings& r) { r = std::move(record); });
    // Taken out only now, under the store's lock: a check that finds a ban
    // gone from here finds it in the record. One that was replaced meanwhile
    // stays for the next merge.
    std::lock_guard<std::mutex> guard(pending.Lock);
    size_t taken = 0;
    for (auto [from, merged] : {std::pair{&pending.Users, &users}, std::pair{&pending.Addresses, &addresses}})
        for (const auto& ban : *merged) {
            const auto it = from->find(ban);
            if (it == from->end() || !(*it == ban)) continue;
            from->erase(it);
            ++taken;
        }
    pending.Count.fetch_sub(taken, std::memory_order_release);
}
