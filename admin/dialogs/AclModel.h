#pragma once
// The window-free side of the ACL editors: names of paths as ACL names,
// comparisons of ACLs and lists, the edits of a working list, the check
// boxes of one entry block and the candidate names of the name picker.
#include <cstdint>
#include <vector>

#include "config/PersistedAcl.h"
#include "platform/core/TString.h"

// The owner of a path, and the principal of a grid row.
using CFileOwner = CAclPrincipal;

// A path in the form ACL names are kept in (absolute, "." and ".." resolved,
// "/" separated; a trailing "/" kept: the folder and all below it).
plib::TString MakeAclName(const plib::TString& path);
std::vector<plib::TString> MakeAclNames(const std::vector<plib::TString>& paths);

// Entry lists: same length and, position by position, names equal without
// regard to case (user and group names) and equal access.
bool IsSameEntryList(const std::vector<CAclEntry>& a, const std::vector<CAclEntry>& b);
// Same entries and owner; Name and InheritParent do not count.
bool IsSameAcl(const CPersistedAcl& a, const CPersistedAcl& b);
bool IsSameAclList(const std::vector<CPersistedAcl>& a, const std::vector<CPersistedAcl>& b);
// Same names (paths: with case) and entries, position by position; owner
// and InheritParent do not count.
bool IsSameAclListByName(const std::vector<CPersistedAcl>& a, const std::vector<CPersistedAcl>& b);

std::vector<CPersistedAcl>::iterator FindAcl(std::vector<CPersistedAcl>& list, const plib::TString& path);
bool IsAclListEmpty(const std::vector<CPersistedAcl>& list);
// The order the chain walk needs: by Name, with case.
void SortAclList(std::vector<CPersistedAcl>& list);

// Writes edited records into the working list (replacing records of the
// same Name field by field, appending the others) and sorts it.
void MergeEditedAcls(const std::vector<CPersistedAcl>& edited, std::vector<CPersistedAcl>& list);
// Drops the records that say nothing (inherit, no owner, only 0 entries).
void DropDefaultAcls(std::vector<CPersistedAcl>& list);
// Removes the records of everything below the folder name (its own record
// stays), so that the descendants fall back to inheriting from it.
void RemoveChildAcls(const plib::TString& name, std::vector<CPersistedAcl>& list);

// The chains of the paths of a multi-path edit compared with each other.
struct CSelectionState {
    bool Different = false;     // some path's chain differs from the one before
    bool MixedInherit = false;  // the nearest records differ in InheritParent
};
CSelectionState CompareSelectionChains(const std::vector<plib::TString>& paths, const std::vector<CPersistedAcl>& list);

// The four check boxes of one entry block.
struct CAccessBoxes {
    bool AllowRead = false, AllowWrite = false, DenyRead = false, DenyWrite = false;
};
// An entry sets the boxes of its column only; the others stay as they are.
void ApplyAccessToBoxes(int32_t access, CAccessBoxes& boxes);
// The entries of a block: the allowing one first, then the denying one;
// none for boxes that are all clear.
std::vector<CAclEntry> BoxesToEntries(const plib::TString& name, const CAccessBoxes& boxes);

// The names of the list that no present name equals (with case), in order.
std::vector<plib::TString> GetCandidateNames(const std::vector<plib::TString>& all,
                                             const std::vector<plib::TString>& present);

// One row of the plain list: an entry of one ACL.
struct CAclCellData {
    plib::TString Path;  // the ACL's Name
    plib::TString Name;  // the entry's user or group
    int32_t Access = 0;
    bool IsGroup = false;  // from GroupEntries
};
// The rows of a list: per record, in list order, its group entries, then
// its user entries.
std::vector<CAclCellData> MakePlainAclRows(const std::vector<CPersistedAcl>& list);
// Rebuilds the list from the rows (each with the access its cell shows
// now): every record named by a row keeps its other fields and gets exactly
// the rows' entries; records without entries that still say something
// (inheritance off, an owner) stay; records whose rows are all gone go.
// False, the list unchanged, when a row names a record the list lacks;
// changed tells whether the names or entries differ from before.
bool BuildAclsFromRows(const std::vector<CAclCellData>& rows, std::vector<CPersistedAcl>& list, bool& changed);

// The body of the whole-list update: one "Resource" per record under "Root".
std::string BuildAclListBody(const std::vector<CPersistedAcl>& list);
