/*
 * Lets an administrator create, edit, start, pause, stop and remove one access point of a server.
 * The rules in the accesspoint namespace work out from a type or a record what the form shows and
 * whether a save may pass, without touching a control. The general page carries values between the
 * record and its controls in DoExchange, fetches certificates from the server and sends actions to
 * it. The tabbed page joins it with the IP restrictions and handles saving and refreshing for
 * both. When the administrative address in use changes or goes away, the stored connection is
 * moved along with its cached login.
 */
#include "admin/pages/AccessPointPage.h"

#include <algorithm>

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include "admin/connections/AdminUtilities.h"
#include "admin/dialogs/CertificateCrypto.h"
#include "admin/dialogs/SshCertificateDialog.h"
#include "admin/dialogs/SslCertificateDialog.h"
#include "admin/pages/IpRestrictionsPage.h"
#include "admin/pages/PageText.h"
#include "admin/shell/CertificateView.h"
#include "admin/shell/instances/LocalInstances.h"
#include "admin/shell/kit/Balloon.h"
#include "admin/shell/kit/TaskDialog.h"

using plib::TString;
using pagetext::QTr;
using pagetext::Tr;

// ---- rules ---------------------------------------------------------------------------

namespace accesspoint {

// The order here is the order of the type box, and the first entry is what CreateForm preselects.
// The texts come from the same getters that the rules compare with, so a text read back from the
// box can be used directly as a record's Type.
const std::vector<TString>& TypeNames() {
    static const std::vector<TString> names{
        CPersistedAccessPoint::GetPlainFtpType(),     CPersistedAccessPoint::GetSecureFtpType(),
        CPersistedAccessPoint::GetImplicitFtpsType(), CPersistedAccessPoint::GetExplicitFtpsType(),
        CPersistedAccessPoint::GetHttpType(),         CPersistedAccessPoint::GetHttpsType(),
        CPersistedAccessPoint::GetAdministrativeType()};
    return names;
}

// This text is both a list item and a marker: OnCertificateChanged and DoExchange recognise the
// choice by comparing the box's text with it. Callers must use this function rather than a copy of
// the words, or the marker would be stored as a file name.
TString NoRemoteAdministrationText() { return Tr(u"None (no remote administration)"); }

// Derives the visible parts of the form from the type alone. A type whose certificate kind is
// "none" gets no certificate section, and SSH keys get the section without the View button,
// because that button shows a certificate.
CSections SectionsOf(const TString& type) {
    const TString kind = CPersistedAccessPoint::GetCertificateKind(type);
    CSections s;
    s.Certificate = kind != CPersistedAccessPoint::GetNoCertificateKind();
    s.View = s.Certificate && kind != CPersistedAccessPoint::GetSshCertificateKind();
    // Secure FTP is left out because it runs over a single SSH connection and opens no separate
    // data connections, unlike the three FTP variants.
    s.DataPorts = type == CPersistedAccessPoint::GetPlainFtpType() ||
                  type == CPersistedAccessPoint::GetImplicitFtpsType() ||
                  type == CPersistedAccessPoint::GetExplicitFtpsType();
    s.Http = type == CPersistedAccessPoint::GetHttpType() || type == CPersistedAccessPoint::GetHttpsType();
    return s;
}

// A kind that the name itself gives wins over the content. Otherwise a file with a certificate in
// it counts as SSL and one without counts as SSH, so holdsCertificate matters only where
// KindNeedsContent returns true.
TString CertificateFileKind(const TString& name, bool holdsCertificate) {
    const TString prefixed = GetCertificateKind(name);
    if (prefixed != CPersistedAccessPoint::GetNoCertificateKind()) return prefixed;
    return holdsCertificate ? CPersistedAccessPoint::GetSslCertificateKind()
                            : CPersistedAccessPoint::GetSshCertificateKind();
}

// True when the name alone does not settle the kind. RefillCertificates then has to download the
// file, so this test saves a request for each name that does settle it.
bool KindNeedsContent(const TString& name) {
    return GetCertificateKind(name) == CPersistedAccessPoint::GetNoCertificateKind();
}

// Builds the certificate box's items and the index to select, with -1 for no selection. For
// example, an administrative type with no wanted name, two matching files and isNew false gives
// three items, the "None" text first, and selects 0. The same two files for another type and a
// wanted name equal to the second give two items and select 1.
CCertificateChoices CertificateChoices(const std::vector<CCertificateFile>& files, const TString& type,
                                       const TString& wanted, bool isNew) {
    CCertificateChoices out;
    // A new access point starts on the first item, while a stored one starts with nothing selected
    // until its own name is found, so a choice the administrator never made is not shown as the
    // stored one.
    out.Selected = isNew ? 0 : -1;
    if (type == CPersistedAccessPoint::GetAdministrativeType()) {
        out.Items.push_back(NoRemoteAdministrationText());
        if (wanted.IsEmpty()) out.Selected = 0;
    }
    const TString kind = CPersistedAccessPoint::GetCertificateKind(type);
    for (const CCertificateFile& file : files) {
        // Files of another kind are dropped, except the wanted one, which stays so that the stored
        // choice remains visible even if its kind no longer fits or could not be found out.
        if (file.Kind != kind && file.Name != wanted) continue;
        // The index is taken before the push, so it is the position the file is about to get.
        if (file.Name == wanted) out.Selected = static_cast<int>(out.Items.size());
        out.Items.push_back(file.Name);
    }
    // A stored name the folder no longer holds is still shown: the page
    // opens with what is stored and a save keeps it.
    if (!wanted.IsEmpty() && !isNew &&
        std::find(out.Items.begin(), out.Items.end(), wanted) == out.Items.end()) {
        out.Selected = static_cast<int>(out.Items.size());
        out.Items.push_back(wanted);
    }
    // Covers a new access point for which there is nothing to list: Selected is still 0 while
    // Items is empty, which would point past the end.
    if (out.Selected >= static_cast<int>(out.Items.size())) out.Selected = -1;
    return out;
}

// The port offered for a new access point. The type handler in CreateForm also uses it to tell an
// untouched port from a typed one, so changing a number here changes both.
int DefaultPort(const TString& type) {
    if (type == CPersistedAccessPoint::GetSecureFtpType()) return 22;
    if (type == CPersistedAccessPoint::GetImplicitFtpsType()) return 990;
    if (type == CPersistedAccessPoint::GetHttpType()) return 80;
    if (type == CPersistedAccessPoint::GetHttpsType()) return 443;
    if (type == CPersistedAccessPoint::GetAdministrativeType()) return 10101;
    return 21;  // "Plain FTP" and "Explicit FTPS"
}

// Hides the buttons that would not change the given status: a running access point loses Start, a
// paused one loses Pause, and a stopped one keeps only Start. Any other status, including an empty
// one, leaves all three visible. The index order must match the buttons array in DoExchange.
std::array<bool, 3> VisibleStatusButtons(const TString& status) {
    std::array<bool, 3> shown{true, true, true};  // Start, Pause, Stop
    if (status == CRunningAccessPoint::GetRunningStatus()) shown[0] = false;
    else if (status == CRunningAccessPoint::GetPausedStatus()) shown[1] = false;
    else if (status == CRunningAccessPoint::GetStoppedStatus()) shown[1] = shown[2] = false;
    return shown;
}

// Holds the untranslated source texts, which are translated at the point of use. The position of a
// text is the value stored in HttpSettings.Icons, so the entries must not be reordered.
const std::vector<TString>& IconTexts() {
    static const std::vector<TString> texts{TString(u"None"), TString(u"Small"), TString(u"Default only"),
                                            TString(u"All")};
    return texts;
}

// Translates each source text before comparing, because the box holds translated items. "Small"
// gives 1, for example. The last value needs no test, since 3 is the answer for whatever did not
// match, an empty text included.
int IconValueOf(const TString& text) {
    for (int i = 0; i < 3; ++i)
        if (Tr(IconTexts()[static_cast<size_t>(i)].ToU16().c_str()) == text) return i;
    return 3;
}

// Returns the first rule that fails, with the control to point at, or an empty check when all
// pass. The record is not const because a data port range that is too short is widened in place,
// and the page then copies the new end into its field.
CCheck Validate(CRunningAccessPoint& record) {
    using Page = CGeneralAccessPointPropertiesPage;
    if (record.Type.IsEmpty()) return {Page::kType, Tr(u"Please specify the server type.")};
    if (record.DataPortStart < 1024)
        return {Page::kDataPortStart, Tr(u"Please specify a starting port number greater than 1024.")};
    // A start of 2000 with an end of 2100 spans only 100, so the end becomes 2512 and the check
    // still fails. The administrator thus sees the changed value before it is saved, and a second
    // attempt passes because 2512 - 2000 is exactly 512.
    if (record.DataPortEnd - record.DataPortStart < 512) {
        record.DataPortEnd = record.DataPortStart + 512;
        // The corrected range still ends at a port that exists.
        if (record.DataPortEnd > 65535) {
            record.DataPortEnd = 65535;
            return {Page::kDataPortEnd, Tr(u"Port number should be lesser than 65535")};
        }
        return {Page::kDataPortEnd, Tr(u"End port should be at least 512 greater than start port.")};
    }
    // Reached only when the range is wide enough, for example 60000 to 70000. Here the end is not
    // changed, only reported.
    if (record.DataPortEnd > 65535) return {Page::kDataPortEnd, Tr(u"Port number should be lesser than 65535")};
    if (record.Port < 1 || record.Port > 65535) return {Page::kPort, Tr(u"Please specify a port number in range 1..65535")};
    // An administrative access point may go without a certificate, since an empty name is how "no
    // remote administration" is stored. Other types that use a certificate must name one.
    if (record.CertificateFileName.IsEmpty() &&
        CPersistedAccessPoint::GetCertificateKind(record.Type) != CPersistedAccessPoint::GetNoCertificateKind() &&
        record.Type != CPersistedAccessPoint::GetAdministrativeType())
        return {Page::kCertificate, Tr(u"Please specify the server certificate.")};
    return {};
}

}  // namespace accesspoint

