#pragma once
// The page template that binds one options-tree page to one record of one
// server: it fetches the record over the administration interface, moves it
// between the record and the form's controls, tells whether the user changed
// anything, stores it back, removes it, adds new records beside it, and keeps
// a working copy while the user is away.
#include <map>
#include <memory>
#include <sstream>
#include <type_traits>
#include <vector>

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QWidget>

#include "admin/connections/HttpResource.h"
#include "admin/connections/RegisteredServer.h"
#include "admin/dialogs/AclRequests.h"
#include "admin/shell/OptionsPage.h"
#include "admin/shell/kit/ControlIds.h"
#include "admin/shell/kit/Localization.h"
#include "platform/core/Logger.h"
#include "platform/core/Sync.h"
#include "platform/core/TString.h"
#include "platform/net/InetAddress.h"
#include "platform/sys/Xml.h"
#include "config/PersistedUser.h"
#include "config/PersistedUserGroup.h"

// A server of the tree: a local instance or a registered remote server.
using CServerEntry = std::shared_ptr<CRegisteredWexaFtpServer>;

plib::CInetAddress GetServerAddress(const CServerEntry& server);
inline bool IsLocalServer(const CServerEntry& server) { return server && CRegisteredWexaFtpServer::IsLocal(*server); }

// How long a reload waits after starting the service (3000 ms).
void SetServiceStartSettleTime(uint32_t ms);

namespace resourcepage {
// The outcome of a failed read, shown to the user. True asks for another
// read (the service was started).
bool ShowReadFailure(const CServerEntry& server, const plib::TString& name, const plib::TString& responseText,
                     uint32_t lastError);
void ShowSaveFailure(const plib::TString& name, const plib::TString& responseText);
void ShowRemoveFailure(const plib::TString& name, const plib::TString& responseText);
// "Are you sure you want to remove ...?"; true on Yes.
bool ConfirmRemove(const plib::TString& name);
// The leave prompt of a record that was added and never saved: 0 commit,
// 1 drop the record, 2 stay on the page.
int AskToCommitNewRecord();
// Forgets the login of the server's address and keeps the server's answer
// for the next prompt.
void ForgetLogin(const CServerEntry& server, const plib::TString& responseText);
void BeginBusy();
void EndBusy();
struct CBusy {
    CBusy() { BeginBusy(); }
    ~CBusy() { EndBusy(); }
    CBusy(const CBusy&) = delete;
    CBusy& operator=(const CBusy&) = delete;
};
// The icon of a tab for a page's image value (none for -1).
QIcon TabIcon(int image);
// A broken internal assumption: "<qualified name> <condition>" at level 5.
void LogAssertion(const plib::TString& qualifiedName, const char* condition);

// Whether the server changes its ACLs as it stores `after` over `before`: a
// user's home access or root folder, a renamed user or group.
inline bool StoringChangesAcls(const CPersistedUser& before, const CPersistedUser& after, bool isNew) {
    return isNew || after.HomeDirectoryAccess != 0 || before.Name != after.Name ||
           before.HomeDirectory != after.HomeDirectory || before.HomeDirectoryLock != after.HomeDirectoryLock;
}
inline bool StoringChangesAcls(const CPersistedUserGroup& before, const CPersistedUserGroup& after, bool isNew) {
    return !isNew && before.Name != after.Name;
}
template <class T>
bool StoringChangesAcls(const T&, const T&, bool) {
    return false;
}

}  // namespace resourcepage

// What the user left in the controls of each page, per record type, keyed
// by the server entry and then by the page. Lives on the window thread.
template <class T>
using CWorkingCopyStore =
    std::map<std::shared_ptr<void>, std::map<const void*, T>, std::owner_less<std::shared_ptr<void>>>;

template <class T>
CWorkingCopyStore<T>& GetWorkingCopyStore() {
    // Never freed: pages may outlive the statics at exit.
    static CWorkingCopyStore<T>* store = [] {
        plib::CSyncLock lock(plib::GetGlobalCriticalSection());
        return new CWorkingCopyStore<T>();
    }();
    return *store;
}
// The access points' store is the one the connection layer already keeps.
template <>
inline CWorkingCopyStore<CRunningAccessPoint>& GetWorkingCopyStore<CRunningAccessPoint>() {
    return GetRunningAccessPointCache();
}

// A record as the server's listing gave it: the server's data as a whole.
struct CListedRecord {};

