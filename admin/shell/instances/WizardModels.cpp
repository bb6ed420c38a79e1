/*
 * Reads, checks, summarises and writes back the records that the wizard's setting pages edit. A
 * model's Load fills its public members from the configuration store, the page changes them,
 * Validate returns the first failed check with the control to point at, and OnFinish saves. Load
 * has to run first, because the administration and protocol models remember there which records
 * existed and under what names, and OnFinish uses that to replace or remove the right ones.
 * OnFinish saves record by record without rollback, so what was saved before a failure stays
 * saved. Texts for the user go through one shared translator pointer, and the certificate
 * functions at the end work directly on files in the certificate folder.
 */
#include "admin/shell/instances/WizardModels.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <fstream>

#include "admin/connections/AdminRecords.h"
#include "admin/connections/AdminUtilities.h"
#include "admin_backend/CertificateDomain.h"
#include "config/PersistedAcl.h"
#include "config/PersistedSecuritySettings.h"
#include "config/PersistedUserGroup.h"
#include "platform/core/Logger.h"
#include "platform/core/WinError.h"
#include "platform/sys/FileUtil.h"

using plib::TString;

namespace {

// Null until SetWizardTranslator is called; WizardText then returns the source text unchanged.
CWizardTranslator g_translate = nullptr;

// Fills the placeholders ("%s", "%d") of the format in order, in one pass
// over the format: a value is never read as a format itself.
TString FillAll(const TString& format, std::initializer_list<TString> values) {
    // "%s on port %d" with the values FTP and 21 gives "FTP on port 21". A placeholder without a
    // value left stays in the text as it is, and surplus values are dropped. There is no escape:
    // "%%s" becomes a percent sign followed by the value.
    const std::u16string in = format.ToU16();
    std::u16string out;
    auto next = values.begin();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == u'%' && i + 1 < in.size() && (in[i + 1] == u's' || in[i + 1] == u'd') && next != values.end()) {
            out += (next++)->ToU16();
            ++i;
        } else {
            out += in[i];
        }
    }
    return TString(out);
}

TString Fill(const TString& format, const TString& value) { return FillAll(format, {value}); }

// Values are matched by position, not by the letter after the percent sign, so a translated format
// must keep the type before the number.
TString FillNumber(const TString& format, const TString& type, int32_t number) {
    return FillAll(format, {type, TString::FromInt(number)});
}

// Tests the number alone and never touches the network. A port that is switched off has to be
// skipped by the caller, as the protocol model does.
CWizardCheck CheckPortRange(int32_t port, int controlId) {
    if (port < 1 || port > 65535) return CWizardCheck::Fail(controlId, WizardText(u"Please enter a number between 1 and 65535"));
    return CWizardCheck::Pass();
}

// Created on first use and deliberately not deleted, so the reference stays valid even while other
// static objects are being destroyed at exit.
const TString& Everyone() {
    static const TString* name = new TString(u"Everyone");
    return *name;
}

// The "*" entry of an access point's own restrictions, replaced.
void SetEveryAddressEntry(CPersistedAccessPoint& point, bool allow) {
    // Entries inherited from elsewhere are kept; the access point's own "*" entries go. erase
    // returns the following position, which is why the loop advances only in the other branch.
    CIpRestrictionSet& set = point.Restrictions.IpRestriction;
    for (auto it = set.begin(); it != set.end();) {
        if (it->Address == TString(u"*") && it->InheritedFrom.IsEmpty())
            it = set.erase(it);
        else
            ++it;
    }
    // An entry is written for a refusal as well, so the decision is explicit in the record and
    // Load can read it back into RemoteAllowed.
    CIpRestrictionEntry entry(TString(u"*"));
    entry.Allow = allow;
    set.insert(entry);
}

// loadedName is the name the record had when it was loaded or last saved, which can differ from
// point.Name after a rename. It is empty when no stored record was found.
bool SaveNamedAccessPoint(CPersistedAccessPoint& point, const TString& loadedName, TString& error) {
    if (SaveWizardAccessPoint(point, loadedName)) return true;
    error = TString("The access point ") + point.Name + TString(" could not be saved: ") + plib::WinErrorMessage(-1);
    return false;
}

}  // namespace