// ---- the general tab -------------------------------------------------------------------

namespace {

using pagetext::Item;

void ShowRequestFailure(const TString& mainInstruction, const TString& content) {
    plib::CTaskDialog dialog;
    dialog.SetMainIcon(plib::TD_WARNING_ICON).SetMainInstruction(mainInstruction).SetContent(content);
    dialog.SetCommonButtons(plib::MB_OK);
    dialog.DoModal();
}

std::vector<TString> HostTexts(const std::vector<plib::CInetAddress>& addresses) {
    std::vector<TString> hosts;
    for (const auto& address : addresses) hosts.push_back(address.GetHost());
    return hosts;
}

// The validator refuses anything but digits yet accepts an empty field and sets no upper limit, so
// port ranges are left to accesspoint::Validate. The edit is the validator's parent and deletes
// it.
QLineEdit* NumberEdit(QWidget* parent, int id) {
    auto* edit = new QLineEdit(parent);
    plib::SetControlId(edit, id);
    edit->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edit));
    return edit;
}

// Gives a widget its control id and hands it back with its own type, so that creation, numbering
// and placing in a layout fit in one expression. The ids are how Item and Control find the widgets
// later.
template <class W>
W* WithId(W* widget, int id) {
    plib::SetControlId(widget, id);
    return widget;
}

}  // namespace

