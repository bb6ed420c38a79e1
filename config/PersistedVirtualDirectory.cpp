/*
 * Brings both paths of a record to canonical form before they are stored and after they are
 * loaded, so the file and the members agree on one spelling.
 */
#include "config/PersistedVirtualDirectory.h"

#include "config/PathForms.h"

using plib::TString;

void CPersistedVirtualDirectory::NormalizeVirtualPath() {
    // A client path: "\" written by older administrators counts as "/".
    TString p = VirtualPath;
    p.ReplaceChars(u"\\", u"/");
    VirtualPath = config::CanonicalPath(p, false);
}

// Goes through the same steps as a record's own path, so a key given as "\pub" matches one stored
// as "/pub".
TString CPersistedVirtualDirectory::NormalizeKey(const TString& key) {
    CPersistedVirtualDirectory r;
    r.VirtualPath = key;
    r.NormalizeVirtualPath();
    return r.VirtualPath;
}

void CPersistedVirtualDirectory::NormalizeRealPath() { RealPath = config::CanonicalPath(RealPath, false); }

void CPersistedVirtualDirectory::Serialize(CXmlArchive& ar) {
    if (ar.IsStoring()) {
        NormalizeVirtualPath();
        NormalizeRealPath();
    }
    ar.Serialize(TString("VirtualPath"), VirtualPath);
    ar.Serialize(TString("RealPath"), RealPath);
    if (!ar.IsStoring()) {
        NormalizeVirtualPath();
        NormalizeRealPath();
    }
}
