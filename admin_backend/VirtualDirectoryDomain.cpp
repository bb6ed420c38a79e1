/*
 * Gives each virtual directory a folder of its own under the server base folder and refuses names
 * or targets that would overlap. A single record passes through ApplyResource and a whole list
 * through CheckDuplicates; both build the list as it would stand afterwards and hand it to
 * ValidateList. Folders are made after the rules have passed, and the other domains are then told
 * of the change. The entry points that read the configured base folder hold the settings lock
 * until their work is done, which also guards m_knownBase, the base the folders were last made
 * under.
 */
#include "admin_backend/VirtualDirectoryDomain.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "admin_backend/ServerInstance.h"
#include "config/PathForms.h"
#include "platform/core/Logger.h"
#include "server/ftp/ServerHandler.h"

using plib::TString;

namespace {

using SettingsLock = CBasePersistedObject<CPersistedWexaFtpSettings>::CLock;

// b is a or below it; names compare without regard to case.
bool NameIsUnder(const TString& b, const TString& a) {
    // The folder form of a ends in "/", so "/Pub/Docs" is under "/pub" but "/public" is not. The
    // equality test covers the name itself.
    TString lowerA = a.MakeLower();
    TString lowerB = b.MakeLower();
    return lowerB == lowerA || config::IsUnderFolder(lowerB, config::CanonicalFolder(lowerA));
}

// A real folder is the target or below it.
bool FolderIsUnder(const TString& folder, const TString& target) {
    // Case is kept here, unlike in NameIsUnder, because these are real paths on a file system that
    // tells "Pub" from "pub".
    TString canonicalTarget = config::CanonicalPath(target, false);
    TString canonicalFolder = config::CanonicalPath(folder, false);
    return canonicalFolder == canonicalTarget || config::IsUnderFolder(canonicalFolder, config::CanonicalFolder(canonicalTarget));
}

// A folder named with a line break or NUL would break the replies and
// listings that name it: such a name is refused.
void CheckFolderName(const CVirtualDirectoryResourceDomain::Record& record) {
    // Called by ValidateList and again when a folder is made, since records already in the store
    // reach that step without passing ValidateList.
    if (Ftp::HoldsLineBreakOrNul(record.VirtualPath.ToU16()))
        throw IResourceDomain::CProcessingException(2, TString(u"The virtual directory name ") +
                                                           plib::LogEscape(record.VirtualPath) +
                                                           u" holds a line break or NUL character");
}

}  // namespace

CVirtualDirectoryResourceDomain::CVirtualDirectoryResourceDomain() : CBaseXmlResourceDomain(u"/virtualdirectories/") {
    // Every stored virtual directory gets its folder under the base folder.
    SettingsLock lock;
    TString base = GetBaseFolder(CPersistedWexaFtpSettings::GetCurrent());
    m_knownBase = base;
    std::vector<Record> all;
    Record::FetchAll(all);
    for (const Record& r : all) {
        try {
            CreateVirtualDirectoryFolder(r, base);
        } catch (const CProcessingException&) {
            // Logged by the exception; one missing folder must not keep the
            // instance from starting.
        }
    }
    m_constructed = true;
}

// A BaseDir of nothing but whitespace counts as not configured. Callers test for the empty result
// and then skip all folder work.
TString CVirtualDirectoryResourceDomain::GetBaseFolder(const CPersistedWexaFtpSettings& settings) {
    TString base = settings.BaseDir.Trim(plib::kWhitespace);
    if (base.IsEmpty()) return TString();
    return config::CanonicalFolder(base);
}

TString CVirtualDirectoryResourceDomain::GetFolder(const TString& baseFolder, const TString& name) {
    TString relative = Record::NormalizeKey(name);
    // The root "/" has no folder of its own and maps to the base folder itself, which
    // RemoveVirtualDirectoryFolder therefore has to spare.
    if (relative == TString(u"/")) return config::CanonicalPath(baseFolder, false);
    return config::CanonicalPath(baseFolder + relative, false);
}