CGeneralAccessPointPropertiesPage::CGeneralAccessPointPropertiesPage(CServerEntry server,
                                                                     const std::vector<TString>& localAddresses,
                                                                     const CRunningAccessPoint& accessPoint)
    : CWexaFtpAdminResourcePage<CRunningAccessPoint>(std::move(server), accessPoint),
      m_LocalAddresses(localAddresses) {}

CGeneralAccessPointPropertiesPage::~CGeneralAccessPointPropertiesPage() = default;

void CGeneralAccessPointPropertiesPage::CreatePageWindow() { SetPageWindow(CreateForm(nullptr)); }

// Builds the controls, wires their signals and finishes with OnTypeChanged, so that the sections
// already fit the preselected type before a record is loaded. The push buttons are not connected
// here: their ids reach OnCommand through CommandHandler.
QWidget* CGeneralAccessPointPropertiesPage::CreateForm(QWidget* parent) {
    auto* form = new CPageForm(kDialogId, parent);
    m_Form = form;
    auto* layout = new QVBoxLayout(form);

    auto* properties = new QGroupBox(QTr(u"Access Point Properties"), form);
    auto* grid = new QGridLayout(properties);
    auto* type = WithId(new QComboBox(properties), kType);
    // The names stay untranslated because TypeText and DoExchange read the item text back and use
    // it as the stored type.
    for (const TString& name : accesspoint::TypeNames()) type->addItem(ToQString(name));  // not translated
    type->setCurrentIndex(0);
    auto* address = WithId(new QComboBox(properties), kAddress);
    address->setEditable(true);
    auto* port = NumberEdit(properties, kPort);
    grid->addWidget(new QLabel(QTr(u"Type:"), properties), 0, 0);
    grid->addWidget(type, 0, 1);
    grid->addWidget(new QLabel(QTr(u"Address:"), properties), 1, 0);
    grid->addWidget(address, 1, 1);
    grid->addWidget(new QLabel(QTr(u"Port:"), properties), 2, 0);
    grid->addWidget(port, 2, 1);
    grid->setColumnStretch(1, 1);
    layout->addWidget(properties);

    auto* statusGroup = new QGroupBox(QTr(u"Status"), form);
    auto* statusRow = new QHBoxLayout(statusGroup);
    statusRow->addWidget(new QLabel(QTr(u"Current Status:"), statusGroup));
    statusRow->addWidget(WithId(new QLabel(QTr(u"N/A"), statusGroup), kStatus), 1);
    auto* start = WithId(new QPushButton(QTr(u"Start"), statusGroup), kStart);
    auto* pause = WithId(new QPushButton(QTr(u"Pause"), statusGroup), kPause);
    auto* stop = WithId(new QPushButton(QTr(u"Stop"), statusGroup), kStop);
    statusRow->addWidget(start);
    statusRow->addWidget(pause);
    statusRow->addWidget(stop);
    layout->addWidget(statusGroup);

    auto* certificateGroup = WithId(new QGroupBox(QTr(u"Security certificate:"), form), kCertificateGroup);
    auto* certificateRow = new QHBoxLayout(certificateGroup);
    certificateRow->addWidget(WithId(new QLabel(QTr(u"Certificate to use:"), certificateGroup), kCertificateLabel));
    auto* certificate = WithId(new QComboBox(certificateGroup), kCertificate);
    certificateRow->addWidget(certificate, 1);
    auto* add = WithId(new QPushButton(QTr(u"Add"), certificateGroup), kAdd);
    auto* view = WithId(new QPushButton(QTr(u"View"), certificateGroup), kView);
    auto* remove = WithId(new QPushButton(QTr(u"Delete"), certificateGroup), kDelete);
    certificateRow->addWidget(add);
    certificateRow->addWidget(view);
    certificateRow->addWidget(remove);
    layout->addWidget(certificateGroup);

    auto* advanced = WithId(new QGroupBox(QTr(u"Advanced"), form), kAdvanced);
    auto* advancedGrid = new QGridLayout(advanced);
    auto* sendCheck = WithId(new QCheckBox(QTr(u"Use TCP send buffer size:"), advanced), kSendBufferCheck);
    auto* sendSize = NumberEdit(advanced, kSendBufferSize);
    advancedGrid->addWidget(sendCheck, 0, 0);
    advancedGrid->addWidget(sendSize, 0, 1);
    advancedGrid->addWidget(WithId(new QLabel(QTr(u"KB"), advanced), kSendBufferUnit), 0, 2);
    advancedGrid->addWidget(
        WithId(new QLabel(QTr(u"Use data connection port range from"), advanced), kDataPortFromLabel), 1, 0);
    advancedGrid->addWidget(NumberEdit(advanced, kDataPortStart), 1, 1);
    advancedGrid->addWidget(WithId(new QLabel(QTr(u"to"), advanced), kDataPortToLabel), 1, 2);
    advancedGrid->addWidget(NumberEdit(advanced, kDataPortEnd), 1, 3);
    advancedGrid->setColumnStretch(1, 1);
    advancedGrid->setColumnStretch(3, 1);
    layout->addWidget(advanced);

    auto* http = WithId(new QGroupBox(QTr(u"HTTP Properties"), form), kHttpGroup);
    auto* httpGrid = new QGridLayout(http);
    auto* listing = WithId(new QCheckBox(QTr(u"Allow viewing directory listings"), http), kAllowListing);
    auto* icons = WithId(new QComboBox(http), kIcons);
    for (const TString& text : accesspoint::IconTexts()) icons->addItem(ToQString(Tr(text.ToU16().c_str())));
    icons->setCurrentIndex(3);
    auto* uploads = WithId(new QCheckBox(QTr(u"Allow uploading files"), http), kAllowUploads);
    listing->setChecked(true);
    uploads->setChecked(true);
    httpGrid->addWidget(listing, 0, 0, 1, 2);
    httpGrid->addWidget(WithId(new QLabel(QTr(u"Directory list icons:"), http), kIconsLabel), 1, 0);
    httpGrid->addWidget(icons, 1, 1);
    httpGrid->addWidget(uploads, 2, 0, 1, 2);
    httpGrid->setColumnStretch(1, 1);
    layout->addWidget(http);
    layout->addStretch(1);

    form->AddToolTip(type, Tr(u"The protocol used to access the server through this access point."));
    form->AddToolTip(address, Tr(u"The IP address through which connections will be accepted."));
    form->AddToolTip(port, Tr(u"The IP port number through which connections will be accepted."));
    form->AddToolTip(pause, Tr(u"Temporarily pause the access point. It will continue processing current requests, "
                               u"but will cease accepting new requests."));
    form->AddToolTip(start, Tr(u"Start the access point."));
    form->AddToolTip(stop, Tr(u"Stop the access point."));
    form->AddToolTip(sendSize, Tr(u"The buffer size used to send data to clients."));
    form->AddToolTip(certificate, Tr(u"The certificate used to secure connections through this access point."));
    form->AddToolTip(add, Tr(u"Create or import a new security certificate."));
    form->AddToolTip(view, Tr(u"View the selected security certificate."));
    form->AddToolTip(remove, Tr(u"Remove the selected security certificate."));
    form->AddToolTip(listing, Tr(u"Allow HTTP users to retrieve directory listings, provided they have access to "
                                 u"those directories."));
    form->AddToolTip(icons, Tr(u"The icons to show in file listings."));
    form->AddToolTip(uploads, Tr(u"Enable the HTTP file upload form in file listings."));

    // The activated signal comes only from a choice made by the user, not from setCurrentIndex, so
    // loading a record does not run this handler and cannot replace the loaded port.
    QObject::connect(type, &QComboBox::activated, form, [this] {
        m_WantedCertificate = WorkingCopy().CertificateFileName;
        // Must be read before OnTypeChanged, which overwrites m_ShownType with the new type.
        // Changing a new access point from Plain FTP to HTTPS turns port 21 into 443, while a
        // typed 2121 stays as it is.
        const TString before = m_ShownType;
        OnTypeChanged();
        // A new access point follows its protocol's port until the
        // administrator types another one.
        auto* port = Item<QLineEdit>(m_Form, kPort);
        if (m_IsNew && port &&
            (port->text().isEmpty() || port->text() == QString::number(accesspoint::DefaultPort(before))))
            port->setText(QString::number(accesspoint::DefaultPort(TypeText())));
    });
    QObject::connect(certificate, &QComboBox::currentIndexChanged, form, [this] { OnCertificateChanged(); });
    // The clicked signal is likewise not sent by setChecked, which is why DoExchange calls
    // OnCheckBoxes itself after loading.
    QObject::connect(sendCheck, &QCheckBox::clicked, form, [this] { OnCheckBoxes(); });
    QObject::connect(listing, &QCheckBox::clicked, form, [this] { OnCheckBoxes(); });
    form->CommandHandler = [this](int id) { return OnCommand(id); };
    form->EnsureInitialized();
    OnTypeChanged();
    return form;
}