// The pointer is read at each WizardText call, so a change affects later texts but not those
// already built. Passing null brings the source texts back.
void SetWizardTranslator(CWizardTranslator translate) { g_translate = translate; }

// The source text is both the key handed to the translator and the fallback without one.
TString WizardText(const char16_t* text) { return g_translate ? g_translate(TString(text)) : TString(text); }

// The range is tested first, so the bind test sees port numbers from 1 to 65535. An empty address
// is tested as 0.0.0.0. The answer holds for this moment: another program can take the port before
// the server opens it.
CWizardCheck CheckWizardPort(const CPersistedAccessPoint& accessPoint, int controlId) {
    CWizardCheck range = CheckPortRange(accessPoint.Port, controlId);
    if (!range.Ok) return range;
    const TString host = accessPoint.IpAddress.IsEmpty() ? TString(u"0.0.0.0") : accessPoint.IpAddress;
    if (IsAddressFree(plib::CInetAddress(host, accessPoint.Port))) return CWizardCheck::Pass();
    return CWizardCheck::Fail(controlId, WizardText(u"Could not bind to this port:") + TString(u"\r\n") +
                                             plib::WinErrorMessage(-1));
}

// Everyone counts as containing any user and is answered without a lookup. For other groups a
// failed fetch means no membership, and user names are compared without regard to case.
bool IsWizardGroupMember(const TString& userName, const TString& groupName) {
    if (groupName == Everyone()) return true;
    CPersistedUserGroup group;
    if (!CPersistedUserGroup::Fetch(groupName, group)) return false;
    return std::any_of(group.UserNames.begin(), group.UserNames.end(),
                       [&](const TString& name) { return name.EqualsNoCase(userName); });
}

// ---- Administration ---------------------------------------------------------------

void CWizardAdministrationModel::Load() {
    // The first access point of the administrative type is edited; further ones are left alone.
    std::vector<CPersistedAccessPoint> points;
    CPersistedAccessPoint::GetAllAccessPoints(points);
    AccessPoint = CPersistedAccessPoint();
    for (const auto& point : points) {
        if (point.Type == CPersistedAccessPoint::GetAdministrativeType()) {
            AccessPoint = point;
            break;
        }
    }
    // Taken before defaults are filled in. Empty means that nothing was stored, which tells the
    // save in OnFinish that there is no earlier record to replace.
    LoadedAccessPointName = AccessPoint.Name;
    // Without an own "*" entry remote administration counts as not allowed.
    RemoteAllowed = false;
    for (const auto& entry : AccessPoint.Restrictions.IpRestriction)
        if (entry.Address == TString(u"*") && entry.InheritedFrom.IsEmpty()) RemoteAllowed = entry.Allow;
    // A new access point gets the first port from 10101 upwards that can be bound: with 10101 and
    // 10102 in use it proposes 10103. The search ends at 65535 even if that one is taken as well,
    // and Validate then reports it.
    if (AccessPoint.Name.IsEmpty()) {
        AccessPoint.Type = CPersistedAccessPoint::GetAdministrativeType();
        AccessPoint.IpAddress = TString(u"0.0.0.0");
        AccessPoint.Port = 10101;
        while (AccessPoint.Port < 65535 && !CheckWizardPort(AccessPoint, kPort).Ok) ++AccessPoint.Port;
    }

    // The account with the standard administrator name is preferred. Failing that, the first user
    // found in the administrators group is taken, which covers an administrator with another name.
    User = CPersistedUser();
    if (!CPersistedUser::Fetch(CPersistedUser::GetAdministratorName(), User)) {
        User = CPersistedUser();
        std::vector<CPersistedUser> users;
        CPersistedUser::FetchAll(users);
        for (const auto& user : users) {
            if (IsWizardGroupMember(user.Name, CPersistedUserGroup::GetAdministratorsName())) {
                User = user;
                break;
            }
        }
    }
    // Recorded before the standard name is proposed; the other way round, OnFinish would pass the
    // name of a record that was never loaded.
    LoadedUserName = User.Name;
    if (User.Name.IsEmpty()) User.Name = CPersistedUser::GetAdministratorName();
    // The store keeps a hash, so there is no old password to show, and Validate insists on a new
    // one.
    Password = TString();
}

