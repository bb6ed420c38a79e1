#pragma once
// "/virtualdirectories/": the virtual directories, each with its folder kept
// inside the server base folder.
#include <vector>

#include "admin_backend/BaseXmlResourceDomain.h"
#include "config/PersistedVirtualDirectory.h"
#include "config/PersistedWexaFtpSettings.h"

class CVirtualDirectoryResourceDomain : public CBaseXmlResourceDomain<CPersistedVirtualDirectory> {
public:
    using Record = CPersistedVirtualDirectory;

    CVirtualDirectoryResourceDomain();

    void OnServerSettingsChanging(const CPersistedWexaFtpSettings& settings) override;

    // The rules a list must keep under a base folder (canonical, with its
    // trailing "/"); throws code 2 with the first broken rule. Names are
    // compared without regard to case, targets as the file system does, both
    // at segment boundaries.
    static void ValidateList(const std::vector<Record>& list, const plib::TString& baseFolder);
    static void CheckInclusion(const Record& a, const Record& b);
    static void CheckTarget(const Record& a, const Record& b, const plib::TString& baseFolder);
    // The folder a virtual directory keeps under the base folder.
    static plib::TString GetFolder(const plib::TString& baseFolder, const plib::TString& name);
    // The base folder in force ("" when none is configured).
    static plib::TString GetBaseFolder(const CPersistedWexaFtpSettings& settings);

protected:
    // Before a record is stored: the rules, then its folder.
    void ApplyResource(const plib::TString& name, Record& record) override;
    // Before a record is removed or replaced: its folder goes when empty.
    void OnResourceChanging(const plib::TString& name) override;
    // Before a whole list replaces the stored one.
    void CheckDuplicates(const std::vector<Record>& list) override;

    void CreateVirtualDirectoryFolder(const Record& record, const plib::TString& baseFolder);
    void RemoveVirtualDirectoryFolder(const plib::TString& name, const plib::TString& baseFolder);
    void NotifyVirtualDirectoryChanged(const Record& record);

private:
    // No broadcast while the domain list is still being built.
    bool m_constructed = false;
    // The base folder the folders were last made under (guarded by the
    // settings lock): the stored settings may already be the new ones when
    // the change is announced.
    plib::TString m_knownBase;
};
