/*
 * Describes a listening endpoint as it is stored and as it is reported while the server runs. The
 * stored record hands its file name, key and serialisation to a template base that is given the
 * record's own type, and gets loading and saving from it. The running record copies a stored one
 * and adds a status. Type and status are plain texts, taken from the static getters here.
 */
#pragma once
// Access points (listening endpoints), kept in "AccessPoints.xml".
#include <cstdint>
#include <vector>

#include "config/PersistedObject.h"
#include "config/Restrictions.h"
#include "platform/net/InetAddress.h"

// Settings for the HTTP and HTTPS types; records of other types hold the defaults in memory but do
// not write them.
struct CHttpSettings {
    bool AllowDirectoryListing = true;
    int32_t Icons = 3;
    bool AllowFileUploads = true;
    bool AllowCompression = true;

    void Serialize(CXmlArchive& ar);
    bool operator==(const CHttpSettings& o) const = default;
};

// The base is parameterised with this type, so it can reach the static names, Key and
// SerializeList without virtual functions.
struct CPersistedAccessPoint : public CBasePersistedObject<CPersistedAccessPoint> {
    plib::TString Name;
    plib::TString Type;
    plib::TString IpAddress;
    int32_t Port = 0;
    plib::TString CertificateFileName;
    int32_t TcpSendBufferSize = 32768;
    // Both ends of the data port range are serialised only for the plain, explicit and implicit
    // FTP types.
    int32_t DataPortStart = 32768;
    int32_t DataPortEnd = 34816;
    bool InheritRestrictions = true;
    CRestrictions Restrictions;
    CHttpSettings HttpSettings;

    static const char* TypeName() { return "CPersistedAccessPoint"; }
    static const char* FileName() { return "AccessPoints.xml"; }
    // Name is the key itself, so assigning to Name gives the record another identity.
    const plib::TString& Key() const { return Name; }
    void SetKey(const plib::TString& key) { Name = key; }

    void Serialize(CXmlArchive& ar);
    static void SerializeList(CXmlArchive& ar, const plib::TString& name, std::vector<CPersistedAccessPoint>& list) {
        ar.SerializeAll(name, list);
    }
    bool operator==(const CPersistedAccessPoint& o) const;

    // These texts are what the record's Type element holds, and they are compared exactly, case
    // included. Changing one would leave existing records with a type that no branch recognises.
    static plib::TString GetPlainFtpType() { return plib::TString("Plain FTP"); }
    static plib::TString GetSecureFtpType() { return plib::TString("Secure FTP"); }
    static plib::TString GetImplicitFtpsType() { return plib::TString("Implicit FTPS"); }
    static plib::TString GetExplicitFtpsType() { return plib::TString("Explicit FTPS"); }
    static plib::TString GetHttpType() { return plib::TString("HTTP"); }
    static plib::TString GetHttpsType() { return plib::TString("HTTPS"); }
    static plib::TString GetAdministrativeType() { return plib::TString("Administrative"); }
    // A kind is a short text to compare with; "NONE" keeps the certificate element out of the
    // record.
    static plib::TString GetNoCertificateKind() { return plib::TString("NONE"); }
    static plib::TString GetSshCertificateKind() { return plib::TString("SSH_"); }
    static plib::TString GetSslCertificateKind() { return plib::TString("SSL_"); }

    static plib::TString GetCertificateKind(const plib::TString& type);
    plib::CInetAddress GetAddress() const { return plib::CInetAddress(IpAddress, Port); }
    // Name becomes Type ":" Port, replacing the stored record of the previous name.
    bool SaveWithDerivedName(const plib::TString& previousName);

    static bool Fetch(const plib::TString& name, CPersistedAccessPoint& out);
    static bool Exists(const plib::TString& name);
    // Names match with case ignored here, so "http:80" finds "HTTP:80". This declaration alone
    // would hide the overloads of the base, hence the using line after it.
    static bool IsNamed(const plib::TString& name, const CPersistedAccessPoint& record) {
        return record.Name.CompareNoCase(name) == 0;
    }
    using CBasePersistedObject<CPersistedAccessPoint>::IsNamed;
    static void GetAllAccessPoints(std::vector<CPersistedAccessPoint>& out) { FetchAll(out); }
};

struct CRunningAccessPoint : public CPersistedAccessPoint {
    CRunningAccessPoint() = default;
    // Status stays empty after this copy until the caller sets it.
    explicit CRunningAccessPoint(const CPersistedAccessPoint& stored) : CPersistedAccessPoint(stored) {}

    plib::TString Status;

    void Serialize(CXmlArchive& ar);
    // Needed beside the inherited one, as a vector of running records does not convert to a vector
    // of stored ones.
    static void SerializeList(CXmlArchive& ar, const plib::TString& name, std::vector<CRunningAccessPoint>& list) {
        ar.SerializeAll(name, list);
    }
    static void SerializeResources(CXmlArchive& ar, std::vector<CRunningAccessPoint>& list) {
        SerializeList(ar, plib::TString("Resource"), list);
    }

    static plib::TString GetRunningStatus() { return plib::TString("Running"); }
    static plib::TString GetPausedStatus() { return plib::TString("Paused"); }
    static plib::TString GetStoppedStatus() { return plib::TString("Stopped"); }
    static plib::TString GetErrorStatus() { return plib::TString("Error"); }
};