// The order decides which message the user sees first. The range is tested ahead of the
// certificate, so that a mistyped number is reported at once, while the bind test waits until the
// certificate is settled. It uses the address as loaded, before OnFinish may change it.
CWizardCheck CWizardAdministrationModel::Validate() const {
    CWizardCheck check = CheckPortRange(AccessPoint.Port, kPort);
    if (!check.Ok) return check;
    if (RemoteAllowed && AccessPoint.CertificateFileName.IsEmpty())
        return CWizardCheck::Fail(kCertificate,
                                  WizardText(u"Please select a security certificate to use for remote administration"));
    check = CheckWizardPort(AccessPoint, kPort);
    if (!check.Ok) return check;
    if (User.Name.IsEmpty()) return CWizardCheck::Fail(kUserName, WizardText(u"Please enter administrator's user name"));
    if (Password.IsEmpty()) return CWizardCheck::Fail(kPassword, WizardText(u"Please enter administrator's password"));
    return CWizardCheck::Pass();
}

// The password is left out of the summary on purpose of display; the two values must stay in the
// order of the placeholders.
TString CWizardAdministrationModel::GetSummary() const {
    return FillAll(WizardText(u"Administrator user name: %s\r\nRemote Administration allowed: %s"),
                   {User.Name, RemoteAllowed ? WizardText(u"Yes") : WizardText(u"No")});
}

// Saves the access point, then the user, then the group membership. After each of the first two
// saves the loaded name is brought up to date, so a second Finish after a later failure addresses
// the records under their new names.
bool CWizardAdministrationModel::OnFinish(TString& error) {
    if (!RemoteAllowed) AccessPoint.CertificateFileName = TString();
    // Without remote administration the access point listens on the loopback
    // address only; allowing it opens the one that listened there to all.
    const TString& host = AccessPoint.IpAddress;
    // host is a reference to the member assigned below, so the test for a wildcard address is made
    // beforehand.
    const bool any = host.IsEmpty() || host == TString(u"0.0.0.0") || host == TString(u"::0");
    if (!RemoteAllowed && any) AccessPoint.IpAddress = TString(u"127.0.0.1");
    else if (RemoteAllowed && host == TString(u"127.0.0.1")) AccessPoint.IpAddress = TString(u"0.0.0.0");
    SetEveryAddressEntry(AccessPoint, RemoteAllowed);
    if (!SaveNamedAccessPoint(AccessPoint, LoadedAccessPointName, error)) return false;
    LoadedAccessPointName = AccessPoint.Name;

    // The hash goes into a copy. User and the typed Password stay unchanged, so a repeated Finish
    // hashes the plain text again and not a hash.
    CPersistedUser user = User;
    user.Password = CPersistedUser::ComputePasswordHash(Password);
    if (!CPersistedUser::Save(user, LoadedUserName)) {
        error = TString("The user ") + user.Name + TString(" could not be saved: ") + plib::WinErrorMessage(-1);
        return false;
    }
    LoadedUserName = user.Name;

    // Membership is also how Load finds an administrator whose name is not the standard one.
    // Leaving early for an existing member avoids a duplicate name in the group.
    const TString admins = CPersistedUserGroup::GetAdministratorsName();
    if (IsWizardGroupMember(user.Name, admins)) return true;
    CPersistedUserGroup group;
    if (!CPersistedUserGroup::Fetch(admins, group)) {
        plib::Log(plib::kLogAssertion, TString("CWizardAdministrativeSettingsPage::OnFinish "
                                               "CPersistedUserGroup::Fetch( CPersistedUserGroup::ADMINISTRATORS(), Admins )"));
        // A group that cannot be fetched is logged and does not stop the wizard; the access point
        // and the user are already saved.
        return true;
    }
    group.UserNames.push_back(user.Name);
    if (!CPersistedUserGroup::Save(group, admins)) {
        error = TString("The group ") + admins + TString(" could not be saved: ") + plib::WinErrorMessage(-1);
        return false;
    }
    return true;
}

// ---- Content -------------------------------------------------------------------------

TString CWizardContentModel::GetDefaultBaseDir() { return TString(u"/srv/ftp"); }

