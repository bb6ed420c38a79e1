#pragma once
// "/accesspoints/": the access-point records and their running servers.
#include <map>
#include <memory>
#include <mutex>

#include "admin_backend/BaseXmlResourceDomain.h"
#include "config/PersistedAccessPoint.h"
#include "server/ftp/IServer.h"

// Access points are stored without their running status.
template <>
struct CResourceStore<CRunningAccessPoint> {
    static bool Fetch(const plib::TString& name, CRunningAccessPoint& out);
    static void GetAll(std::vector<CRunningAccessPoint>& out);
    static bool Add(const CRunningAccessPoint& record);
    // Stored under Type ":" Port, whatever the URL or the body named it.
    static bool Save(const CRunningAccessPoint& record, const plib::TString& oldName);
    static bool Remove(const plib::TString& name);
    static bool SaveAll(const std::vector<CRunningAccessPoint>& list);
};

class CAccessPointResourceDomain : public CBaseXmlResourceDomain<CRunningAccessPoint> {
public:
    // Starts every stored access point; one that fails is marked "Error".
    CAccessPointResourceDomain();
    ~CAccessPointResourceDomain() override;

    Bytes Get(const plib::TString& name) override;
    void Post(const plib::TString& name, Parameters parameters) override;

    // Starts (or keeps) the server of one access point. Throws on failure.
    void StartServer(const CRunningAccessPoint& record);

    // Stops and frees every running server on the calling thread. The
    // instance's shutdown calls it before the domains go, so that no server
    // is freed on a thread of its own (a request may hold the domains last).
    void ReleaseServers();

    // The running server of an access point (tests, status).
    std::shared_ptr<Ftp::IServer> GetServer(const plib::TString& name);
    plib::TString GetStatus(const plib::TString& name);

    static plib::TString GetCertificateFolder();
    // Key material is kept on disk only while servers may use it.
    static void RemoveTemporaryKeyFiles();
    static plib::TString GetTempKeyFile(const plib::TString& certificateFileName);
    static plib::TString GetTempCertificateFile(const plib::TString& certificateFileName);

protected:
    void ApplyResource(const plib::TString& name, CRunningAccessPoint& record) override;
    void OnResourceReplacing(const plib::TString& name, bool exists, const CRunningAccessPoint& record) override;
    plib::TString WriteResource(CRunningAccessPoint record) override;
    void ValidateList(const std::vector<CRunningAccessPoint>& list) override;
    void OnListReplacing(const std::vector<CRunningAccessPoint>* list) override;

private:
    // The replacing list's record for a running access point at the same
    // endpoint, or null.
    const CRunningAccessPoint* FindReplacement(const plib::TString& name) const;

    void StartServerLocked(const CRunningAccessPoint& record, bool listenTest);
    void ParkOrRelease(std::shared_ptr<Ftp::IServer>& server, bool administrative);

    std::recursive_mutex m_lock;  // guards both maps
    std::map<plib::TString, std::shared_ptr<Ftp::IServer>> m_Servers;
    std::map<plib::TString, CRunningAccessPoint> m_RunningAccessPoints;
    const std::vector<CRunningAccessPoint>* m_replacement = nullptr;  // under m_lock
};

// The one server handler every server of the instance shares.
std::shared_ptr<Ftp::IServerHandler> GetSharedServerHandler();
// Tests install their own handler before any server starts.
void SetSharedServerHandler(std::shared_ptr<Ftp::IServerHandler> handler);
