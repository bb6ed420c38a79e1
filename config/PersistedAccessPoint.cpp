/*
 * Reads and writes access point records through one Serialize per type, used for both directions.
 * The Type field decides which further elements belong to a record, so it is handled before them.
 * A saved record is named after its type and port, and a running one adds its status behind the
 * stored fields.
 */
#include "config/PersistedAccessPoint.h"

using plib::TString;

void CHttpSettings::Serialize(CXmlArchive& ar) {
    ar.Serialize(TString("AllowDirectoryListing"), AllowDirectoryListing);
    ar.Serialize(TString("Icons"), Icons);
    ar.Serialize(TString("AllowFileUploads"), AllowFileUploads);
    ar.Serialize(TString("AllowCompression"), AllowCompression);
}

// Types not listed here, an empty or unknown one included, fall through to the SSL kind.
TString CPersistedAccessPoint::GetCertificateKind(const TString& type) {
    if (type == GetPlainFtpType() || type == GetHttpType()) return GetNoCertificateKind();
    if (type == GetSecureFtpType()) return GetSshCertificateKind();
    return GetSslCertificateKind();
}

void CPersistedAccessPoint::Serialize(CXmlArchive& ar) {
    ar.Serialize(TString("Name"), Name);
    ar.Serialize(TString("Type"), Type);
    ar.Serialize(TString("IpAddress"), IpAddress);
    ar.Serialize(TString("Port"), Port);
    ar.Serialize(TString("TcpSendBufferSize"), TcpSendBufferSize);
    ar.Serialize(TString("InheritRestrictions"), InheritRestrictions);
    if (ar.EnterElement(TString("Restrictions"))) {
        Restrictions.Serialize(ar);
        ar.LeaveElement();
    }
    // On loading, Type has been read by now, so the same conditions hold in both directions. A
    // field skipped for the type keeps the value the object already had.
    if (GetCertificateKind(Type) != GetNoCertificateKind()) ar.Serialize(TString("CertificateFileName"), CertificateFileName);
    if (Type == GetPlainFtpType() || Type == GetExplicitFtpsType() || Type == GetImplicitFtpsType()) {
        ar.Serialize(TString("DataPortStart"), DataPortStart);
        ar.Serialize(TString("DataPortEnd"), DataPortEnd);
    }
    if (Type == GetHttpType() || Type == GetHttpsType()) {
        if (ar.EnterElement(TString("HttpSettings"))) {
            HttpSettings.Serialize(ar);
            ar.LeaveElement();
        }
    }
}

// Also compares fields that Serialize leaves out for the type, such as HttpSettings of an FTP
// record.
bool CPersistedAccessPoint::operator==(const CPersistedAccessPoint& o) const {
    return Name == o.Name && Type == o.Type && IpAddress == o.IpAddress && Port == o.Port &&
           CertificateFileName == o.CertificateFileName && TcpSendBufferSize == o.TcpSendBufferSize &&
           DataPortStart == o.DataPortStart && DataPortEnd == o.DataPortEnd &&
           InheritRestrictions == o.InheritRestrictions && Restrictions == o.Restrictions &&
           HttpSettings == o.HttpSettings;
}

bool CPersistedAccessPoint::SaveWithDerivedName(const TString& previousName) {
    // Type "HTTP" with port 8080 gives "HTTP:8080". A changed type or port thus changes the key,
    // which is why the previous name goes along to Save.
    Name = Type + TString(":") + TString::FromInt(Port);
    return Save(*this, previousName);
}

bool CPersistedAccessPoint::Fetch(const TString& name, CPersistedAccessPoint& out) {
    return CBasePersistedObject<CPersistedAccessPoint>::Fetch(name, out);
}

// Costs a full Fetch into a record that is thrown away.
bool CPersistedAccessPoint::Exists(const TString& name) {
    CPersistedAccessPoint tmp;
    return Fetch(name, tmp);
}

void CRunningAccessPoint::Serialize(CXmlArchive& ar) {
    // The stored fields come first, with the same conditions on Type, and Status follows them.
    CPersistedAccessPoint::Serialize(ar);
    ar.Serialize(TString("Status"), Status);
}