// Returns true for the ids handled here and false for others, which tells the caller that the
// command is still open. The result says nothing about whether the action itself succeeded.
bool CGeneralAccessPointPropertiesPage::OnCommand(int id) {
    switch (id) {
    case kStart:
        OnAction(u"start");
        return true;
    case kPause:
        OnAction(u"pause");
        return true;
    case kStop:
        OnAction(u"stop");
        return true;
    case kAdd:
        OnAddCertificate();
        return true;
    case kView:
        OnViewCertificate();
        return true;
    case kDelete:
        OnDeleteCertificate();
        return true;
    default:
        return false;
    }
}

TString CGeneralAccessPointPropertiesPage::TypeText() const {
    auto* type = Item<QComboBox>(m_Form, kType);
    return type ? FromQString(type->currentText()) : TString();
}

// Brings the form in line with the type box: it remembers the type, shows or hides the sections
// and refills the certificates. m_WantedCertificate has to be set beforehand, as it decides which
// certificate ends up selected.
void CGeneralAccessPointPropertiesPage::OnTypeChanged() {
    if (!m_Form) return;
    m_ShownType = TypeText();
    const accesspoint::CSections s = accesspoint::SectionsOf(m_ShownType);
    for (int id : {kCertificateGroup, kCertificate, kCertificateLabel, kAdd, kDelete}) {
        if (QWidget* w = Control(id)) w->setVisible(s.Certificate);
    }
    if (QWidget* w = Control(kView)) w->setVisible(s.View);
    RefillCertificates(m_WantedCertificate);
    for (int id : {kDataPortStart, kDataPortEnd, kDataPortFromLabel, kDataPortToLabel}) {
        if (QWidget* w = Control(id)) w->setVisible(s.DataPorts);
    }
    for (int id : {kHttpGroup, kIconsLabel, kAllowListing, kAllowUploads, kIcons}) {
        if (QWidget* w = Control(id)) w->setVisible(s.Http);
    }
}

