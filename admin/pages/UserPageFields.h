#pragma once
// The window-free rules of the user, group and disk quota pages: how the
// password box, the access level, the home directory, the limits in
// megabytes, the owned paths and the member list read and write the records.
#include <cstdint>
#include <vector>

#include "config/PersistedAcl.h"
#include "config/PersistedUserGroup.h"
#include "platform/core/TString.h"

namespace userfields {

// ---- password ---------------------------------------------------------------

// What the password box shows for an unchanged password.
plib::TString PasswordPlaceholder();

// The password box between a load and the next store. The box never shows a
// password; a typed one leaves the page only as its digest.
struct CPasswordBox {
    // Whether the administrator typed into the box since it was loaded (the
    // text may then be anything, the placeholder's text included).
    bool Typed = false;
    // The digest of a password typed earlier that the record still carries
    // unsaved (kept in the working copy while the page was left).
    plib::TString PendingDigest;

    // Loading a record: the box's text (empty for a new record). The record's
    // own Password is the digest of an unsaved password or empty.
    plib::TString Load(const plib::TString& recordPassword, bool isNew, bool isAnonymous);
    // Storing: the Password the record carries to the server: empty keeps
    // the stored password.
    plib::TString Store(const plib::TString& boxText, bool isAnonymous) const;
    // Focus entering the box empties it (not for anonymous): the administrator
    // types a whole new password.
    bool EmptiesOnFocus(bool isAnonymous) const { return !isAnonymous; }
    // Focus leaving an empty box: the placeholder comes back and nothing
    // counts as typed.
    plib::TString OnFocusOut(const plib::TString& boxText, bool isAnonymous);
};

// The user the page treats as anonymous: exactly "anonymous".
bool IsAnonymousName(const plib::TString& name);

// ---- home directory access ------------------------------------------------

// The levels the box offers, in the order they are added: 0, 1, 3.
std::vector<int32_t> OfferedAccessLevels();
bool IsOfferedAccessLevel(int32_t level);

// The level that a store writes. loadedText/loadedLevel are what the box
// showed and the record held when the page was loaded: an unchanged choice
// keeps the stored level (also one the box does not offer); "Read Only" is
// 1, "Full Access" 3, anything else picked is "Deny All" (-3). Texts are
// compared after translation by the caller.
int32_t StoreAccessLevel(const plib::TString& boxText, const plib::TString& loadedText, int32_t loadedLevel,
                         const plib::TString& readOnlyText, const plib::TString& fullAccessText);

// ---- home directory ---------------------------------------------------------

// The home directory text for a folder chosen in the picker: below the base
// folder (a leading prefix ending at a "/" boundary) it becomes "/rel/";
// any other folder is kept whole. Both end with "/".
plib::TString HomeFromChosenFolder(const plib::TString& baseDir, const plib::TString& chosen);
// The folder the picker starts in: the home directory resolved against the
// base folder.
plib::TString InitialBrowseFolder(const plib::TString& baseDir, const plib::TString& home);

// ---- disk limits ------------------------------------------------------------

inline constexpr uint64_t kNoLimit = UINT64_MAX;  // -1 on the wire
inline constexpr int64_t kBytesPerMegabyte = 1048576;

// The edit's number for a limit: whole megabytes (rounded down); -1 = off.
int64_t LimitToMegabytes(uint64_t bytes);
// The limit for an edit's number; -1 = off. False when the number of
// megabytes does not fit the 64-bit byte count.
bool MegabytesToLimit(int64_t megabytes, uint64_t& bytes);
// The edit's text as megabytes: an empty text is 0; false for anything that
// is not a plain decimal number or does not fit.
bool ParseMegabytes(const plib::TString& text, int64_t& megabytes);
// The usage box: "Unknown" (the caller translates) for a negative value,
// else the short byte-size text.
plib::TString UsageText(int64_t bytes, const plib::TString& unknownText);

// Whether the server lets a user log on with that root folder (as
// CPersistedUser::GetRootFolder makes it): never the whole file system.
bool IsRootUsable(const plib::TString& root);

// ---- owned paths ------------------------------------------------------------

// The paths whose ACL names the owner (a user, or a group; for a group also
// its members' paths), in reply order. members: the fetched group's users
// (user names compare without regard to case); every user is a member of
// "Everyone".
std::vector<plib::TString> OwnedPaths(const std::vector<CPersistedAcl>& acls, const CAclPrincipal& owner,
                                      const std::vector<plib::TString>& members);

// ---- group members ----------------------------------------------------------

// Whether removing the member would take the logged-in administrator out of
// "Administrators" (names compare without regard to case, as the server's
// membership test does).
bool IsSelfRemovalFromAdministrators(const plib::TString& member, const plib::TString& loginUserName,
                                     const plib::TString& groupName);

}  // namespace userfields
