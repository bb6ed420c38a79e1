/*
 * Does the list work of the ACL editors on plain vectors, without touching a window. Records are
 * looked up by exact name, edited as copies, written back into a working list and sorted by name
 * again, the order the chain walk relies on. Access values are split into check boxes and rebuilt
 * from them, and the flat row form of a list can be turned back into records. The finished list is
 * serialised as a whole for the update request.
 */
#include "admin/dialogs/AclModel.h"

#include <algorithm>

#include "admin/connections/HttpResource.h"
#include "config/PathForms.h"
#include "config/XmlArchive.h"
#include "platform/core/Logger.h"
#include "platform/sys/Xml.h"

using plib::TString;

// An empty path stands for the root, "/".
TString MakeAclName(const TString& path) { return CPersistedAcl::CanonicalName(path.IsEmpty() ? TString(u"/") : path); }

std::vector<TString> MakeAclNames(const std::vector<TString>& paths) {
    std::vector<TString> names;
    names.reserve(paths.size());
    for (const auto& p : paths) names.push_back(MakeAclName(p));
    return names;
}

bool IsSameEntryList(const std::vector<CAclEntry>& a, const std::vector<CAclEntry>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!a[i].Name.EqualsNoCase(b[i].Name) || a[i].Access != b[i].Access) return false;
    return true;
}

// Owner names are compared with ==, unlike the entry names, which match without regard to case.
bool IsSameAcl(const CPersistedAcl& a, const CPersistedAcl& b) {
    return IsSameEntryList(a.Entries, b.Entries) && IsSameEntryList(a.GroupEntries, b.GroupEntries) &&
           a.Owner.IsGroup == b.Owner.IsGroup && a.Owner.Name == b.Owner.Name;
}

bool IsSameAclList(const std::vector<CPersistedAcl>& a, const std::vector<CPersistedAcl>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!IsSameAcl(a[i], b[i])) return false;
    return true;
}

bool IsSameAclListByName(const std::vector<CPersistedAcl>& a, const std::vector<CPersistedAcl>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].Name != b[i].Name) return false;
        if (!IsSameEntryList(a[i].Entries, b[i].Entries) || !IsSameEntryList(a[i].GroupEntries, b[i].GroupEntries))
            return false;
    }
    return true;
}

// The name must match exactly and is not normalised here, so pass a result of MakeAclName. The
// search is linear and works on an unsorted list; with duplicate names the first one wins.
std::vector<CPersistedAcl>::iterator FindAcl(std::vector<CPersistedAcl>& list, const TString& path) {
    return std::find_if(list.begin(), list.end(), [&](const CPersistedAcl& a) { return a.Name == path; });
}

bool IsAclListEmpty(const std::vector<CPersistedAcl>& list) { return list.empty(); }

// Records with equal names keep their relative order.
void SortAclList(std::vector<CPersistedAcl>& list) {
    std::stable_sort(list.begin(), list.end(), [](const CPersistedAcl& a, const CPersistedAcl& b) { return a.Name < b.Name; });
}

// Appending at the end breaks the name order for a while, which FindAcl tolerates; the sort after
// the loop restores it. Records of the list that were not edited keep their contents.
void MergeEditedAcls(const std::vector<CPersistedAcl>& edited, std::vector<CPersistedAcl>& list) {
    for (const auto& record : edited) {
        auto it = FindAcl(list, record.Name);
        if (it == list.end()) {
            list.push_back(record);
            continue;
        }
        it->Name = record.Name;
        it->InheritParent = record.InheritParent;
        it->Owner = record.Owner;
        it->Entries = record.Entries;
        it->GroupEntries = record.GroupEntries;
    }
    SortAclList(list);
}

void DropDefaultAcls(std::vector<CPersistedAcl>& list) {
    list.erase(std::remove_if(list.begin(), list.end(), [](const CPersistedAcl& a) { return CPersistedAcl::IsDefault(a); }),
               list.end());
}

// The record is spared under both spellings of its name, the plain one and the folder form. The
// prefix test uses the folder form, so a sibling whose name merely starts with the same letters is
// not taken for a child.
void RemoveChildAcls(const TString& name, std::vector<CPersistedAcl>& list) {
    CPersistedAcl::CLock lock;
    const TString own = MakeAclName(name);
    const TString folder = config::CanonicalFolder(own);
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const CPersistedAcl& a) {
                                  return a.Name != own && a.Name != folder && a.Name.StartsWith(folder);
                              }),
               list.end());
}

