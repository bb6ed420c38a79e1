/*
 * Shows and edits the disk quota of a user or a group, lists the paths that belong to it, and asks
 * the server to recount its usage. DoExchange moves the limits between record and controls; when
 * reading the controls it only notes the first bad number, which Validate then reports. A recount
 * starts on the window thread in OnRecalculate, runs in Recalculate on the worker, and returns
 * through PostToWindow, so widgets are touched on the window thread alone. The m_Recalculating
 * flag spans that whole trip and keeps a second press from starting another request.
 */
#include "admin/pages/QuotaSubPage.h"
#include "admin/pages/PageText.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMetaObject>
#include <QRegularExpressionValidator>
#include <QThread>
#include <QToolButton>

#include "admin/pages/UserPageFields.h"
#include "admin/shell/kit/Balloon.h"
#include "admin/shell/kit/ControlIds.h"
#include "admin/shell/kit/Localization.h"
#include "admin/shell/kit/ProfUISDlg.h"
#include "admin/shell/kit/TaskDialog.h"

using plib::TString;

namespace {

using pagetext::QTr;
using pagetext::Tr;
using pagetext::Item;

TString UsageText(int64_t bytes) { return userfields::UsageText(bytes, Tr(u"Unknown")); }

const TString kServerInfoError(u"Error: Could not retrieve server info.\r\n\r\n");

// The limit fields of a record with their check box and edit.
struct CLimitField {
    // Points into the record given to LimitFields, so the list must not be used after that record
    // is gone.
    uint64_t* Field;
    int CheckId;
    int EditId;
};

// The ids must match those CreateForm gives the controls. DoExchange passes over a limit whose
// controls it cannot find, so a mismatch would go unnoticed and leave the field as it was.
std::vector<CLimitField> LimitFields(CPersistedUser& user) {
    return {{&user.MaxDiskUsage, 1088, 1089}};
}
std::vector<CLimitField> LimitFields(CPersistedUserGroup& group) {
    return {{&group.MaxGroupDiskUsage, 1088, 1089}, {&group.MaxPerUserDiskUsage, 1092, 1093}};
}

// The members whose paths a group's list also shows: those of the fetched
// group itself (a remote server's groups are not in any local store).
std::vector<TString> Members(const CPersistedUser&) { return {}; }
std::vector<TString> Members(const CPersistedUserGroup& group) { return group.UserNames; }

}  // namespace

// The receiver belongs to the thread that constructs the page. Calls queued to it run there, which
// is how the worker's results reach the window.
template <class T>
CQuotaSubPage<T>::CQuotaSubPage(CServerEntry server, const T& record)
    : CWexaFtpAdminResourcePage<T>(std::move(server), record), m_Receiver(std::make_unique<QObject>()) {}

template <class T>
CQuotaSubPage<T>::~CQuotaSubPage() {
    // Stopping comes first because the worker posts through m_Receiver, which must still exist
    // while Recalculate runs.
    this->Stop(60000);
    m_Receiver.reset();  // drops results still queued for the window
}

template <class T>
TString CQuotaSubPage<T>::GetName() {
    return Tr(u"Disk Quota");
}

template <class T>
void CQuotaSubPage<T>::CreatePageWindow() {
    this->SetPageWindow(CreateForm(nullptr));
}

// Users and groups share this form. The per-user row is built for both, and DoExchange hides it
// when the record is a user.
template <class T>
QWidget* CQuotaSubPage<T>::CreateForm(QWidget* parent) {
    auto* form = new ProfuisDialogNs::CExtNCW<ProfuisDialogNs::NoFrame>(kDialogId, parent);
    m_Form = form;
    auto* grid = new QGridLayout(form);
    const auto digits = QRegularExpression(QStringLiteral("[0-9]*"));

    grid->addWidget(new QLabel(QTr(u"Current disk usage:"), form), 0, 0);
    auto* usage = new QLineEdit(form);
    plib::SetControlId(usage, kUsage);
    usage->setReadOnly(true);
    grid->addWidget(usage, 0, 1);
    auto* recalculate = new QToolButton(form);
    plib::SetControlId(recalculate, kRecalculate);
    recalculate->setText(QTr(u"Recalculate"));
    // In this mode a click on the button itself recounts this item, and only the arrow beside it
    // opens the menu with both choices.
    recalculate->setPopupMode(QToolButton::MenuButtonPopup);
    auto* menu = new QMenu(recalculate);
    menu->setObjectName(QString::number(kMenuId));
    QAction* thisItem = menu->addAction(QTr(u"For this item"));
    thisItem->setObjectName(QString::number(kForThisItem));
    QAction* allItems = menu->addAction(QTr(u"For all items"));
    allItems->setObjectName(QString::number(kForAllItems));
    recalculate->setMenu(menu);
    QObject::connect(recalculate, &QToolButton::clicked, form, [this] { OnRecalculate(false); });
    QObject::connect(thisItem, &QAction::triggered, form, [this] { OnRecalculate(false); });
    QObject::connect(allItems, &QAction::triggered, form, [this] { OnRecalculate(true); });
    grid->addWidget(recalculate, 0, 2, 1, 2);

    // Builds one row of box, edit and unit, with the edit disabled to match the unticked box. A
    // unitId of 0 leaves the unit label without an id; only the per-user label needs one, so that
    // it can be found and hidden.
    auto addLimit = [&](int row, const char16_t* label, int checkId, int editId, int unitId) {
        auto* check = new QCheckBox(QTr(label), form);
        plib::SetControlId(check, checkId);
        auto* edit = new QLineEdit(form);
        plib::SetControlId(edit, editId);
        edit->setValidator(new QRegularExpressionValidator(digits, edit));
        edit->setEnabled(false);
        auto* unit = new QLabel(QTr(u"MBytes"), form);
        if (unitId) plib::SetControlId(unit, unitId);
        grid->addWidget(check, row, 0);
        grid->addWidget(edit, row, 1);
        grid->addWidget(unit, row, 2);
        // Qt emits clicked for the user's own clicks and not for setChecked, so loading a record
        // does not run this handler.
        QObject::connect(check, &QCheckBox::clicked, form, [this] { OnLimitCheckBox(); });
    };
    addLimit(1, u"Limit maximum disk usage:", kLimitCheck, kLimit, 0);
    addLimit(2, u"Limit maximum per-user disk usage:", kPerUserCheck, kPerUserLimit, kPerUserUnit);

    grid->addWidget(new QLabel(QTr(u"Files belonging to this item:"), form), 3, 0, 1, 4);
    auto* files = new QListWidget(form);
    plib::SetControlId(files, kFiles);
    files->setSortingEnabled(true);
    grid->addWidget(files, 4, 0, 1, 4);
    grid->setRowStretch(4, 1);  // the list grows with the page
    grid->setColumnStretch(3, 1);
    return form;
}

