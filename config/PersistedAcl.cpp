/*
 * Keeps access records by path and decides from them what a user may do. HasAccess walks from the
 * path up to "/" until a record stops the inheritance, gathers the values of the user and of the
 * user's groups, and sorts them so that the negative ones, which deny, come before the grants.
 * Grants then works through the requested bits in that order. The walk is a binary search, so
 * names must be canonical and the list sorted by name. Changes run under CLock and save either one
 * record or the whole list.
 */
#include "config/PersistedAcl.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "config/ConfigPlatform.h"
#include "config/PathForms.h"
#include "config/PersistedUserGroup.h"

using plib::TString;

namespace {
// Guards the account name; the version beside it can be read without the lock.
std::mutex g_unrestrictedMutex;
TString g_unrestricted;
std::atomic<uint64_t> g_unrestrictedVersion{0};

// Negates as unsigned, since negating the lowest int32_t as signed would overflow: -5 gives 5, and
// the lowest value gives 0x80000000.
uint32_t Magnitude(int32_t v) { return v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v); }

// The user entries of a record with many of them, by name with case ignored
// (as names compare): a check then costs one lookup for the record instead
// of a comparison per entry. Stored records never change; the map holds the
// records it indexes, so an address is never another record's while in it.
constexpr size_t kIndexedEntries = 32;
// Bounds of what the indexes of one generation hold beside the records.
constexpr size_t kMaxIndexedRecords = 4096;
constexpr size_t kMaxIndexedEntries = size_t{1} << 22;

// Keyed by the lowered name, as a comparison without case lowers both.
using CEntryIndex = std::unordered_map<TString, std::vector<int32_t>>;

// Looks in three places: the thread's last record, the shared map, and then a new index built
// under the lock, so that threads asking together do not build it twice. The record must not be
// null.
std::shared_ptr<const CEntryIndex> EntryIndexOf(const CPersistedAcl::Ptr& record) {
    struct CIndexes {
        std::mutex lock;
        uint64_t generation = 0;
        size_t entries = 0;
        std::unordered_map<const CPersistedAcl*, std::pair<CPersistedAcl::Ptr, std::shared_ptr<const CEntryIndex>>> of;
    };
    static CIndexes& indexes = *new CIndexes;  // kept to the end of the process
    const uint64_t generation = config::GetStoreGeneration();
    // The thread's last record is found without the lock, which a preempted
    // holder would make every session wait for. Held weakly: the record, so
    // its address is still its own, and the index, which the map keeps.
    struct CSeen {
        // The store generation starts at 1, so a fresh thread does not match here.
        uint64_t Generation = 0;
        std::weak_ptr<const CPersistedAcl> Record;
        std::weak_ptr<const CEntryIndex> Index;
    };
    thread_local CSeen t_seen;
    // owner_before being false both ways means both pointers share one owner, which tells more
    // than an equal address. If the map has dropped the index meanwhile, lock() gives null and the
    // search goes on below.
    if (t_seen.Generation == generation && !t_seen.Record.expired() && !t_seen.Record.owner_before(record) &&
        !record.owner_before(t_seen.Record))
        if (std::shared_ptr<const CEntryIndex> seen = t_seen.Index.lock()) return seen;
    std::lock_guard<std::mutex> guard(indexes.lock);
    auto remember = [&](const std::shared_ptr<const CEntryIndex>& index) {
        t_seen = CSeen{generation, record, index};
        return index;
    };
    auto it = indexes.of.find(record.get());
    // An entry of another generation is passed over even when the address matches; the step below
    // clears it.
    if (indexes.generation == generation && it != indexes.of.end()) return remember(it->second.second);
    // Everything is dropped at once instead of by age. Callers still using an index hold it
    // through their own shared_ptr. A single record above the entry bound is still indexed, alone
    // after the clearing.
    if (indexes.generation != generation || indexes.of.size() >= kMaxIndexedRecords ||
        indexes.entries + record->Entries.size() > kMaxIndexedEntries) {
        indexes.of.clear();  // the records of older generations go
        indexes.entries = 0;
        indexes.generation = generation;
    }
    auto index = std::make_shared<CEntryIndex>();
    // Entries that differ only in case, such as "Bob" and "bob", gather their values under one
    // key, as the entry by entry comparison would find both.
    for (const CAclEntry& e : record->Entries) (*index)[e.Name.MakeLower()].push_back(e.Access);
    indexes.of.emplace(record.get(), std::make_pair(record, index));
    indexes.entries += record->Entries.size();
    return remember(index);
}
}  // namespace