// Lists the server's certificate files, finds the kind of each and lets CertificateChoices decide
// what the box shows. This talks to the server, so a change of type can cost a list request plus
// one download for each file whose kind is neither in its name nor in m_FileKinds.
void CGeneralAccessPointPropertiesPage::RefillCertificates(const TString& wanted) {
    auto* box = Item<QComboBox>(m_Form, kCertificate);
    if (!box) return;
    const TString type = TypeText();
    if (CPersistedAccessPoint::GetCertificateKind(type) == CPersistedAccessPoint::GetNoCertificateKind()) {
        // An emptied box makes DoExchange store an empty certificate name for a type that uses
        // none. The explicit call afterwards disables the buttons even if the box was already
        // empty and reported no change.
        box->clear();
        OnCertificateChanged();
        return;
    }
    CHttpResource<CCertificateEntry> resource = GetHttpResource<CCertificateEntry>(GetServerAddress(m_Server));
    std::vector<CCertificateEntry> list;
    int status;
    {
        resourcepage::CBusy busy;
        status = resource.GetList(TString(), list);
    }
    if (status != 200) return;  // the box stays as it was
    std::vector<accesspoint::CCertificateFile> files;
    for (const auto& entry : list) {
        const TString& name = entry.FileName;
        if (!accesspoint::KindNeedsContent(name)) {
            files.push_back({name, accesspoint::CertificateFileKind(name, false)});
            continue;
        }
        // Kinds found by looking at the content are remembered for the life of the page, so
        // further refills need no download. OnAddCertificate drops the entry of a name it uploads,
        // as the new content may be of another kind.
        auto known = m_FileKinds.find(name);
        if (known == m_FileKinds.end()) {
            // The server sends the certificate blocks of a file, never a key.
            std::vector<unsigned char> data;
            int got;
            {
                resourcepage::CBusy busy;
                got = resource.GetData(name, data);
            }
            // A failed download is not remembered, so the next refill asks again. With the kind
            // "none" the file matches no type that gets this far and is listed only if it is the
            // wanted one.
            if (got != 200) {
                files.push_back({name, CPersistedAccessPoint::GetNoCertificateKind()});
                continue;
            }
            known = m_FileKinds.emplace(name, accesspoint::CertificateFileKind(name, !data.empty())).first;
        }
        files.push_back({name, known->second});
    }
    const accesspoint::CCertificateChoices choices = accesspoint::CertificateChoices(files, type, wanted, m_IsNew);
    {
        // Clearing and adding items would report several selection changes on the way. They are
        // blocked, and OnCertificateChanged runs once below on the finished list.
        QSignalBlocker quiet(box);
        box->clear();
        for (const TString& item : choices.Items) box->addItem(ToQString(item));
        box->setCurrentIndex(choices.Selected);
    }
    OnCertificateChanged();
}

// View and Delete need a real file to work on, so they are disabled for an empty selection and for
// the "None" entry, which is a text and not a file.
void CGeneralAccessPointPropertiesPage::OnCertificateChanged() {
    auto* box = Item<QComboBox>(m_Form, kCertificate);
    if (!box) return;
    const QString text = box->currentText();
    const bool chosen = !text.isEmpty() && text != ToQString(accesspoint::NoRemoteAdministrationText());
    if (QWidget* w = Control(kView)) w->setEnabled(chosen);
    if (QWidget* w = Control(kDelete)) w->setEnabled(chosen);
}

// Lets each check box govern the field that depends on it: the buffer size is editable only while
// ticked, and the icon choice only while listings are allowed. A first tick with an empty size
// proposes 128 KB, and a size already entered is kept.
void CGeneralAccessPointPropertiesPage::OnCheckBoxes() {
    auto* check = Item<QCheckBox>(m_Form, kSendBufferCheck);
    auto* size = Item<QLineEdit>(m_Form, kSendBufferSize);
    if (check && size) {
        size->setEnabled(check->isChecked());
        if (check->isChecked() && size->text().isEmpty()) size->setText(QStringLiteral("128"));
    }
    auto* listing = Item<QCheckBox>(m_Form, kAllowListing);
    if (QWidget* icons = Control(kIcons)) icons->setEnabled(listing && listing->isChecked());
}