// Level 2 is not offered. The names come from AccessToName, so that ChoiceToAccess can turn a
// selection back into its level.
std::vector<TString> CWizardContentModel::GetAccessChoices() {
    return {AccessToName(0), AccessToName(1), AccessToName(3)};
}

// Levels above zero are stored as they are, so 3 stays 3. Zero or less is stored as -3, and
// AccessToChoice maps negative values back to level 0, so the same choice appears when the page is
// loaded again.
int32_t CWizardContentModel::ChoiceToAccess(const TString& name) {
    const int32_t level = NameToAccess(name);
    return level <= 0 ? -3 : level;
}

TString CWizardContentModel::AccessToChoice(int32_t access) { return AccessToName(access < 0 ? 0 : access); }

void CWizardContentModel::Load() {
    Settings = CPersistedWexaFtpSettings::GetCurrent();
    // An empty base directory is taken as settings not yet made, and the description is then
    // replaced together with it.
    if (Settings.BaseDir.IsEmpty()) {
        Settings.Description = TString(u"Default Wexa FTP Server");
        Settings.BaseDir = GetDefaultBaseDir();
    }
    // Zero is just a starting value here. AccessChosen stays false until an entry for Everyone is
    // found, and Validate then makes the user choose instead of accepting the zero.
    DefaultAccess = 0;
    AccessChosen = false;
    CPersistedAcl acl;
    if (CPersistedAcl::Fetch(Settings.BaseDir, acl)) {
        for (const auto& entry : acl.GroupEntries) {
            if (entry.Name.EqualsNoCase(Everyone())) {
                DefaultAccess = entry.Access;
                AccessChosen = true;
            }
        }
    }
}

CWizardCheck CWizardContentModel::Validate() const {
    // With an error code, a missing or unreachable path simply yields false; the overload without
    // it could throw.
    std::error_code ec;
    if (!std::filesystem::is_directory(Settings.BaseDir.ToNarrow(), ec))
        return CWizardCheck::Fail(kBaseDir, WizardText(u"Directory does not exist") + TString(u"."));
    if (!AccessChosen)
        return CWizardCheck::Fail(kAccess, WizardText(u"Please select an access level to server home directory"));
    return CWizardCheck::Pass();
}

TString CWizardContentModel::GetSummary() const {
    // The access name is translated separately from the sentence around it. The temporary string
    // behind c_str lives until the end of the whole expression, so the pointer is valid during the
    // call.
    return Fill(WizardText(u"Server base directory: %s\r\n"), Settings.BaseDir) +
           Fill(WizardText(u"Access to base directory: %s\r\n"), WizardText(AccessToChoice(DefaultAccess).ToU16().c_str()));
}

bool CWizardContentModel::OnFinish(TString& error) {
    // Trailing separators are removed and one slash is added, so "/srv/ftp//" enters Combine as
    // "/srv/ftp/". For the root the trimmed text is empty, and the added slash restores it.
    TString dir = Settings.BaseDir.TrimRight(TString(u"/\\"));
    Settings.BaseDir = plib::PathUtils::Combine(dir + TString(u"/"), TString(u"/"));
    if (!CPersistedWexaFtpSettings::Save(Settings, TString())) {
        error = TString("The server settings could not be saved: ") + plib::WinErrorMessage(-1);
        return false;
    }
    // The access list is looked up by the path just saved, the same one Load will use, so both
    // must have the same spelling. An existing list is fetched first to keep its other entries.
    CPersistedAcl acl;
    if (!CPersistedAcl::Fetch(Settings.BaseDir, acl)) {
        acl = CPersistedAcl();
        acl.Name = Settings.BaseDir;
    }
    auto it = std::find_if(acl.GroupEntries.begin(), acl.GroupEntries.end(),
                           [](const CAclEntry& e) { return e.Name.EqualsNoCase(Everyone()); });
    if (it == acl.GroupEntries.end()) {
        CAclEntry entry;
        entry.Name = Everyone();
        acl.GroupEntries.push_back(entry);
        // push_back may move the elements and invalidate the iterator, so it is taken anew.
        it = acl.GroupEntries.end() - 1;
    }
    it->Access = DefaultAccess;
    if (!CPersistedAcl::Save(acl, TString())) {
        error = TString("The access list of ") + acl.Name + TString(" could not be saved: ") + plib::WinErrorMessage(-1);
        return false;
    }
    return true;
}