template <class T>
class CWexaFtpAdminResourcePage : public IOptionsPage {
public:
    CWexaFtpAdminResourcePage(CServerEntry server, const T& record) : m_Server(std::move(server)), m_Resource(record) {
        T bare;
        bare.Name = m_Resource.Name;
        m_HasInitialData = XmlText(m_Resource) != XmlText(bare);
        GetWorkingCopyStore<T>()[m_Server][this] = m_Resource;
        m_InStore = true;
    }
    // A page of a listed record shows it without asking again. It costs no
    // more than the record (a listing makes 100,000 of them, off the window
    // thread): its working copy is made when first needed.
    CWexaFtpAdminResourcePage(CServerEntry server, T&& record, CListedRecord)
        : m_Server(std::move(server)), m_Resource(std::move(record)), m_HasInitialData(true) {}

    ~CWexaFtpAdminResourcePage() override {
        // A listed page that was never used may go on another thread.
        if (!m_InStore) return;
        auto& store = GetWorkingCopyStore<T>();
        auto it = store.find(m_Server);
        if (it == store.end()) return;
        it->second.erase(this);
        if (it->second.empty()) store.erase(it);
    }

    plib::TString GetName() override { return m_Resource.Name; }

    // The host's reload is the fetch.
    void Reload() override { Refresh(); }

    // Whether the controls now show the server's record.
    virtual bool Refresh() {
        for (;;) {
            if (m_HasInitialData && !ReloadPending) {
                m_ExchangeToResource = false;
                Exchange(m_Resource);
                m_HasInitialData = false;
                return true;
            }
            if (m_IsNew) {
                if (RemoveFromTree) RemoveFromTree();
                return true;
            }
            // Making the client may ask for a login: no wait cursor yet.
            CHttpResource<T> resource = GetHttpResource<T>(GetServerAddress(m_Server));
            // A failed read leaves the record as it was, whatever came back.
            T fetched = m_Resource;
            int status;
            uint32_t lastError;
            {
                resourcepage::CBusy busy;
                status = resource.Get(m_Resource.Name, fetched);
                lastError = plib::GetLastError();
            }
            if (status == 0) return false;  // the login prompt was cancelled
            if (status == 401) {
                resourcepage::ForgetLogin(m_Server, resource.GetResponseText());
                continue;
            }
            if (status == 200) {
                m_Resource = fetched;
                WorkingCopy() = m_Resource;
                m_ExchangeToResource = false;
                Exchange(m_Resource);
                m_HasInitialData = false;
                m_HasServerRecord = true;
                return true;
            }
            if (!resourcepage::ShowReadFailure(m_Server, m_Resource.Name, resource.GetResponseText(), lastError))
                return false;
        }
    }

    bool Save() override {
        CHttpResource<T> resource = GetHttpResource<T>(GetServerAddress(m_Server));
        T edited = WorkingCopy();
        m_ExchangeToResource = true;
        Exchange(edited);
        if (!Validate(edited)) {
            m_ExchangeToResource = false;
            Exchange(edited);
            return false;
        }
        // A renamed record goes to its old name, a new one to its own.
        const plib::TString key = m_IsNew ? edited.Name : m_Resource.Name;
        int status;
        {
            resourcepage::CBusy busy;
            status = resource.Put(edited, key);
        }
        if (status == 0) return false;  // cancelled by the user: nothing to tell
        if (status != 200) {
            resourcepage::ShowSaveFailure(m_Resource.Name, resource.GetResponseText());
            return false;
        }
        if (edited.Name != m_Resource.Name || m_IsNew) {
            if (SetTreeText) SetTreeText(edited.Name);
        }
        // Pages showing the ACL list read it again.
        if (m_Server && resourcepage::StoringChangesAcls(m_Resource, edited, m_IsNew)) NoteAclListStored(*m_Server);
        if (InvalidateAll) InvalidateAll();
        m_Resource = edited;
        m_IsNew = false;
        m_HasServerRecord = true;
        return true;
    }

    bool IsModified() override {
        if (m_IsNew) return true;
        T copy = m_Resource;
        m_ExchangeToResource = true;
        Exchange(copy);
        // Users and groups compare every field they write: an untouched
        // "Everyone" of 100,000 members is not written out twice per check.
        if constexpr (std::is_same_v<T, CPersistedUser> || std::is_same_v<T, CPersistedUserGroup>) {
            if (copy == m_Resource) return false;
        }
        return XmlText(copy) != XmlText(m_Resource);
    }

    void OnShow() override {
        m_ExchangeToResource = false;
        Exchange(WorkingCopy());
    }

    bool CanLeave() override {
        if (!m_IsNew) {
            m_ExchangeToResource = true;
            Exchange(WorkingCopy());
            return true;
        }
        switch (resourcepage::AskToCommitNewRecord()) {
        case 2:
            return false;
        case 1:
            if (RemoveFromTree) RemoveFromTree();
            return false;
        default:
            return Save();
        }
    }