// Each chain is compared with the one before it, not with the first, and paths equal to the first
// are skipped. No path or a single one leaves both flags false.
CSelectionState CompareSelectionChains(const std::vector<TString>& paths, const std::vector<CPersistedAcl>& list) {
    CSelectionState state;
    if (paths.empty()) return state;
    std::vector<CPersistedAcl> previous = CPersistedAcl::GetAclChain(paths.front(), &list);
    for (size_t i = 1; i < paths.size(); ++i) {
        if (paths[i] == paths.front()) continue;
        std::vector<CPersistedAcl> chain = CPersistedAcl::GetAclChain(paths[i], &list);
        if (!IsSameAclList(chain, previous)) state.Different = true;
        // InheritParent needs its own test because IsSameAclList ignores it. The emptiness checks
        // protect the front() calls.
        if (!chain.empty() && !previous.empty() && chain.front().InheritParent != previous.front().InheritParent)
            state.MixedInherit = true;
        previous = std::move(chain);
    }
    return state;
}

// The sign picks the column and the low two bits the boxes: 3 ticks AllowRead and AllowWrite, -2
// ticks DenyWrite only. Zero counts as allowing and clears both allow boxes.
void ApplyAccessToBoxes(int32_t access, CAccessBoxes& boxes) {
    if (access >= 0) {
        boxes.AllowRead = (access & 1) != 0;
        boxes.AllowWrite = (access & 2) != 0;
    } else {
        // Widened before negating, since the lowest int32_t value has no positive counterpart in
        // 32 bits.
        const int64_t denied = -static_cast<int64_t>(access);
        boxes.DenyRead = (denied & 1) != 0;
        boxes.DenyWrite = (denied & 2) != 0;
    }
}

// The inverse of ApplyAccessToBoxes: AllowRead, AllowWrite and DenyWrite give the entries 3 and
// -2, in that order.
std::vector<CAclEntry> BoxesToEntries(const TString& name, const CAccessBoxes& boxes) {
    std::vector<CAclEntry> out;
    const int32_t allow = (boxes.AllowRead ? 1 : 0) + (boxes.AllowWrite ? 2 : 0);
    const int32_t deny = (boxes.DenyRead ? 1 : 0) + (boxes.DenyWrite ? 2 : 0);
    if (allow != 0) out.push_back(CAclEntry{name, allow});
    if (deny != 0) out.push_back(CAclEntry{name, -deny});
    return out;
}

std::vector<TString> GetCandidateNames(const std::vector<TString>& all, const std::vector<TString>& present) {
    std::vector<TString> out;
    for (const auto& name : all)
        if (std::find(present.begin(), present.end(), name) == present.end()) out.push_back(name);
    return out;
}

std::vector<CAclCellData> MakePlainAclRows(const std::vector<CPersistedAcl>& list) {
    std::vector<CAclCellData> rows;
    for (const auto& acl : list) {
        for (const auto& e : acl.GroupEntries) rows.push_back(CAclCellData{acl.Name, e.Name, e.Access, true});
        for (const auto& e : acl.Entries) rows.push_back(CAclCellData{acl.Name, e.Name, e.Access, false});
    }
    return rows;
}

// The new list is built aside in result, so a row with an unknown path can return early with the
// caller's list intact and changed still false. Rows are taken from last to first, and a record is
// started when its path first turns up; the final sort puts the records back in name order.
bool BuildAclsFromRows(const std::vector<CAclCellData>& rows, std::vector<CPersistedAcl>& list, bool& changed) {
    changed = false;
    std::vector<CPersistedAcl> result;
    for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
        auto it = FindAcl(result, row->Path);
        if (it == result.end()) {
            auto existing = FindAcl(list, row->Path);
            if (existing == list.end()) {
                plib::LogAssertion(TString(u"CPlainAclEditorDialog::GetEditedAcls"),
                                   TString(u"ExistingAcl != m_Acls.end()"));
                return false;
            }
            // The copy keeps name, owner and InheritParent; its entries are emptied because the
            // rows supply them anew.
            CPersistedAcl copy = *existing;
            copy.Entries.clear();
            copy.GroupEntries.clear();
            result.push_back(std::move(copy));
            it = result.end() - 1;
        }
        (row->IsGroup ? it->GroupEntries : it->Entries).push_back(CAclEntry{row->Name, row->Access});
        it->SortEntries();
    }
    for (const auto& acl : list)
        if (acl.Entries.empty() && acl.GroupEntries.empty() && !CPersistedAcl::IsDefault(acl)) result.push_back(acl);
    SortAclList(result);
    // This must run before the move, while list still holds the old state. Owner and InheritParent
    // were copied unchanged, so comparing names and entries is enough.
    changed = !IsSameAclListByName(result, list);
    list = std::move(result);
    return true;
}

std::string BuildAclListBody(const std::vector<CPersistedAcl>& list) {
    return CHttpResource<CPersistedAcl>::BuildListBody(list);
}
