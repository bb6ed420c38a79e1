#pragma once
// "AppSettings.xml" in the administrator's data folder: whether the wizard
// is offered at start-up when there is no local instance.
#include <cstdint>

#include "config/XmlArchive.h"
#include "platform/core/TString.h"

struct CAppSettings {
    int32_t ShowWizardOnStartup = 1;

    void Serialize(CXmlArchive& ar) { ar.Serialize(plib::TString(u"ShowWizardOnStartup"), ShowWizardOnStartup); }

    static plib::TString GetPath();
    // A missing file or value keeps the default.
    static CAppSettings Load();
    bool Save() const;
};