// Works in both directions: while loading it fills the controls from the record, otherwise it
// fills the record from the controls. The type goes first because the certificates, the default
// port and the visible sections depend on it.
void CGeneralAccessPointPropertiesPage::DoExchange(CRunningAccessPoint& record) {
    const bool load = IsLoading();
    // OnTypeChanged below refills the certificate box for this name, so setting it later would
    // select the certificate of the record shown before.
    if (load) m_WantedCertificate = record.CertificateFileName;
    // Loading the type reports a selection, which sets the sections and
    // refills the certificates for the record's name.
    auto* type = Item<QComboBox>(m_Form, kType);
    if (type && load) {
        const int at = type->findText(ToQString(record.Type), Qt::MatchExactly);
        if (at >= 0) type->setCurrentIndex(at);
        // Called directly because setCurrentIndex does not send the activated signal, and also
        // needed when the type stays the same but the certificate differs.
        OnTypeChanged();
    } else if (type) {
        record.Type = FromQString(type->currentText());
    }
    ProcessIpComboBox(kAddress, record.IpAddress, m_LocalAddresses);
    ProcessScalar(kPort, record.Port);
    // A new record carries port 0, which is no usable port, so the default of the selected type
    // replaces it. This comes after the type has been selected, as TypeText reads the box.
    if (load && m_IsNew && record.Port == 0) {
        if (auto* port = Item<QLineEdit>(m_Form, kPort))
            port->setText(QString::number(accesspoint::DefaultPort(TypeText())));
    }

    // Only saving needs work here, since OnTypeChanged has already filled and selected the box
    // while loading. The "None" text is turned back into the empty name that stands for it in the
    // record.
    if (auto* certificate = Item<QComboBox>(m_Form, kCertificate)) {
        if (!load) {
            const TString text = FromQString(certificate->currentText());
            record.CertificateFileName = text == accesspoint::NoRemoteAdministrationText() ? TString() : text;
        }
    }

    auto* sendCheck = Item<QCheckBox>(m_Form, kSendBufferCheck);
    auto* sendSize = Item<QLineEdit>(m_Form, kSendBufferSize);
    if (sendCheck && sendSize) {
        if (load) {
            // The record counts bytes, the field KB, and zero bytes means the option is off. A
            // stored 131072 ticks the box and shows 128.
            sendCheck->setChecked(record.TcpSendBufferSize != 0);
            if (record.TcpSendBufferSize != 0) sendSize->setText(QString::number(record.TcpSendBufferSize / 1024));
        } else if (!sendCheck->isChecked()) {
            record.TcpSendBufferSize = 0;
        } else {
            const qlonglong kb = sendSize->text().toLongLong();
            // The cap is the largest multiple of 1024 that fits into an int32_t, so 3000000 KB is
            // stored as 2147482624 bytes instead of wrapping to a negative size. An empty field
            // reads as 0, which is the same as leaving the option off.
            record.TcpSendBufferSize = static_cast<int32_t>(std::min<qlonglong>(kb * 1024, 0x7FFFFC00));
        }
    }
    ProcessScalar(kDataPortStart, record.DataPortStart);
    ProcessScalar(kDataPortEnd, record.DataPortEnd);
    ProcessScalar(kAllowListing, record.HttpSettings.AllowDirectoryListing);
    ProcessScalar(kAllowUploads, record.HttpSettings.AllowFileUploads);
    if (auto* icons = Item<QComboBox>(m_Form, kIcons)) {
        if (load) {
            const int value = record.HttpSettings.Icons;
            // A value outside the list selects nothing, and IconValueOf then turns the empty text
            // into 3 on the next save.
            icons->setCurrentIndex(value >= 0 && value <= 3 ? value : -1);
        } else {
            record.HttpSettings.Icons = accesspoint::IconValueOf(FromQString(icons->currentText()));
        }
    }
    if (load) {
        // A record the server has not reported on keeps the dialog's "N/A".
        if (auto* status = Item<QLabel>(m_Form, kStatus))
            status->setText(record.Status.IsEmpty() ? QTr(u"N/A") : ToQString(record.Status));
        // The array below names the buttons in the order Start, Pause, Stop used by
        // VisibleStatusButtons, so the two have to be changed together.
        const std::array<bool, 3> shown = accesspoint::VisibleStatusButtons(record.Status);
        const int buttons[3] = {kStart, kPause, kStop};
        for (int i = 0; i < 3; ++i)
            if (QWidget* w = Control(buttons[i])) w->setVisible(shown[static_cast<size_t>(i)]);
        OnCheckBoxes();
    } else if (type) {
        auto* port = Item<QLineEdit>(m_Form, kPort);
        // The name is rebuilt from type and port on each save, for example "Plain FTP:21", so
        // changing either one also renames the access point. OnAction and the server's resource
        // requests address it by this name.
        record.Name = FromQString(type->currentText()) + TString(u":") + (port ? FromQString(port->text()) : TString());
    }
}

// Turns a failed rule into a balloon at the control concerned. For the end port the field is first
// updated from the record, because accesspoint::Validate may have corrected it there, and without
// this the next attempt would read the old number again.
bool CGeneralAccessPointPropertiesPage::Validate(CRunningAccessPoint& record) {
    const accesspoint::CCheck check = accesspoint::Validate(record);
    if (check.Passed()) return true;
    if (check.ControlId == kDataPortEnd) {
        if (auto* end = Item<QLineEdit>(m_Form, kDataPortEnd)) end->setText(QString::number(record.DataPortEnd));
    }
    plib::ShowBalloonMessage(Control(check.ControlId), check.Message, TString(), plib::MB_ICONWARNING);
    return false;
}

// Starting saves first, so that the access point runs with the values on the form, and a new one
// is saved before any action because the server does not know it yet. If saving fails, no action
// is sent. Pausing or stopping an existing access point does not save.
void CGeneralAccessPointPropertiesPage::OnAction(const char16_t* action) {
    const TString verb(action);
    if (verb == TString(u"start") || m_IsNew) {
        if (!(OwnerSave ? OwnerSave() : Save())) return;
    }
    CHttpResource<CRunningAccessPoint> resource = GetHttpResource<CRunningAccessPoint>(GetServerAddress(m_Server));
    {
        resourcepage::CBusy busy;
        // The answer is not looked at: the refresh shows the server's status.
        resource.Post(m_Resource.Name, {{TString(u"action"), verb}});
    }
    m_HasInitialData = false;
    // Inside the tabbed node the owner's hook is used, so the whole node is refreshed and not just
    // this tab. The page falls back to its own Refresh when no hook is set, just as it does with
    // Save above.
    if (OwnerRefresh) OwnerRefresh();
    else Refresh();
}