// Ticking a box with an empty edit fills in 0, the lowest number the error text names. Unticking
// disables the edit but keeps its text, so ticking again brings the old number back.
template <class T>
void CQuotaSubPage<T>::OnLimitCheckBox() {
    for (auto [checkId, editId] : {std::pair{int(kLimitCheck), int(kLimit)}, std::pair{int(kPerUserCheck), int(kPerUserLimit)}}) {
        auto* check = Item<QCheckBox>(m_Form, checkId);
        auto* edit = Item<QLineEdit>(m_Form, editId);
        if (!check || !edit) continue;
        edit->setEnabled(check->isChecked());
        if (edit->isEnabled() && edit->text().isEmpty()) edit->setText(QStringLiteral("0"));
    }
}

// When showing, the record fills the form; otherwise the form fills the record. Bad input raises
// no message here. It is stored in m_ErrorEdit and m_ErrorText for Validate.
template <class T>
void CQuotaSubPage<T>::DoExchange(T& record) {
    if (!m_Form) return;
    const bool showing = this->IsLoading();
    // Each read starts with a clean slate, so a number that has since been corrected no longer
    // fails Validate.
    if (!showing) {
        m_ErrorEdit = 0;
        m_ErrorText = TString();
    }
    for (const CLimitField& limit : LimitFields(record)) {
        auto* check = Item<QCheckBox>(m_Form, limit.CheckId);
        auto* edit = Item<QLineEdit>(m_Form, limit.EditId);
        if (!check || !edit) continue;
        if (showing) {
            // A result of -1 stands for no limit: the box is unticked and the edit disabled, with
            // whatever text it had left in place.
            const int64_t megabytes = userfields::LimitToMegabytes(*limit.Field);
            check->setChecked(megabytes != -1);
            if (megabytes != -1) {
                edit->setText(QString::number(megabytes));
                // A shown record holds whole megabytes, as a store gives them.
                userfields::MegabytesToLimit(megabytes, *limit.Field);
            }
            edit->setEnabled(megabytes != -1);
            continue;
        }
        // An unticked box means no limit, whatever number the disabled edit still holds.
        if (!check->isChecked()) {
            *limit.Field = userfields::kNoLimit;
            continue;
        }
        int64_t megabytes = 0;
        uint64_t bytes = 0;
        // The text must parse, and its size in bytes must be storable. If either step fails, the
        // record's field keeps its earlier value.
        if (userfields::ParseMegabytes(FromQString(edit->text()), megabytes) &&
            userfields::MegabytesToLimit(megabytes, bytes)) {
            *limit.Field = bytes;
        } else if (m_ErrorEdit == 0) {
            // Only the first bad edit is kept, so the balloon points at the upper of two wrong
            // limits.
            m_ErrorEdit = limit.EditId;
            // Dividing the largest int64_t by the bytes in a megabyte gives the highest count
            // whose size in bytes still fits that type.
            m_ErrorText = Tr(u"Please enter a number between 0 and ") +
                          TString::FromInt(std::numeric_limits<int64_t>::max() / userfields::kBytesPerMegabyte);
        }
    }
    // The rest is for showing only. It includes a request to the server for the path list, which a
    // mere read of the form should not repeat.
    if (!showing) return;
    FillFilesList(record);
    if (auto* usage = Item<QLineEdit>(m_Form, kUsage)) usage->setText(ToQString(UsageText(record.CurrentDiskUsage)));
    if constexpr (!kIsGroup) {
        for (int id : {int(kPerUserCheck), int(kPerUserLimit), int(kPerUserUnit)})
            if (QWidget* w = plib::GetDlgItem(m_Form, id)) w->hide();
    }
}