// ---- Authentication ------------------------------------------------------------------

void CWizardAuthenticationModel::Load() {
    CPersistedSecuritySettings security(true);
    BuiltIn = security.AccountTypes.count(CPersistedSecuritySettings::GetBuiltInAccountType()) > 0;
    Windows = security.AccountTypes.count(CPersistedSecuritySettings::GetWindowsAccountType()) > 0;
    CPersistedUser anonymous;
    // A missing anonymous account counts as disabled; IsEnabled is looked at only after a
    // successful fetch.
    AnonymousEnabled = CPersistedUser::Fetch(CPersistedUser::GetAnonymousName(), anonymous) && anonymous.IsEnabled;
}

TString CWizardAuthenticationModel::GetSummary() const {
    // The comma is added only when something precedes it: both kinds give "Built-in, System
    // accounts", the second alone gives no leading comma.
    TString kinds;
    if (BuiltIn) kinds = WizardText(u"Built-in");
    if (Windows) kinds += (kinds.IsEmpty() ? TString() : TString(u", ")) + WizardText(u"System accounts");
    return Fill(WizardText(u"Authentication to use: %s\r\n"), kinds) +
           Fill(WizardText(u"Anonymous login: %s\r\n"), AnonymousEnabled ? WizardText(u"Enabled") : WizardText(u"Disabled"));
}

bool CWizardAuthenticationModel::OnFinish(TString& error) {
    // Starts from the same settings object that Load reads and replaces just the account types, so
    // its other values are saved as they were read.
    CPersistedSecuritySettings security(true);
    security.AccountTypes.clear();
    if (BuiltIn) security.AccountTypes.insert(CPersistedSecuritySettings::GetBuiltInAccountType());
    if (Windows) security.AccountTypes.insert(CPersistedSecuritySettings::GetWindowsAccountType());
    if (!CPersistedSecuritySettings::Save(security, TString())) {
        error = TString("The security settings could not be saved: ") + plib::WinErrorMessage(-1);
        return false;
    }
    // An existing account is fetched first so that its other properties survive the save.
    CPersistedUser anonymous;
    if (!CPersistedUser::Fetch(CPersistedUser::GetAnonymousName(), anonymous)) {
        // Not even the built-in one: a new account with the store's defaults.
        anonymous = CPersistedUser();
        anonymous.Name = CPersistedUser::GetAnonymousName();
        anonymous.Description = TString("Account used for anonymous server access");
        anonymous.HomeDirectory = TString(u"/");
    }
    // Set for an existing and a new account alike. A disabled one is saved too, so switching
    // anonymous login off never deletes the account.
    anonymous.IsEnabled = AnonymousEnabled;
    if (!CPersistedUser::Save(anonymous, TString())) {
        error = TString("The user anonymous could not be saved: ") + plib::WinErrorMessage(-1);
        return false;
    }
    return true;
}

// ---- Protocols -----------------------------------------------------------------------

TString CWizardProtocolsModel::GetDefaultText(int controlId) {
    // These are the standard ports of FTP, implicit FTPS and SSH. Other controls get an empty
    // text.
    switch (controlId) {
        case kFtpPort: return TString(u"21");
        case kImplicitPort: return TString(u"990");
        case kSftpPort: return TString(u"22");
        default: return TString();
    }
}

