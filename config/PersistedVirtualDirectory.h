#pragma once
// Virtual directories: a name below the base folder (VirtualPath) for a real
// folder anywhere (RealPath), kept in "VirtualDirectories.xml". Both paths are
// held canonical, "/" separated, without a trailing "/" (except "/").
#include "config/PersistedObject.h"

struct CPersistedVirtualDirectory : public CBasePersistedObject<CPersistedVirtualDirectory> {
    plib::TString VirtualPath;
    plib::TString RealPath;

    static const char* TypeName() { return "CPersistedVirtualDirectory"; }
    static const char* FileName() { return "VirtualDirectories.xml"; }
    const plib::TString& Key() const { return VirtualPath; }
    void SetKey(const plib::TString& key) { VirtualPath = key; }

    void Serialize(CXmlArchive& ar);
    static plib::TString NormalizeKey(const plib::TString& key);
    static void Normalize(CPersistedVirtualDirectory& r) {
        r.NormalizeVirtualPath();
        r.NormalizeRealPath();
    }
    void NormalizeVirtualPath();
    void NormalizeRealPath();

    bool operator==(const CPersistedVirtualDirectory& o) const { return VirtualPath == o.VirtualPath && RealPath == o.RealPath; }
};