// Relies on DoExchange having read the form just before. It checks neither the controls nor the
// record itself.
template <class T>
bool CQuotaSubPage<T>::Validate(T&) {
    if (m_ErrorEdit == 0) return true;
    plib::ShowBalloonMessage(plib::GetDlgItem(m_Form, m_ErrorEdit), m_ErrorText, Tr(u"Error"), plib::MB_ICONERROR);
    return false;
}

// Sends its request on the calling thread and waits for the answer. The list is cleared first, so
// after a failure it is empty and does not show another record's paths.
template <class T>
void CQuotaSubPage<T>::FillFilesList(const T& shown) {
    auto* files = Item<QListWidget>(m_Form, kFiles);
    if (!files) return;
    files->clear();
    resourcepage::BeginBusy();
    CHttpResource<CPersistedAcl> resource = GetHttpResource<CPersistedAcl>(GetServerAddress(this->m_Server));
    std::vector<CPersistedAcl> acls;
    const int status = resource.GetList(TString(), acls);
    resourcepage::EndBusy();
    if (status != 200) {
        // Status 0 is no HTTP code and ends without a message. Any other failure is shown together
        // with the server's response text.
        if (status != 0)
            plib::TaskMessageBox(kServerInfoError + resource.GetResponseText(), plib::MB_OK | plib::MB_ICONERROR);
        return;
    }
    for (const auto& path : userfields::OwnedPaths(acls, GetQuotaOwner(), Members(shown)))
        files->addItem(ToQString(path));
}

// The function runs later on the receiver's thread, so it must own what it uses and not refer to
// locals of the worker. Destroying the receiver discards calls that are still waiting.
template <class T>
template <class Fn>
void CQuotaSubPage<T>::PostToWindow(Fn fn) {
    QMetaObject::invokeMethod(m_Receiver.get(), std::move(fn), Qt::QueuedConnection);
}

template <class T>
void CQuotaSubPage<T>::OnRecalculate(bool all) {
    // Marked here, on the window thread, so that presses before the worker
    // picks the call up do not queue more requests.
    if (m_Recalculating.IsSet()) return;
    m_Recalculating.SetState(true);
    if (auto* usage = Item<QLineEdit>(m_Form, kUsage)) usage->setText(QTr(u"Calculating..."));
    // The client is made here: a login prompt belongs to the window thread.
    CHttpResource<T> resource = GetHttpResource<T>(GetServerAddress(this->m_Server));
    // The name is read here too: the window thread may replace the record meanwhile.
    this->Invoke(plib::MakeInvokable<CQuotaSubPage<T>>(&CQuotaSubPage<T>::Recalculate, this, all, resource,
                                                       GetQuotaOwner().Name));
}

// Runs on the worker, so everything it needs from the page's record comes in as arguments, and
// widgets are left to the posted function. For a group named staff the request goes to
// "staff/recalc", or to "staff/recalcall" when all items are recounted.
template <class T>
void CQuotaSubPage<T>::Recalculate(bool all, CHttpResource<T> resource, TString ownerName) {
    m_Recalculating.SetState(true);
    const plib::CEvent stop = this->GetStopEvent();
    const TString name = ownerName + TString(u"/recalc") + (all ? TString(u"all") : TString());
    T fresh;
    const int status = resource.Get(name, fresh, &stop);
    // Once a stop is requested nothing is posted, because the page is being shut down and the
    // result has no one to show it to.
    if (!stop.IsSet()) {
        const TString text = status == 200 ? UsageText(fresh.CurrentDiskUsage) : Tr(u"Error");
        const TString response = resource.GetResponseText();
        // The values are captured by copy, since Recalculate has usually returned by the time this
        // runs. Until then the flag stays set and further presses are ignored.
        PostToWindow([this, status, text, response, all, fresh] {
            if (status != 200) plib::TaskMessageBox(kServerInfoError + response, plib::MB_OK | plib::MB_ICONERROR);
            if (auto* usage = Item<QLineEdit>(m_Form, kUsage)) usage->setText(ToQString(text));
            // The files counted may have changed owners since the page was filled.
            if (status == 200) FillFilesList(fresh);
            // Every other user's and group's usage may have changed as well.
            if (all && this->InvalidateAll) this->InvalidateAll();
            m_Recalculating.SetState(false);  // after the text, so a new press is not overwritten
        });
        return;
    }
    // No posted function will clear the flag on this path, so it is cleared here.
    m_Recalculating.SetState(false);
}

// The template bodies live in this source, so each record type has to be instantiated here.
// Another type would also need its own LimitFields and Members overloads.
template class CQuotaSubPage<CPersistedUser>;
template class CQuotaSubPage<CPersistedUserGroup>;
