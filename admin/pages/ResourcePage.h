#pragma once
// The page template that binds one options-tree page to one record of one
// server: it fetches the record over the administration interface, moves it
// between the record and the form's controls, tells whether the user changed
// anything, stores it back, and keeps a working copy while the user is away.
#include <memory>

#include <QWidget>

#include "admin/connections/HttpResource.h"
#include "admin/connections/RegisteredServer.h"
#include "admin/shell/OptionsPage.h"
#include "platform/core/TString.h"
#include "platform/net/InetAddress.h"
#include "platform/sys/Xml.h"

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
// Forgets the login of the server's address and keeps the server's answer
// for the next prompt.
void ForgetLogin(const CServerEntry& server, const plib::TString& responseText);
void BeginBusy();
void EndBusy();
}  // namespace resourcepage

template <class T>
class CWexaFtpAdminResourcePage : public IOptionsPage {
public:
    CWexaFtpAdminResourcePage(CServerEntry server, const T& record)
        : m_Server(std::move(server)), m_Record(record), m_WorkingCopy(record) {
        T bare;
        bare.Name = record.Name;
        m_HasData = XmlText(record) != XmlText(bare);
    }

    plib::TString GetName() override { return m_Record.Name; }

    void Reload() override { ReloadRecord(); }

    // Whether the form now shows the server's record.
    bool ReloadRecord() {
        if (m_HasData && !ReloadPending) {
            m_Saving = false;
            ProcessRecord(m_Record);
            m_HasData = false;
            return true;
        }
        if (m_IsNew) {
            if (RemoveFromTree) RemoveFromTree();
            return true;
        }
        struct Busy {
            Busy() { resourcepage::BeginBusy(); }
            ~Busy() { resourcepage::EndBusy(); }
        } busy;
        for (;;) {
            CHttpResource<T> resource = GetHttpResource<T>(GetServerAddress(m_Server));
            T record = m_Record;
            const int status = resource.Get(m_Record.Name, record);
            const uint32_t lastError = plib::GetLastError();
            if (status == 0) return false;  // the login prompt was cancelled
            if (status == 401) {
                resourcepage::ForgetLogin(m_Server, resource.GetResponseText());
                continue;
            }
            if (status == 200) {
                m_Record = record;
                m_WorkingCopy = m_Record;
                m_Saving = false;
                ProcessRecord(m_Record);
                m_HasData = false;
                return true;
            }
            if (!resourcepage::ShowReadFailure(m_Server, m_Record.Name, resource.GetResponseText(), lastError))
                return false;
        }
    }

    bool Save() override {
        CHttpResource<T> resource = GetHttpResource<T>(GetServerAddress(m_Server));
        T copy = m_WorkingCopy;
        m_Saving = true;
        ProcessRecord(copy);
        if (!Validate(copy)) {
            m_Saving = false;
            ProcessRecord(copy);
            return false;
        }
        const int status = resource.Put(copy, m_IsNew ? copy.Name : m_Record.Name);
        if (status != 200) {
            resourcepage::ShowSaveFailure(m_Record.Name, resource.GetResponseText());
            return false;
        }
        if (copy.Name != m_Record.Name || m_IsNew) {
            if (SetTreeText) SetTreeText(copy.Name);
        }
        m_Record = copy;
        m_WorkingCopy = copy;
        m_IsNew = false;
        return true;
    }

    bool IsModified() override {
        if (m_IsNew) return true;
        T copy = m_Record;
        m_Saving = true;
        ProcessRecord(copy);
        m_Saving = false;
        return XmlText(copy) != XmlText(m_Record);
    }

    void RestoreControls() {
        m_Saving = false;
        ProcessRecord(m_WorkingCopy);
    }

    bool CanLeave() override {
        if (!m_IsNew) {
            m_Saving = true;
            ProcessRecord(m_WorkingCopy);
            m_Saving = false;
            return true;
        }
        return Save();
    }

    // The derived page moves its controls to or from the record, in the
    // direction of m_Saving.
    virtual void ExchangeRecord(T& record) = 0;
    void ProcessRecord(T& record) {
        m_Exchanging = true;
        ExchangeRecord(record);
        m_Exchanging = false;
    }
    // Checks a record filled from the controls before it is stored.
    virtual bool Validate(T& record) { return true; }
    virtual plib::TString GetKindName() { return plib::TString(); }

    const T& GetRecord() const { return m_Record; }
    const CServerEntry& GetServer() const { return m_Server; }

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
    T m_Record;
    T m_WorkingCopy;
    bool m_Saving = false;
    bool m_Exchanging = false;
    bool m_HasData = false;
    bool m_IsNew = false;
};