// The kind required by the selected type decides which dialog runs, and a type without a kind ends
// here with nothing chosen. The dialog leaves its result in a temporary file, which is read,
// uploaded under the chosen name and then selected in the box. The record itself takes the name
// only at the next save.
void CGeneralAccessPointPropertiesPage::OnAddCertificate() {
    const TString kind = CPersistedAccessPoint::GetCertificateKind(TypeText());
    TString name;
    plib::FileUtil::CTempFile file;
    bool chosen = false;
    if (kind == CPersistedAccessPoint::GetSslCertificateKind()) chosen = RunSslCertificateTaskDialog(name, file);
    else if (kind == CPersistedAccessPoint::GetSshCertificateKind()) chosen = AskForNewSshKey(file, name);
    if (!chosen) return;
    std::string bytes, error;
    {
        QFile in(ToQString(file.GetPath()));
        if (in.open(QIODevice::ReadOnly)) {
            QByteArray data = in.readAll();
            bytes.assign(data.constData(), static_cast<size_t>(data.size()));
            // The file can contain a private key, so this buffer is overwritten once it has been
            // copied, and the string is wiped after the upload. fill writes over the same memory,
            // as the array is not shared at this point.
            data.fill('\0');
        }
    }
    CHttpResource<CCertificateEntry> resource = GetHttpResource<CCertificateEntry>(GetServerAddress(m_Server));
    int status;
    {
        // The block ends the busy state as soon as the request returns, before a message box can
        // open.
        resourcepage::CBusy busy;
        status = resource.PutData(name, std::vector<unsigned char>(bytes.begin(), bytes.end()));
    }
    certcrypto::Wipe(bytes);
    // Done whatever the status is, since a failed request does not prove that the file on the
    // server is unchanged.
    m_FileKinds.erase(name);
    if (status == 0) return;  // cancelled
    if (status != 200) {
        ShowRequestFailure(Tr(u"Could not send the new certificate to the server"), resource.GetResponseText());
        return;
    }
    RefillCertificates(name);
}

// Downloads the selected file, cuts out its first certificate and shows a description of it.
// Status 0 is a cancelled request and ends quietly. A file without a certificate block and a block
// that cannot be parsed give the same message.
void CGeneralAccessPointPropertiesPage::OnViewCertificate() {
    auto* box = Item<QComboBox>(m_Form, kCertificate);
    if (!box) return;
    const TString name = FromQString(box->currentText());
    CHttpResource<CCertificateEntry> resource = GetHttpResource<CCertificateEntry>(GetServerAddress(m_Server));
    std::vector<unsigned char> data;
    int status;
    {
        resourcepage::CBusy busy;
        status = resource.GetData(name, data);
    }
    if (status == 0) return;
    if (status != 200) {
        ShowRequestFailure(Tr(u"Could not retrieve the certificate"), resource.GetResponseText());
        return;
    }
    // Only the certificate is shown, whatever came before it; nothing is
    // written anywhere.
    std::string text(data.begin(), data.end());
    // Both full copies of the download are cleared once they are no longer needed. The extracted
    // block is a string of its own and survives the wipe.
    std::fill(data.begin(), data.end(), 0);
    const std::string certificate = certcrypto::FirstCertificateBlock(text);
    certcrypto::Wipe(text);
    if (certificate.empty()) {
        plib::TaskMessageBox(Tr(u"Could not parse the retrieved certificate."), plib::MB_OK | plib::MB_ICONERROR);
        return;
    }
    const CCertificateDescription description =
        DescribeCertificate(QByteArray(certificate.data(), static_cast<qsizetype>(certificate.size())));
    if (!description.Valid) {
        plib::TaskMessageBox(Tr(u"Could not parse the retrieved certificate."), plib::MB_OK | plib::MB_ICONERROR);
        return;
    }
    CCertificateDialog dialog(description, ToQString(name), m_Form);
    dialog.exec();
}

void CGeneralAccessPointPropertiesPage::OnDeleteCertificate() {
    auto* box = Item<QComboBox>(m_Form, kCertificate);
    if (!box) return;
    const TString name = FromQString(box->currentText());
    if (name.IsEmpty()) return;
    if (plib::TaskMessageBox(TranslateFormat(TString(u"Remove the \"%s\" certificate?"), name),
                             plib::MB_YESNO | plib::MB_ICONQUESTION) != plib::IDYES)
        return;
    CHttpResource<CCertificateEntry> resource = GetHttpResource<CCertificateEntry>(GetServerAddress(m_Server));
    int status;
    {
        resourcepage::CBusy busy;
        status = resource.Delete(name);
    }
    if (status != 200 && status != 0)
        ShowRequestFailure(TranslateFormat(TString(u"Could not remove the \"%s\" certificate"), name),
                           resource.GetResponseText());
    // The box is refilled after a failure or a cancelled request too, so it shows what the server
    // holds now. If a stored access point still uses the removed file, CertificateChoices adds
    // that name again and selects it.
    RefillCertificates(WorkingCopy().CertificateFileName);
}

// Guards against cutting off the connection that carries the request. Only an existing
// administrative access point on the connection's port needs this, and others go straight to the
// callback. On a remote server the removal is refused, while on a local one the connection first
// moves to another administrative address if there is one.
void CGeneralAccessPointPropertiesPage::RemoveAccessPoint(const std::function<bool()>& remove) {
    const CRunningAccessPoint& record = m_Resource;
    const plib::CInetAddress connection = GetServerAddress(m_Server);
    if (!m_IsNew && record.Type == CPersistedAccessPoint::GetAdministrativeType() &&
        record.Port == connection.GetPort()) {
        if (!IsLocalServer(m_Server)) {
            plib::TaskMessageBox(Tr(u"You can't remove the access point you are connecting through"),
                                 plib::MB_OK | plib::MB_ICONERROR);
            return;
        }
        const plib::CInetAddress self = GetAccessPointConnectAddress(record);
        plib::CInetAddress other;
        // Walks the local instance's administrative addresses until one with port 0 marks the end,
        // and takes the first that is not the access point being removed. With ports 10101 and
        // 10102 on the same host and 10101 being removed, n = 0 is skipped and n = 1 is chosen.
        for (int n = 0;; ++n) {
            const plib::CInetAddress candidate = GetLocalInstanceAdminAddress(m_Server->ServerId, n);
            if (candidate.GetPort() == 0) break;
            if (candidate.GetPort() == self.GetPort() && candidate.GetHost() == self.GetHost()) continue;
            other = candidate;
            break;
        }
        if (other.GetPort() == 0) {
            plib::TaskMessageBox(Tr(u"You can't remove the only administrative access point"),
                                 plib::MB_OK | plib::MB_ICONERROR);
            return;
        }
        // Must come before the callback, so that the delete request does not depend on the access
        // point it removes.
        MoveServerConnection(other);
    }
    if (remove) remove();
}