bool CAclPrincipal::Matches(const CAclPrincipal& principal, const TString& userName) {
    // A group principal matches through membership, so its name is not compared with the user's
    // name.
    if (principal.IsGroup) return CPersistedUserGroup::IsMember(principal.Name, userName);
    return principal.Name.EqualsNoCase(userName);
}

void CAclEntry::Serialize(CXmlArchive& ar) {
    ar.Serialize(TString("Name"), Name);
    ar.Serialize(TString("Access"), Access);
}

TString CPersistedAcl::CanonicalName(const TString& path) {
    // An empty name stays empty; CanonicalPath would turn it into "/", and a record without a name
    // would become that of the root. The trailing "/" is kept otherwise, so "/a" and "/a/" are two
    // records.
    if (path.IsEmpty()) return path;
    return config::CanonicalPath(path, true);
}

// The name is brought into its held form before writing and again after reading, so a file with
// other spellings still gives names that the lookups find.
void CPersistedAcl::Serialize(CXmlArchive& ar) {
    if (ar.IsStoring()) Name = CanonicalName(Name);
    ar.Serialize(TString("Name"), Name);
    // Without an owner no element is written. Loading always tries to enter it.
    if (!ar.IsStoring() || Owner.IsGroup || !Owner.Name.IsEmpty()) {
        if (ar.EnterElement(TString("Owner"))) {
            ar.Serialize(TString("IsGroup"), Owner.IsGroup);
            ar.Serialize(TString("Name"), Owner.Name);
            ar.LeaveElement();
        }
    }
    ar.Serialize(TString("InheritParent"), InheritParent);
    ar.SerializeAll(TString("Entries"), Entries);
    ar.SerializeAll(TString("GroupEntries"), GroupEntries);
    if (!ar.IsStoring()) {
        Name = CanonicalName(Name);
        SortEntries();
    }
}

// Orders by exact name, then by value, so the same entries end up in the same order whatever their
// order in the file.
void CPersistedAcl::SortEntries() {
    auto less = [](const CAclEntry& a, const CAclEntry& b) {
        if (a.Name != b.Name) return a.Name < b.Name;
        return a.Access < b.Access;
    };
    std::stable_sort(Entries.begin(), Entries.end(), less);
    std::stable_sort(GroupEntries.begin(), GroupEntries.end(), less);
}

bool CPersistedAcl::Fetch(const TString& path, CPersistedAcl& out) {
    return CBasePersistedObject<CPersistedAcl>::Fetch(CanonicalName(path), out);
}

// Tells whether the record changes nothing against its parent: it inherits, names no owner, and
// has only zero values. Such entries count as absent.
bool CPersistedAcl::IsDefault(const CPersistedAcl& acl) {
    if (!acl.InheritParent || !acl.Owner.Name.IsEmpty()) return false;
    for (const auto& e : acl.Entries)
        if (e.Access != 0) return false;
    for (const auto& e : acl.GroupEntries)
        if (e.Access != 0) return false;
    return true;
}

namespace {

// Each folder of the path, nearest first (the path itself when it names no
// folder, then every folder that holds it, up to "/"), is one lookup in a
// list sorted by name; the names are views into the path.
template <class List, class Record, class Add>
void WalkChain(const TString& rawPath, const List& records, Record record, Add add) {
    // CanonicalName leaves an empty path empty, so it is replaced by the root first.
    const TString path = CPersistedAcl::CanonicalName(rawPath.IsEmpty() ? TString("/") : rawPath);
    const std::u16string_view text = path.View();  // up to its first NUL, as a name compares
    auto lookup = [&](std::u16string_view name) -> bool {
        auto it = std::lower_bound(records.begin(), records.end(), name, [&](const auto& r, std::u16string_view n) {
            return record(r).Name.View() < n;
        });
        // A folder without a record does not stop the walk. A record found is added first, and its
        // InheritParent then decides about the folders above.
        if (it == records.end() || record(*it).Name.View() != name) return true;
        add(*it);
        return record(*it).InheritParent;
    };
    // "/a/b" looks up "/a/b", "/a/" and "/", while "/a/b/" starts with itself as a folder and is
    // not looked up twice.
    if ((text.empty() || text.back() != u'/') && !lookup(text)) return;
    for (size_t end = text.size(); end > 0; --end)
        if (text[end - 1] == u'/' && !lookup(text.substr(0, end))) return;
}

}  // namespace