    // Removes the record on the server after asking; true when the node is gone.
    bool Remove() {
        if (m_IsNew) {
            if (RemoveFromTree) RemoveFromTree();
            return true;
        }
        if (!resourcepage::ConfirmRemove(m_Resource.Name)) return false;
        CHttpResource<T> resource = GetHttpResource<T>(GetServerAddress(m_Server));
        int status;
        {
            resourcepage::CBusy busy;
            status = resource.Delete(m_Resource.Name);
        }
        if (status == 0) return false;
        if (status != 200) {
            resourcepage::ShowRemoveFailure(m_Resource.Name, resource.GetResponseText());
            return false;
        }
        // The server drops the ACL entries of a removed user or group.
        if constexpr (std::is_same_v<T, CPersistedUser> || std::is_same_v<T, CPersistedUserGroup>)
            if (m_Server) NoteAclListStored(*m_Server);
        if (RemoveFromTree) RemoveFromTree();
        return true;
    }

    // Puts a page of a record that exists only here into the tree beside this one.
    void AddResource(const std::shared_ptr<CWexaFtpAdminResourcePage<T>>& page) {
        if (!page) return;
        m_AddedPages.push_back(page);
        page->m_IsNew = true;
        page->m_HasInitialData = true;
        if (AddSibling) {
            AddSibling(page);
            return;
        }
        if (COptionsPagePtr parent = Parent.lock()) {
            if (parent->AddChild) parent->AddChild(page);
            return;
        }
        resourcepage::LogAssertion(QualifiedName(u"AddResource"), "Parent");
    }

    // The concrete page moves each field between the record and its
    // controls, in the direction of m_ExchangeToResource.
    virtual void DoExchange(T& record) = 0;
    virtual void Exchange(T& record) {
        m_InExchange = true;
        DoExchange(record);
        m_InExchange = false;
    }
    // Checks a record filled from the controls before it is stored.
    virtual bool Validate(T&) { return true; }
    virtual plib::TString GetKindText() { return plib::TString(); }

    // The page's working copy; made from m_Resource when there is none.
    T& WorkingCopy() {
        auto& pages = GetWorkingCopyStore<T>()[m_Server];
        m_InStore = true;
        auto it = pages.find(this);
        if (it == pages.end()) it = pages.emplace(this, m_Resource).first;
        return it->second;
    }

    const T& GetResource() const { return m_Resource; }
    const CServerEntry& GetServer() const { return m_Server; }

    // Field bindings. Each looks its control up by id in the page's form;
    // it loads the control while an exchange towards the controls runs and
    // stores into the field otherwise. A missing control or one of the wrong
    // kind leaves both alone and logs an assertion entry.

    // Text of an edit, label, button or combo box (at most 4095 characters).
    void ProcessScalar(int id, plib::TString& field) {
        QWidget* control = Control(id);
        const bool load = IsLoading();
        if (auto* edit = qobject_cast<QLineEdit*>(control)) {
            if (load) edit->setText(ToQString(field));
            else field = FromText(edit->text());
        } else if (auto* text = qobject_cast<QPlainTextEdit*>(control)) {
            if (load) text->setPlainText(ToQString(field));
            else field = FromText(text->toPlainText());
        } else if (auto* label = qobject_cast<QLabel*>(control)) {
            if (load) label->setText(ToQString(field));
            else field = FromText(label->text());
        } else if (auto* button = qobject_cast<QAbstractButton*>(control)) {
            if (load) button->setText(ToQString(field));
            else field = FromText(button->text());
        } else if (auto* combo = qobject_cast<QComboBox*>(control)) {
            if (load) {
                if (combo->isEditable()) combo->setEditText(ToQString(field));
                else combo->setCurrentText(ToQString(field));
            } else {
                field = FromText(combo->currentText());
            }
        } else {
            resourcepage::LogAssertion(QualifiedName(u"ProcessScalar"), "Window");
        }
    }

    // A number in an edit; an empty text stores 0.
    void ProcessScalar(int id, int& field) {
        QWidget* control = Control(id);
        const bool load = IsLoading();
        if (auto* edit = qobject_cast<QLineEdit*>(control)) {
            if (load) edit->setText(QString::number(field));
            else field = ParseNumber(edit->text());
        } else if (auto* spin = qobject_cast<QSpinBox*>(control)) {
            if (load) spin->setValue(field);
            else field = spin->value();
        } else {
            resourcepage::LogAssertion(QualifiedName(u"ProcessScalar"), "Window");
        }
    }

    void ProcessScalar(int id, bool& field) { ProcessCheckBox(id, field); }