// Points the server entry at a new address. A local server takes the address whole. A remote one
// keeps the host it is already reached by and takes only the port, so "ftp1" with port 10102 is
// then registered as "ftp1:10102", and its tree node is relabelled to match.
void CGeneralAccessPointPropertiesPage::MoveServerConnection(const plib::CInetAddress& address) {
    if (!m_Server) return;
    // Kept as a copy from before the change, because the login cache is still keyed by the old
    // address further down.
    const plib::CInetAddress oldAddress = GetServerAddress(m_Server);
    if (IsLocalServer(m_Server)) {
        m_Server->Address = address;
    } else {
        const TString newName = oldAddress.GetHost() + TString(u":") + TString::FromInt(address.GetPort());
        // The registration is looked up by the old name, so this has to run before m_Server->Name
        // is overwritten.
        RenameRegisteredServer(m_Server->Name, newName);
        m_Server->Name = newName;
        m_Server->Address = plib::CInetAddress(oldAddress.GetHost(), address.GetPort());
        // The server's node is the parent of the "Access Points" category.
        if (COptionsPagePtr category = Parent.lock()) {
            if (COptionsPagePtr serverNode = category->Parent.lock()) {
                if (serverNode->SetTreeText) serverNode->SetTreeText(newName);
            }
        }
    }
    // The login of the old address serves the new one: no new prompt.
    plib::CWriteLocalLock<CRegisteredWexaFtpServer::CLoginCache> cache(CRegisteredWexaFtpServer::GetLoginCache());
    auto it = cache->find(oldAddress);
    if (it != cache->end()) {
        // Copied out before the new key is inserted, so the insertion cannot disturb the value
        // being read. The entry for the old address stays in the cache.
        CRegisteredWexaFtpServer login = it->second;
        (*cache)[GetServerAddress(m_Server)] = login;
    }
}

// ---- the tabbed node -------------------------------------------------------------------

CTabbedAccessPointPropertiesPage::CTabbedAccessPointPropertiesPage(CServerEntry server,
                                                                   const CRunningAccessPoint& accessPoint,
                                                                   const std::vector<plib::CInetAddress>& localAddresses)
    : CTabbedResourcePage<CRunningAccessPoint>(server, accessPoint), m_LocalAddresses(localAddresses) {
    m_General = std::make_shared<CGeneralAccessPointPropertiesPage>(server, HostTexts(m_LocalAddresses), accessPoint);
    // These hooks make the buttons on the general tab act on the whole node: Start then saves the
    // IP restrictions as well, not only the fields of its own tab. They capture this page, so they
    // must not be called after it is gone.
    m_General->OwnerSave = [this] { return Save(); };
    m_General->OwnerRefresh = [this] {
        m_HasInitialData = false;
        return Refresh();
    };
    AddSubPage(m_General);
    AddSubPage(std::make_shared<CIpRestrictionsPage<CRunningAccessPoint>>(
        server, accessPoint,
        Tr(u"Note: When a user connects trough this access point, his IP is validated against this restriction "
           u"list.")));
}

// Saves the tabs and then checks whether the access point has moved away from under the
// connection. If the administrative port in use changes from 10101 to 10102, later requests have
// to go to 10102, so the connection follows.
bool CTabbedAccessPointPropertiesPage::Save() {
    const bool wasNew = m_IsNew;
    // Both values are taken before the base class saves, since m_IsNew and m_Resource may be
    // different afterwards.
    const plib::CInetAddress before = GetAccessPointConnectAddress(m_Resource);
    if (!CTabbedResourcePage<CRunningAccessPoint>::Save()) return false;
    // A new access point cannot be the one the connection uses, so it is only refreshed to pick up
    // what the server made of it.
    if (wasNew) {
        m_HasInitialData = false;
        Refresh();
        return true;
    }
    const plib::CInetAddress after = GetAccessPointConnectAddress(m_Resource);
    if (after.GetHost() == before.GetHost() && after.GetPort() == before.GetPort()) return true;
    const plib::CInetAddress connection = GetServerAddress(m_Server);
    // Only a connection that used exactly the old host and port is moved. Editing any other access
    // point leaves it alone.
    if (connection.GetHost() == before.GetHost() && connection.GetPort() == before.GetPort())
        m_General->MoveServerConnection(after);
    return true;
}

// Each call prepares a blank page for the "Add" entry, and the entry's callback shares ownership
// of it, so the page lives as long as the menu entry does.
CMenuEntryList CTabbedAccessPointPropertiesPage::GetContextMenuEntries() {
    CRunningAccessPoint record;
    record.Name = Tr(u"New Access Point");
    auto page = std::make_shared<CTabbedAccessPointPropertiesPage>(m_Server, record, m_LocalAddresses);
    CMenuEntryList entries;
    entries.emplace_back(Tr(u"Add access point"), Tr(u"Add an access point"), [this, page] { AddResource(page); });
    entries.emplace_back(Tr(u"Remove access point"), Tr(u"Remove selected access point"), [this] {
        // RemoveAccessPoint reads the general page's own members, so the node's current state is
        // copied there first. The removal itself is still done by the node's Remove.
        m_General->m_IsNew = m_IsNew;
        m_General->m_Resource = m_Resource;
        m_General->RemoveAccessPoint([this] { return Remove(); });
    });
    return entries;
}
