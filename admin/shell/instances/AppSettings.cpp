/*
 * Loads and saves the administrator's settings through one Serialize method, whose direction is
 * set by the flag given to the archive: false reads, true writes.
 */
#include "admin/shell/instances/AppSettings.h"

#include <filesystem>

#include "platform/sys/DataFolder.h"
#include "platform/sys/Xml.h"

using plib::TString;

TString CAppSettings::GetPath() {
    // The administrator's own folder, also while a new instance is set up.
    return WexaFtpMisc::GetDataFolder(WexaFtpMisc::GetAdminProgramId()) + TString(u"AppSettings.xml");
}

CAppSettings CAppSettings::Load() {
    CAppSettings settings;
    plib::CXmlDocument doc;
    doc.LoadFile(GetPath());
    plib::CXmlNode root = doc.GetRoot();
    // Without a valid root the defaults set by the struct remain.
    if (root.IsValid()) {
        CXmlArchive ar(root, false);
        settings.Serialize(ar);
    }
    return settings;
}

bool CAppSettings::Save() const {
    plib::CXmlDocument doc;
    plib::CXmlNode root = doc.AddChild(TString(u"Root"));
    // Serialize is not const because it also reads into the fields, so saving works on a copy.
    CAppSettings copy = *this;
    {
        CXmlArchive ar(root, true);
        copy.Serialize(ar);
    }
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(GetPath().ToNarrow()).parent_path(), ec);
    return doc.Save(GetPath());
}