    // Loading sets the check state and then reports a click, so the page's
    // click handlers (enabling dependent controls) run as for the user's.
    void ProcessCheckBox(int id, bool& field) {
        auto* button = qobject_cast<QAbstractButton*>(Control(id));
        if (!button) {
            resourcepage::LogAssertion(QualifiedName(u"ProcessCheckBox"), "Button");
            return;
        }
        if (!IsLoading()) {
            field = button->isChecked();
            return;
        }
        button->setChecked(field);
        emit button->clicked(button->isChecked());
    }

    // An option that is -1 when off: a check box and the edit of its value.
    void ProcessCheckBoxedScalar(int checkId, int editId, int& field) {
        if (!qobject_cast<QCheckBox*>(Control(checkId))) {
            resourcepage::LogAssertion(QualifiedName(u"ProcessCheckBoxedScalar"), "CheckBox");
            return;
        }
        bool isOn = field != -1;
        ProcessCheckBox(checkId, isOn);
        if (isOn) ProcessScalar(editId, field);
        else field = -1;
    }

    // Loading selects the first item that begins with the field (any case)
    // and reports the choice as a user's (activated).
    void ProcessComboBox(int id, plib::TString& field) {
        auto* combo = qobject_cast<QComboBox*>(Control(id));
        if (!combo) {
            resourcepage::LogAssertion(QualifiedName(u"ProcessComboBox"), "Combo");
            return;
        }
        if (!IsLoading()) {
            field = FromText(combo->currentText());
            return;
        }
        const QString text = ToQString(field);
        for (int i = 0; i < combo->count(); ++i) {
            if (combo->itemText(i).startsWith(text, Qt::CaseInsensitive)) {
                combo->setCurrentIndex(i);
                break;
            }
        }
        emit combo->activated(combo->currentIndex());
    }

    // An address among the offered ones, "(Any IPv4)" and, with any IPv6
    // address offered, "(Any IPv6)". Loading reports nothing.
    void ProcessIpComboBox(int id, plib::TString& field, const std::vector<plib::TString>& offered) {
        auto* combo = qobject_cast<QComboBox*>(Control(id));
        if (!combo) {
            resourcepage::LogAssertion(QualifiedName(u"ProcessIpComboBox"), "Combo");
            return;
        }
        if (IsLoading()) {
            QSignalBlocker quiet(combo);
            FillAddressCombo(combo, offered, field);
        } else {
            field = GetAddressFromCombo(combo);
        }
    }

    // Enables the edit exactly when the check box is checked and enabled;
    // an edit that turns enabled takes the focus, gets the default when
    // empty, and has its text selected.
    void EnableByCheckBox(int editId, int checkId, int defaultNumber) {
        QWidget* form = GetPageWindow();
        QWidget* edit = Control(editId);
        auto* check = qobject_cast<QAbstractButton*>(Control(checkId));
        if (!edit || !check) return;
        const bool enable = check->isChecked() && check->isEnabledTo(form);
        if (edit->isEnabledTo(form) == enable) return;
        edit->setEnabled(enable);
        if (!enable) return;
        edit->setFocus();
        if (auto* line = qobject_cast<QLineEdit*>(edit)) {
            if (line->text().isEmpty()) line->setText(QString::number(defaultNumber));
            line->selectAll();
        }
    }

    // "CWexaFtpAdminResourcePage<struct T>::operation".
    static plib::TString QualifiedName(const char16_t* operation) {
        return plib::TString(u"CWexaFtpAdminResourcePage<struct ") + plib::TString(CResourceTraits<T>::GetTypeName()) +
               plib::TString(u">::") + plib::TString(operation);
    }

    static plib::TString XmlText(const T& record) {
        plib::CXmlDocument doc;
        plib::CXmlNode root = doc.AddChild(plib::TString(u"Root"));
        T copy = record;
        {
            CXmlArchive ar(root, true);
            copy.Serialize(ar);
        }
        return root.GetXml();
    }

    CServerEntry m_Server;
    T m_Resource;
    COptionsPageList m_AddedPages;
    bool m_ExchangeToResource = false;
    bool m_InExchange = false;
    bool m_HasInitialData = false;
    bool m_IsNew = false;
    // A fetch or save succeeded: m_Resource is the server's record.
    bool m_HasServerRecord = false;

protected:
    bool m_InStore = false;  // the working-copy store has an entry of this page
    bool IsLoading() const { return m_InExchange && !m_ExchangeToResource; }
    QWidget* Control(int id) const {
        QWidget* form = GetPageWindow();
        return form ? plib::GetDlgItem(form, id) : nullptr;
    }

private:
    static plib::TString FromText(const QString& text) { return FromQString(text.left(4095)); }
    static int ParseNumber(const QString& text) {
        std::istringstream in(text.trimmed().toStdString());
        int value = 0;
        in >> value;
        return value;
    }
};