// Looks one way only: a "/pub" with b "/pub/docs" throws, the same two swapped pass. The caller
// has to ask in both orders.
void CVirtualDirectoryResourceDomain::CheckInclusion(const Record& a, const Record& b) {
    if (NameIsUnder(b.VirtualPath, a.VirtualPath))
        throw CProcessingException(2, TString(u"Virtual directories cannot include each other, but '") + a.VirtualPath +
                                          u"' includes '" + b.VirtualPath + u"'. Please update either directory name");
}

// Asks whether the folder kept for a lies at or below the target of b. With base "/srv/ftp/" and a
// named "/pub", a target of "/srv/ftp/pub" is refused, and so is "/srv", which contains it.
void CVirtualDirectoryResourceDomain::CheckTarget(const Record& a, const Record& b, const TString& baseFolder) {
    if (baseFolder.IsEmpty()) return;
    if (FolderIsUnder(GetFolder(baseFolder, a.VirtualPath), b.RealPath))
        throw CProcessingException(2, TString(u"A virtual directory cannot target another virtual directory, but '") +
                                          b.VirtualPath + u"' targets '" + a.VirtualPath + u"'.\r\nPlease update either '" +
                                          a.VirtualPath + u"' name or '" + b.VirtualPath + u"' target");
}

void CVirtualDirectoryResourceDomain::ValidateList(const std::vector<Record>& list, const TString& baseFolder) {
    // Names are checked first because the later messages quote them unescaped.
    for (const Record& d : list) CheckFolderName(d);
    // Written as i + 1 < size because size() - 1 would wrap around on an empty list. Equal names
    // must be caught here, or CheckInclusion would report them as including each other.
    for (size_t i = 0; i + 1 < list.size(); ++i)
        for (size_t k = i + 1; k < list.size(); ++k)
            if (list[i].VirtualPath.EqualsNoCase(list[k].VirtualPath))
                throw CProcessingException(2, TString(u"The resource ") + list[i].VirtualPath +
                                                  u" is specified more than once, please remove duplicate entries");
    // The pair loops never look at a record alone, so a list of one depends on this pass. With
    // base "/srv/ftp/", a directory "/pub" that targets "/srv" would contain its own folder
    // "/srv/ftp/pub".
    if (!baseFolder.IsEmpty()) {
        for (const Record& d : list)
            if (FolderIsUnder(GetFolder(baseFolder, d.VirtualPath), d.RealPath))
                throw CProcessingException(2, TString(u"A virtual directory cannot target itself or its root, but '") +
                                                  d.VirtualPath + u"' does. Please update either its name or its target");
    }
    for (size_t i = 0; i + 1 < list.size(); ++i) {
        for (size_t k = i + 1; k < list.size(); ++k) {
            const Record& r = list[i];
            const Record& s = list[k];
            CheckInclusion(s, r);
            CheckInclusion(r, s);
            CheckTarget(r, s, baseFolder);
            CheckTarget(s, r, baseFolder);
        }
    }
}

void CVirtualDirectoryResourceDomain::CheckDuplicates(const std::vector<Record>& list) {
    // The rules compare names and paths as they would be stored, so a normalized copy is checked
    // and the caller's list stays as it came.
    std::vector<Record> held = list;
    for (Record& r : held) Record::Normalize(r);
    SettingsLock lock;
    ValidateList(held, GetBaseFolder(CPersistedWexaFtpSettings::GetCurrent()));
}

void CVirtualDirectoryResourceDomain::ApplyResource(const TString& name, Record& record) {
    Record::Normalize(record);
    SettingsLock lock;
    TString base = GetBaseFolder(CPersistedWexaFtpSettings::GetCurrent());
    m_knownBase = base;
    // A single record is checked against the others before its folder is
    // made; a record stored exactly so already (the template restoring it)
    // needs no check.
    std::vector<Record> all;
    Record::FetchAll(all);
    bool stored = false;
    std::vector<Record> result;
    // On a rename, name is the old key and record carries the new one. Both are left out of the
    // list: with "/a" and "/c" stored, saving "/b" over "/a" checks "/c" and "/b", so the old
    // entry cannot clash with its successor.
    TString replaced = Record::NormalizeKey(name);
    for (const Record& r : all) {
        if (r == record) stored = true;
        if (r.VirtualPath.EqualsNoCase(record.VirtualPath) || r.VirtualPath.EqualsNoCase(replaced)) continue;
        result.push_back(r);
    }
    if (!stored) {
        result.push_back(record);
        ValidateList(result, base);
    }
    // Runs for an unchanged record too, which brings back a folder that has gone missing. A
    // failure throws before the record is stored.
    CreateVirtualDirectoryFolder(record, base);
}