void CWizardProtocolsModel::Load() {
    Ftp = Implicit = Sftp = CPersistedAccessPoint();
    // kOff marks a protocol as switched off, and during the loop below also as not found yet.
    Ftp.Port = Implicit.Port = Sftp.Port = kOff;
    std::vector<CPersistedAccessPoint> points;
    CPersistedAccessPoint::GetAllAccessPoints(points);
    for (const auto& point : points) {
        const TString& type = point.Type;
        // Plain and explicit FTP share one slot, and explicit wins. With plain on 21 followed by
        // explicit on 2121, the second replaces the first; in the reverse order the plain one is
        // ignored because the port is already set. Among equals the first one found stays.
        if ((type == CPersistedAccessPoint::GetPlainFtpType() && Ftp.Port == kOff) ||
            (type == CPersistedAccessPoint::GetExplicitFtpsType() && Ftp.Type != CPersistedAccessPoint::GetExplicitFtpsType()))
            Ftp = point;
        else if (type == CPersistedAccessPoint::GetImplicitFtpsType() && Implicit.Port == kOff)
            Implicit = point;
        else if (type == CPersistedAccessPoint::GetSecureFtpType() && Sftp.Port == kOff)
            Sftp = point;
    }
    // The copies are made before port 21 is proposed below. They must still say kOff for a
    // protocol that has no record, or OnFinish would try to remove one that does not exist when
    // the user switches FTP off.
    LoadedFtp = Ftp;
    LoadedImplicit = Implicit;
    LoadedSftp = Sftp;
    ExplicitFtps = Ftp.Type == CPersistedAccessPoint::GetExplicitFtpsType();
    if (Ftp.Port == kOff) Ftp.Port = 21;
}

// Carries the page's choices into the records: the check box decides the FTP type, and implicit
// FTPS shares the certificate of FTP. Validate, GetSummary and OnFinish call it first, because
// they read these fields.
void CWizardProtocolsModel::Synchronize() {
    Ftp.Type = ExplicitFtps ? CPersistedAccessPoint::GetExplicitFtpsType() : CPersistedAccessPoint::GetPlainFtpType();
    Implicit.Type = CPersistedAccessPoint::GetImplicitFtpsType();
    Sftp.Type = CPersistedAccessPoint::GetSecureFtpType();
    Implicit.CertificateFileName = Ftp.CertificateFileName;
}

// Plain FTP needs no certificate, and SFTP does not count here because Validate checks its
// certificate separately.
bool CWizardProtocolsModel::IsTlsNeeded() const { return Implicit.Port != kOff || (ExplicitFtps && Ftp.Port >= 0); }

CWizardCheck CWizardProtocolsModel::Validate() {
    Synchronize();
    // Pairs each record with its control, so that a failed check points at the right field. Ports
    // that are off are skipped, as kOff is not a port to be tested.
    const std::pair<CPersistedAccessPoint*, int> ports[] = {{&Ftp, kFtpPort}, {&Implicit, kImplicitPort}, {&Sftp, kSftpPort}};
    for (const auto& [point, control] : ports) {
        if (point->Port == kOff) continue;
        CWizardCheck check = CheckWizardPort(*point, control);
        if (!check.Ok) return check;
    }
    // Testing the FTP certificate covers implicit FTPS too, since Synchronize has copied it. The
    // SFTP check below uses the same message but points at the other list.
    if (IsTlsNeeded() && Ftp.CertificateFileName.IsEmpty())
        return CWizardCheck::Fail(kSslList, WizardText(u"Please select a certificate to use"));
    if (Sftp.Port != kOff && Sftp.CertificateFileName.IsEmpty())
        return CWizardCheck::Fail(kSshList, WizardText(u"Please select a certificate to use"));
    return CWizardCheck::Pass();
}

TString CWizardProtocolsModel::GetSummary() {
    Synchronize();
    TString text;
    for (const CPersistedAccessPoint* point : {&Ftp, &Implicit, &Sftp}) {
        if (point->Port == kOff) continue;
        text += FillNumber(WizardText(u"%s on port %d\r\n"), point->Type, point->Port);
        // Said before Finish: a port that another program holds (the
        // machine's own SSH server on 22) or that cannot be opened.
        const CWizardCheck check = CheckWizardPort(*point, 0);
        // The control number 0 is unused here, as just the message is read. Line ends are trimmed
        // from both ends so that the indented text closes with exactly one; a break inside the
        // message stays.
        if (!check.Ok) text += TString(u"    ") + check.Message.Trim(TString(u"\r\n")) + TString(u"\r\n");
    }
    return text;
}

