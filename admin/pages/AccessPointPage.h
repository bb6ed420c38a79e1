#pragma once
// One access point of a server: the "general" tab (protocol, address, port,
// certificate, TCP and HTTP settings, start/pause/stop, the certificates on
// the server) and the tabbed node that holds it with its connection
// restrictions.
#include <array>
#include <functional>
#include <map>
#include <vector>

#include <QPointer>

#include "admin/pages/EntryGrid.h"
#include "admin/pages/TabbedResourcePage.h"

// The rules of the page that need no window.
namespace accesspoint {

// The seven types in the order of the type box.
const std::vector<plib::TString>& TypeNames();
// Stands for an empty certificate name on an "Administrative" access point.
plib::TString NoRemoteAdministrationText();

// Which parts of the page a type shows.
struct CSections {
    bool Certificate = false;  // the box, its labels, "Add" and "Delete"
    bool View = false;
    bool DataPorts = false;
    bool Http = false;
};
CSections SectionsOf(const plib::TString& type);

// A file of the server's certificate folder and its kind ("SSL_" for a
// certificate, "SSH_" for a host key).
struct CCertificateFile {
    plib::TString Name;
    plib::TString Kind;
};
// The kind of a file: its name's prefix, else its content: a file of which
// the server sends certificate blocks is a certificate, one without any is a
// host key.
plib::TString CertificateFileKind(const plib::TString& name, bool holdsCertificate);
// Whether the kind of a file needs its content to be told.
bool KindNeedsContent(const plib::TString& name);

// The certificate box for a type: the files of the type's kind, and the
// stored name whatever the folder holds (a page opens as stored),
// "None (no remote administration)" first for "Administrative".
struct CCertificateChoices {
    std::vector<plib::TString> Items;
    int Selected = -1;
};
CCertificateChoices CertificateChoices(const std::vector<CCertificateFile>& files, const plib::TString& type,
                                       const plib::TString& wanted, bool isNew);

// The port a new access point of a type starts on: the protocol's own, and
// for "Administrative" the one the first-start wizard offers.
int DefaultPort(const plib::TString& type);

// Which of Start, Pause and Stop a status leaves visible.
std::array<bool, 3> VisibleStatusButtons(const plib::TString& status);

// The icons box: its texts and the value of a text.
const std::vector<plib::TString>& IconTexts();
int IconValueOf(const plib::TString& text);

// The first failed check of a record about to be saved: the control and the
// message (none when all pass). A too small end port is corrected in the
// record, and never beyond 65535.
struct CCheck {
    int ControlId = 0;
    plib::TString Message;
    bool Passed() const { return ControlId == 0; }
};
CCheck Validate(CRunningAccessPoint& record);

}  // namespace accesspoint

class CGeneralAccessPointPropertiesPage : public CWexaFtpAdminResourcePage<CRunningAccessPoint> {
public:
    enum {
        kDialogId = 137, kType = 1014, kAddress = 1028, kPort = 1015, kStart = 1020, kStop = 1021, kPause = 1022,
        kStatus = 1023, kCertificate = 1034, kAdd = 1035, kCertificateGroup = 1036, kCertificateLabel = 1037,
        kView = 1038, kDelete = 1039, kSendBufferSize = 1040, kSendBufferCheck = 1047, kSendBufferUnit = 1049,
        kDataPortToLabel = 1050, kAdvanced = 1051, kDataPortFromLabel = 1052, kDataPortStart = 1043,
        kDataPortEnd = 1044, kAllowListing = 1156, kIcons = 1157, kAllowUploads = 1158, kHttpGroup = 1159,
        kIconsLabel = 1160
    };

    CGeneralAccessPointPropertiesPage(CServerEntry server, const std::vector<plib::TString>& localAddresses,
                                      const CRunningAccessPoint& accessPoint);
    ~CGeneralAccessPointPropertiesPage() override;

    void CreatePageWindow() override;
    QWidget* CreateForm(QWidget* parent);

    void DoExchange(CRunningAccessPoint& record) override;
    bool Validate(CRunningAccessPoint& record) override;

    // The tabbed page's whole-record save and fetch, used by the status
    // buttons; this page's own when not set.
    std::function<bool()> OwnerSave;
    std::function<bool()> OwnerRefresh;

    void OnTypeChanged();
    void RefillCertificates(const plib::TString& wanted);
    void OnCertificateChanged();
    void OnCheckBoxes();
    void OnAction(const char16_t* action);
    void OnAddCertificate();
    void OnViewCertificate();
    void OnDeleteCertificate();

    // "Remove access point": refuses, or first moves the connection of a
    // local instance, when the administrator is connected through it; then
    // runs remove.
    void RemoveAccessPoint(const std::function<bool()>& remove);
    // Points the server connection at another access point of the server.
    void MoveServerConnection(const plib::CInetAddress& address);

private:
    bool OnCommand(int id);
    plib::TString TypeText() const;

    std::vector<plib::TString> m_LocalAddresses;
    plib::TString m_WantedCertificate;
    // The type the sections were last set for.
    plib::TString m_ShownType;
    // The kinds told from the files' content, by name.
    std::map<plib::TString, plib::TString> m_FileKinds;
    QPointer<CPageForm> m_Form;
};

class CTabbedAccessPointPropertiesPage : public CTabbedResourcePage<CRunningAccessPoint> {
public:
    CTabbedAccessPointPropertiesPage(CServerEntry server, const CRunningAccessPoint& accessPoint,
                                     const std::vector<plib::CInetAddress>& localAddresses);

    int GetImage() override { return 145; }
    bool Save() override;
    // "Add access point" and "Remove access point".
    CMenuEntryList GetContextMenuEntries() override;
    plib::TString GetKindText() override { return plib::TString(u"access point"); }

    CGeneralAccessPointPropertiesPage& GetGeneralPage() { return *m_General; }

private:
    std::vector<plib::CInetAddress> m_LocalAddresses;
    std::shared_ptr<CGeneralAccessPointPropertiesPage> m_General;
};