void CVirtualDirectoryResourceDomain::OnResourceChanging(const TString& name) {
    SettingsLock lock;
    RemoveVirtualDirectoryFolder(name, GetBaseFolder(CPersistedWexaFtpSettings::GetCurrent()));
    // Only the path is filled in, so receivers can tell which directory is affected but not read
    // its former target. The notice goes out even when the folder stayed.
    Record gone;
    gone.VirtualPath = Record::NormalizeKey(name);
    NotifyVirtualDirectoryChanged(gone);
}

void CVirtualDirectoryResourceDomain::CreateVirtualDirectoryFolder(const Record& record, const TString& baseFolder) {
    CheckFolderName(record);
    // Without a base folder there is nowhere to keep the folders.
    if (baseFolder.IsEmpty()) return;
    TString folder = GetFolder(baseFolder, record.VirtualPath);
    std::error_code ec;
    std::filesystem::path path(folder.ToNarrow());
    std::filesystem::create_directories(path, ec);
    std::error_code probe;
    // The outcome decides, not ec: a directory that already exists is fine, while a plain file in
    // its place is refused even if no error was reported.
    if (!std::filesystem::is_directory(path, probe)) {
        TString reason = ec ? TString(ec.message()) : TString(u"Not a directory");
        throw CProcessingException(4, TString(u"Could not create directory ") + folder + u"\r\n\r\n" + reason);
    }
    NotifyVirtualDirectoryChanged(record);
}

void CVirtualDirectoryResourceDomain::RemoveVirtualDirectoryFolder(const TString& name, const TString& baseFolder) {
    if (baseFolder.IsEmpty()) return;
    // Only the last segment is removed: for "/a/b" the folder "a" stays. The result of rmdir is
    // ignored, so a folder already gone is no error.
    TString folder = GetFolder(baseFolder, name);
    // Never the base folder itself; a folder that holds anything stays.
    if (folder == config::CanonicalPath(baseFolder, false)) return;
    ::rmdir(folder.ToNarrow().c_str());
}

void CVirtualDirectoryResourceDomain::NotifyVirtualDirectoryChanged(const Record& record) {
    if (!m_constructed) return;
    // A local copy of the list, so the loop is not disturbed if a handler leads to the list being
    // changed.
    ServerInstanceResourceDomain::DomainList domains = ServerInstanceResourceDomain::GetResourceDomains();
    for (const auto& d : domains)
        if (d) d->OnVirtualDirectoryChanged(record);
}

void CVirtualDirectoryResourceDomain::OnServerSettingsChanging(const CPersistedWexaFtpSettings& settings) {
    SettingsLock lock;
    // Compared with the base folder the folders were made under, not with
    // the stored settings, which an earlier domain may have replaced already.
    TString oldBase = m_knownBase;
    TString newBase = GetBaseFolder(settings);
    if (newBase == oldBase) return;
    std::vector<Record> all;
    Record::FetchAll(all);
    // The order allows a refusal: rules first, then all new folders, and only then the removal of
    // the old ones. If a step throws, the old folders and m_knownBase are untouched and a later
    // attempt compares with the right base.
    ValidateList(all, newBase);
    for (const Record& r : all) CreateVirtualDirectoryFolder(r, newBase);
    for (const Record& r : all) RemoveVirtualDirectoryFolder(r.VirtualPath, oldBase);
    m_knownBase = newBase;
    // A second notice, sent once m_knownBase is up to date and the empty old folders are gone;
    // those sent while creating came too early for that.
    for (const Record& r : all) NotifyVirtualDirectoryChanged(r);
}