// A protocol that is on is saved, one that was stored and is now off is removed, and one that was
// off before and still is needs nothing. The loaded copy follows each success, so a repeated
// Finish does not remove a record twice and saves a renamed one under its current name.
bool CWizardProtocolsModel::OnFinish(TString& error) {
    Synchronize();
    const std::pair<CPersistedAccessPoint*, CPersistedAccessPoint*> pairs[] = {
        {&Ftp, &LoadedFtp}, {&Implicit, &LoadedImplicit}, {&Sftp, &LoadedSftp}};
    for (const auto& [point, loaded] : pairs) {
        if (point->IpAddress.IsEmpty()) point->IpAddress = TString(u"0.0.0.0");
        if (point->Port != kOff) {
            if (!SaveNamedAccessPoint(*point, loaded->Name, error)) return false;
            *loaded = *point;
        } else if (loaded->Port != kOff) {
            // Removal goes by the loaded name, since the edited record may carry another one.
            if (!CPersistedAccessPoint::Remove(loaded->Name)) {
                error = TString("The access point ") + loaded->Name + TString(" could not be removed: ") +
                        plib::WinErrorMessage(-1);
                return false;
            }
            *loaded = *point;
        }
    }
    return true;
}

// ---- certificates ----------------------------------------------------------------------

std::vector<TString> ListWizardCertificates(const TString& kind) {
    std::vector<TString> names;
    const std::string folder = CSecurityCertificateResourceDomain::GetCertificateFolder().ToNarrow();
    std::error_code ec;
    // With the error code, a folder that cannot be opened gives an empty list instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        // Hidden files and anything that is not a regular file, such as a subfolder, are passed
        // over.
        if (name.empty() || name[0] == '.' || !entry.is_regular_file(ec)) continue;
        TString text = TString::FromUtf8(name);
        if (GetCertificateKind(text) == kind) names.push_back(text);
    }
    // The file system returns entries in no particular order, so sorting keeps the list steady.
    std::sort(names.begin(), names.end());
    return names;
}

bool AddWizardCertificate(const TString& sourcePath, const TString& name, TString& error) {
    // The name is appended directly to the folder below, so it has to be a plain file name; the
    // check signals a bad one by throwing.
    try {
        CSecurityCertificateResourceDomain::ValidateCertificateName(name);
    } catch (...) {
        error = WizardText(u"Could not create the certificate file.") + TString(u"\r\n") +
                TString("Not a plain file name: ") + name;
        return false;
    }
    const std::string target = (CSecurityCertificateResourceDomain::GetCertificateFolder() + name).ToNarrow();
    std::ifstream in(sourcePath.ToNarrow(), std::ios::binary);
    // The source is read completely into memory before the target is created.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Never replaces a file: O_EXCL, and the key file is the owner's alone.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    int err = 0;
    // The iterators read from the buffer and do not report errors themselves. A source that could
    // not be opened shows in the stream state and is reported as an input/output error; a failed
    // open of the target takes precedence in the next step.
    if (!in.good() && !in.eof()) err = EIO;
    if (fd < 0) err = errno;
    // A short write counts as a failure, so that a truncated certificate is not kept.
    if (fd >= 0 && err == 0 && ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        err = errno ? errno : EIO;
    if (fd >= 0) ::close(fd);
    if (err == 0) return true;
    // A valid descriptor means this call created the file, so the partial file may be removed. If
    // the open failed because the name exists, that file must stay.
    if (fd >= 0) ::unlink(target.c_str());
    error = WizardText(u"Could not create the certificate file.") + TString(u"\r\n") + TString(std::strerror(err));
    return false;
}

// The name passes the same check as when adding, before it is joined to the folder. A file that is
// already gone is reported as an error, not as success.
bool DeleteWizardCertificate(const TString& name, TString& error) {
    try {
        CSecurityCertificateResourceDomain::ValidateCertificateName(name);
    } catch (...) {
        error = WizardText(u"Could not delete the certificate file.") + TString(u"\r\n") +
                TString("Not a plain file name: ") + name;
        return false;
    }
    const std::string target = (CSecurityCertificateResourceDomain::GetCertificateFolder() + name).ToNarrow();
    if (::unlink(target.c_str()) == 0) return true;
    error = WizardText(u"Could not delete the certificate file.") + TString(u"\r\n") + TString(std::strerror(errno));
    return false;
}

// Returns the position of the first exact match, case included, or -1 when the name is absent or
// the list is empty.
int FindCertificateEntry(const std::vector<TString>& entries, const TString& name) {
    for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i] == name) return static_cast<int>(i);
    return -1;
}
