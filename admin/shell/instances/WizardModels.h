#pragma once
// What the first-run wizard's pages hold, check and write, without windows.
// Each model loads from the configuration store in force (the new
// instance's folder while the wizard runs), checks its values, builds its
// summary lines and writes its records on Finish.
#include <cstdint>
#include <vector>

#include "config/PersistedAccessPoint.h"
#include "config/PersistedUser.h"
#include "config/PersistedWexaFtpSettings.h"
#include "platform/core/TString.h"

// The outcome of a page check: the control that holds the wrong value and
// the message of its balloon.
struct CWizardCheck {
    bool Ok = true;
    int ControlId = 0;
    plib::TString Message;
    static CWizardCheck Pass() { return {}; }
    static CWizardCheck Fail(int controlId, const plib::TString& message) { return {false, controlId, message}; }
};

// Translation of the texts the models build (identity until one is set).
using CWizardTranslator = plib::TString (*)(const plib::TString&);
void SetWizardTranslator(CWizardTranslator translate);
plib::TString WizardText(const char16_t* text);

// A port of 1-65535 that no other stored access point uses and that can be
// listened on; else the message for edit controlId.
CWizardCheck CheckWizardPort(const CPersistedAccessPoint& accessPoint, int controlId);

// Whether the user belongs to the group ("Everyone" holds everybody).
bool IsWizardGroupMember(const plib::TString& userName, const plib::TString& groupName);

// "Administration": the administrator account and the administration port.
struct CWizardAdministrationModel {
    enum { kUserName = 1110, kPassword = 1111, kPort = 1015, kRemote = 1107, kCertificate = 1117 };

    CPersistedAccessPoint AccessPoint;
    CPersistedUser User;
    plib::TString Password;  // as typed; only its verifier is stored
    bool RemoteAllowed = false;
    plib::TString LoadedUserName;
    plib::TString LoadedAccessPointName;

    void Load();
    CWizardCheck Validate() const;
    plib::TString GetSummary() const;
    bool OnFinish(plib::TString& error);
};

// "Content": the base folder and everyone's access to it.
struct CWizardContentModel {
    enum { kBaseDir = 1104, kBrowse = 1105, kAccess = 1108 };

    CPersistedWexaFtpSettings Settings;
    int32_t DefaultAccess = 0;
    bool AccessChosen = false;

    static plib::TString GetDefaultBaseDir();  // "/srv/ftp"
    // The names the access list offers, in order: "None", "Read Only", "Full Access".
    static std::vector<plib::TString> GetAccessChoices();
    // "None" (and any level below 0) stores -3.
    static int32_t ChoiceToAccess(const plib::TString& name);
    static plib::TString AccessToChoice(int32_t access);

    void Load();
    CWizardCheck Validate() const;
    plib::TString GetSummary() const;
    bool OnFinish(plib::TString& error);
};

// "Authentication": account kinds and anonymous login.
struct CWizardAuthenticationModel {
    enum { kBuiltIn = 1056, kWindows = 1057, kBoth = 1058, kAnonymous = 1111 };

    bool BuiltIn = false;
    bool Windows = false;
    bool AnonymousEnabled = false;

    void Load();
    plib::TString GetSummary() const;
    bool OnFinish(plib::TString& error);
};

// "Protocols": FTP (plain or explicit FTPS), implicit FTPS and SFTP.
struct CWizardProtocolsModel {
    enum {
        kFtpCheck = 1112, kFtpPort = 1110, kExplicit = 1116, kImplicitCheck = 1114, kImplicitPort = 1111,
        kSslList = 1117, kSftpCheck = 1115, kSftpPort = 1113, kSshList = 1036
    };
    static constexpr int32_t kOff = -1;

    CPersistedAccessPoint Ftp, Implicit, Sftp;
    CPersistedAccessPoint LoadedFtp, LoadedImplicit, LoadedSftp;
    bool ExplicitFtps = false;

    // "21", "990" and "22" for the port edits; empty for any other control.
    static plib::TString GetDefaultText(int controlId);

    void Load();
    // Types from the choices; both TLS access points share the SSL certificate.
    void Synchronize();
    bool IsTlsNeeded() const;
    CWizardCheck Validate();
    plib::TString GetSummary();
    bool OnFinish(plib::TString& error);
};

// The certificate files of the instance being set up.
std::vector<plib::TString> ListWizardCertificates(const plib::TString& kind);  // "SSL_" or "SSH_"
// Copies a file into the certificate folder under a plain file name; fails
// when the name is not a plain name or a file of that name exists.
bool AddWizardCertificate(const plib::TString& sourcePath, const plib::TString& name, plib::TString& error);
bool DeleteWizardCertificate(const plib::TString& name, plib::TString& error);
// The index of the entry equal to the name (exactly), or -1.
int FindCertificateEntry(const std::vector<plib::TString>& entries, const plib::TString& name);
