/*
 * Converts between what the user, group and quota pages show and what their records hold, without
 * touching a window. Only CPasswordBox keeps state, from a Load to the following Store; the other
 * functions depend on their arguments alone. Parsing and limit conversion report bad input by
 * returning false and then leave the output argument unchanged.
 */
#include "admin/pages/UserPageFields.h"

#include <limits>

#include "config/PathForms.h"
#include "config/PersistedUser.h"
#include "platform/sys/FileUtil.h"

using plib::TString;

namespace userfields {

// ---- password ---------------------------------------------------------------

TString PasswordPlaceholder() { return TString(u"*#!*unsent"); }

// A new record shows an empty box only while no digest is pending; one left with an unsaved
// password shows the placeholder again.
TString CPasswordBox::Load(const TString& recordPassword, bool isNew, bool isAnonymous) {
    Typed = false;
    PendingDigest = isAnonymous ? TString() : recordPassword;
    if (isNew && PendingDigest.IsEmpty()) return TString();
    return PasswordPlaceholder();
}

// Typed decides, not the text, so an untouched placeholder is never hashed. These methods only
// clear Typed; setting it is up to the caller.
TString CPasswordBox::Store(const TString& boxText, bool isAnonymous) const {
    if (isAnonymous) return TString();
    if (Typed) return boxText.IsEmpty() ? TString() : CPersistedUser::ComputePasswordHash(boxText);
    return PendingDigest;
}

TString CPasswordBox::OnFocusOut(const TString& boxText, bool isAnonymous) {
    if (!boxText.IsEmpty() || isAnonymous) return boxText;
    // With Typed cleared, Store returns PendingDigest again, so passing through the box keeps an
    // earlier unsaved password.
    Typed = false;
    return PasswordPlaceholder();
}

bool IsAnonymousName(const TString& name) { return name == CPersistedUser::GetAnonymousName(); }

// ---- home directory access ------------------------------------------------

std::vector<int32_t> OfferedAccessLevels() { return {0, 1, 3}; }

bool IsOfferedAccessLevel(int32_t level) { return level == 0 || level == 1 || level == 3; }

int32_t StoreAccessLevel(const TString& boxText, const TString& loadedText, int32_t loadedLevel,
                         const TString& readOnlyText, const TString& fullAccessText) {
    // Must come first: a loaded level 2 whose text matches neither choice would otherwise be
    // stored as -3.
    if (boxText == loadedText) return loadedLevel;
    if (boxText == readOnlyText) return 1;
    if (boxText == fullAccessText) return 3;
    return -3;
}

// ---- home directory ---------------------------------------------------------

TString HomeFromChosenFolder(const TString& baseDir, const TString& chosen) {
    const TString folder = config::CanonicalFolder(chosen);
    const TString base = config::CanonicalFolder(baseDir);
    // With base "/srv/ftp/" (9 characters) and folder "/srv/ftp/bob/", Mid(8) gives "/bob/".
    if (!baseDir.IsEmpty() && config::IsUnderFolder(folder, base))
        return folder.Mid(base.GetLength() - 1);  // keeps the "/" that starts the rest
    return folder;
}

TString InitialBrowseFolder(const TString& baseDir, const TString& home) {
    return config::CanonicalFolder(config::CanonicalFolder(baseDir) + home);
}

bool IsRootUsable(const TString& root) { return config::CanonicalFolder(root) != TString(u"/"); }

// ---- disk limits ------------------------------------------------------------

int64_t LimitToMegabytes(uint64_t bytes) {
    // Tested before the shift, which would turn the marker into a huge ordinary number. The shift
    // drops the remainder: 1572864 bytes become 1, and converting back gives 1048576.
    if (bytes == kNoLimit) return -1;
    return static_cast<int64_t>(bytes >> 20);
}

// The largest accepted value is 8796093022207; one more would make 2^63 bytes, past the signed
// range.
bool MegabytesToLimit(int64_t megabytes, uint64_t& bytes) {
    if (megabytes == -1) {
        bytes = kNoLimit;
        return true;
    }
    // The wire form is a signed 64-bit count, where -1 means no limit.
    if (megabytes < 0 || megabytes > std::numeric_limits<int64_t>::max() / kBytesPerMegabyte) return false;
    bytes = static_cast<uint64_t>(megabytes) * static_cast<uint64_t>(kBytesPerMegabyte);
    return true;
}

bool ParseMegabytes(const TString& text, int64_t& megabytes) {
    const std::u16string& s = text.ToU16();
    int64_t value = 0;
    for (char16_t c : s) {
        if (c < u'0' || c > u'9') return false;
        const int digit = c - u'0';
        // Checked before multiplying, so value never overflows: after 922337203685477580 a digit 7
        // still fits and an 8 is refused.
        if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) return false;
        value = value * 10 + digit;
    }
    megabytes = value;
    return true;
}

TString UsageText(int64_t bytes, const TString& unknownText) {
    if (bytes < 0) return unknownText;
    return plib::FormatByteSize(static_cast<uint64_t>(bytes));
}

// ---- owned paths ------------------------------------------------------------

std::vector<TString> OwnedPaths(const std::vector<CPersistedAcl>& acls, const CAclPrincipal& owner,
                                const std::vector<TString>& members) {
    const bool everyone = owner.IsGroup && owner.Name == CPersistedAcl::GetEveryoneName();
    auto isMember = [&](const TString& user) {
        if (everyone) return true;
        for (const auto& m : members)
            if (m.EqualsNoCase(user)) return true;
        return false;
    };
    std::vector<TString> paths;
    for (const auto& acl : acls) {
        const bool own = acl.Owner.IsGroup == owner.IsGroup && acl.Owner.Name == owner.Name;
        // The empty-name test matters for "Everyone", where isMember accepts any name.
        const bool members_ = owner.IsGroup && !acl.Owner.IsGroup && !acl.Owner.Name.IsEmpty() && isMember(acl.Owner.Name);
        if (own || members_) paths.push_back(acl.Name);
    }
    return paths;
}

// ---- group members ----------------------------------------------------------

bool IsSelfRemovalFromAdministrators(const TString& member, const TString& loginUserName, const TString& groupName) {
    // Without the empty test, an unknown login name would match an empty member name.
    return !loginUserName.IsEmpty() && member.EqualsNoCase(loginUserName) &&
           groupName.EqualsNoCase(CPersistedUserGroup::GetAdministratorsName());
}

}  // namespace userfields