// A list passed in must be sorted by name with canonical names, as it is searched by halving. The
// result holds copies that the caller may change.
std::vector<CPersistedAcl> CPersistedAcl::GetAclChain(const TString& rawPath, const std::vector<CPersistedAcl>* records) {
    std::vector<CPersistedAcl> chain;
    if (records) {
        WalkChain(rawPath, *records, [](const CPersistedAcl& r) -> const CPersistedAcl& { return r; },
                  [&](const CPersistedAcl& r) { chain.push_back(r); });
        return chain;
    }
    for (const Ptr& r : GetSharedChain(rawPath)) chain.push_back(*r);
    return chain;
}

// Returns shared pointers instead of copies. They keep the records alive once the lock is gone, so
// the access check works on them without it.
std::vector<CPersistedAcl::Ptr> CPersistedAcl::GetSharedChain(const TString& rawPath) {
    const CRecords& entries = LoadAll();
    CReadLock lock;
    std::vector<Ptr> chain;
    WalkChain(rawPath, entries.Pointers(), [](const Ptr& r) -> const CPersistedAcl& { return *r; },
              [&](const Ptr& r) { chain.push_back(r); });
    return chain;
}

std::vector<int32_t> CPersistedAcl::GetUserAccess(const TString& path, const TString& userName, CAclPrincipal& owner) {
    return GetUserAccess(GetSharedChain(path), userName, owner);
}

std::vector<int32_t> CPersistedAcl::GetUserAccess(const std::vector<Ptr>& chain, const TString& userName,
                                                  CAclPrincipal& owner) {
    std::vector<int32_t> values;
    for (const Ptr& record : chain) {
        const CPersistedAcl& acl = *record;
        bool tookOwner = false;
        // The nearest named owner wins. An owner the caller passes in already filled is kept.
        if (!acl.Owner.Name.IsEmpty() && owner.Name.IsEmpty()) {
            owner = acl.Owner;
            tookOwner = true;
        }
        // Without a user only the owner is wanted: the walk ends as soon as one is found, and no
        // values are returned.
        if (userName.IsEmpty()) {
            if (tookOwner) break;
            continue;
        }
        // From 32 entries on, the index replaces the loop; both ignore case and give the same
        // values.
        if (acl.Entries.size() >= kIndexedEntries) {
            const std::shared_ptr<const CEntryIndex> index = EntryIndexOf(record);
            auto found = index->find(userName.MakeLower());
            if (found != index->end()) values.insert(values.end(), found->second.begin(), found->second.end());
        } else {
            for (const auto& e : acl.Entries)
                if (e.Name.EqualsNoCase(userName)) values.push_back(e.Access);
        }
        for (const auto& e : acl.GroupEntries)
            if (CPersistedUserGroup::IsMember(e.Name, userName)) values.push_back(e.Access);
    }
    // Puts the negative values first, which Grants depends on.
    std::sort(values.begin(), values.end());
    return values;
}

bool CPersistedAcl::HasAccess(const TString& userName, const TString& path, int32_t requested, CAclPrincipal& owner) {
    TString unrestricted = GetUnrestrictedAccount();
    // The unrestricted account passes before the records are read, so owner stays as the caller
    // passed it.
    if (!unrestricted.IsEmpty() && unrestricted.EqualsNoCase(userName)) return true;
    return Grants(GetUserAccess(path, userName, owner), requested);
}

// Needs ascending values. Requesting 6 with {-8, 2, 4}: 8 shares no bit with 6, then 2 leaves 4
// and 4 leaves 0, so it is granted. With {-4, 6} the denial hits bit 4 first and the answer is
// false. Were a grant to come earlier, it would clear the bit and the denial would miss it. A
// request of 0 is granted even without values.
bool CPersistedAcl::Grants(const std::vector<int32_t>& access, int32_t requested) {
    uint32_t remaining = Magnitude(requested);
    for (int32_t v : access) {
        if (v < 0) {
            if (Magnitude(v) & remaining) return false;
        } else {
            remaining &= ~static_cast<uint32_t>(v);
        }
    }
    return remaining == 0;
}

// Checks for exactly these rights, with a negative value standing for denied ones. For 6, {2, 4}
// fits; {2} covers too little, {2, 8} brings a foreign bit, and {-2} has the wrong sign. Without
// values only 0 fits.
bool CPersistedAcl::IsAccessExactly(const TString& path, const TString& userName, int32_t rights) {
    CAclPrincipal owner;
    uint32_t mask = Magnitude(rights);
    uint32_t covered = 0;
    for (int32_t v : GetUserAccess(path, userName, owner)) {
        if ((v < 0) != (rights < 0)) return false;
        uint32_t m = Magnitude(v);
        if ((m & mask) != m) return false;
        covered |= m;
    }
    return covered == mask;
}

bool CPersistedAcl::SetOwner(const TString& path, const TString& userName, const CAclPrincipal& currentOwner) {
    // Nothing is saved when the user already matches the owner, which includes being a member of
    // an owning group.
    if (CAclPrincipal::Matches(currentOwner, userName)) return false;
    // Held from the fetch to the save, so that a change made by another thread in between is not
    // overwritten.
    CLock lock;
    CPersistedAcl acl;
    TString name = CanonicalName(path);
    if (!CBasePersistedObject<CPersistedAcl>::Fetch(name, acl)) {
        // A path without a record gets a new one with default settings, which then carries only
        // the name and the owner.
        acl = CPersistedAcl();
        acl.Name = name;
    }
    acl.Owner = CAclPrincipal(false, userName);
    // New files and folders take owners on the way of transfers: the file
    // is written off that way.
    config::Log(config::LOG_LOGIC, TString("Saving ") + GetItemName() + TString(" ") + acl.Name);
    return SaveLater(acl);
}

bool CPersistedAcl::RemoveAclsOfFolder(const TString& rawPath) {
    const CRecords& entries = LoadAll();
    CLock lock;
    // Both forms are needed: for "/a/b", the prefix "/a/b/" takes the folder and all below it, and
    // the exact form takes a record named "/a/b". "/a/bc" matches neither and stays.
    TString exact = config::CanonicalPath(rawPath, false);
    TString folder = config::CanonicalFolder(rawPath);
    config::Log(config::LOG_LOGIC, TString("Removing ") + GetItemName() + TString(" ") + folder);
    std::vector<CPersistedAcl> kept;
    bool erased = false;
    for (const auto& acl : entries) {
        if (acl.Name.StartsWith(folder) || (exact != TString("/") && acl.Name == exact)) {
            erased = true;
            continue;
        }
        kept.push_back(acl);
    }
    // One write for the whole tree: either all of it goes or nothing does.
    return erased ? SaveAll(kept) : false;
}

// Moves this one record only; records below a renamed folder keep their names. Returns false when
// the old name has no record, and nothing is written then.
bool CPersistedAcl::Rename(const TString& oldName, const TString& newName) {
    const CRecords& entries = LoadAll();
    CLock lock;
    TString from = CanonicalName(oldName);
    TString to = CanonicalName(newName);
    config::Log(config::LOG_LOGIC, TString("Renaming ") + GetItemName() + TString(" ") + from + TString(" into ") + to);
    auto it = LowerBound(entries, from);
    if (it == entries.end() || it->Name != from) return false;
    std::vector<CPersistedAcl> list;
    // The stored records stay as they are: the new name goes into a copy, and the copied list is
    // saved whole.
    list.reserve(entries.size());
    for (const auto& acl : entries) {
        if (acl.Name == to && from != to) continue;  // replaced by the moved record
        list.push_back(acl);
        if (acl.Name == from) list.back().Name = to;
    }
    return SaveAll(list);
}

void CPersistedAcl::SetUnrestrictedAccount(const TString& name) {
    std::lock_guard<std::mutex> g(g_unrestrictedMutex);
    g_unrestricted = name;
    // Moves on even when the name is the same, so whoever kept an answer based on the account can
    // see that it has to be worked out again.
    g_unrestrictedVersion.fetch_add(1, std::memory_order_acq_rel);
}

uint64_t CPersistedAcl::GetUnrestrictedVersion() { return g_unrestrictedVersion.load(std::memory_order_acquire); }

// Returns a copy made under the lock, since a reference could be read while another thread sets a
// new name.
TString CPersistedAcl::GetUnrestrictedAccount() {
    std::lock_guard<std::mutex> g(g_unrestrictedMutex);
    return g_unrestricted;
}
