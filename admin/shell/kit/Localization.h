#pragma once
// Every text shown passes Localization::Translate, keyed by its English
// source text. The display text is a format: callers feed "%s"/"%d"
// arguments; outside text (names, server replies) goes in as an argument,
// never as the format. A stray "%" never throws and never reads arguments
// that were not fed.
#include <vector>

#include <boost/format.hpp>

#include "platform/core/TString.h"

class QComboBox;

namespace Localization {

struct CLanguage {
    plib::TString id;    // "ENU"
    plib::TString name;  // display name (the translation of the id)
};

// A format object over the display text; errors are switched off.
boost::wformat Translate(const plib::TString& source);
// The display text itself (no format step).
plib::TString TranslateText(const plib::TString& source);

// The program file's path without its extension, then "_".
plib::TString GetBaseLangDllName();
// The language files "<program>_<id>.lang" beside the program or in the
// share folder whose version equals the program's.
std::vector<CLanguage> GetSupportedLanguages();
// Makes a language current: its file (when valid) supplies the string table;
// the catalogue is rebuilt from the text resources 119, 168 and 174.
void LoadLanguage(const plib::TString& id);

// A language id as it may reach a file name: 2 to 8 letters or digits;
// anything else gives "ENU".
plib::TString SanitizeLanguageId(const plib::TString& id);

// A string-table entry of the current language file, else the program's.
plib::TString LoadString(uint32_t id);

// Drops the cached translations (tests load several catalogues).
void ResetCacheForTesting();

}  // namespace Localization

// A language file is valid when its first line "Version=a.b.c.d" equals the
// program's version.
bool IsValidLanguageFile(const plib::TString& path);
// "Language.xml" in the administrator's data folder: Root/LanguageId.
plib::TString GetLanguageXmlPath();
void SetLanguage(const plib::TString& id);
plib::TString ReadLanguageSetting();  // "ENU" when missing or invalid
// The "/language" option (stored when given), then Language.xml, then LoadLanguage.
void LoadStartupLanguage();
void LoadStartupLanguage(const std::vector<plib::TString>& arguments);

// Address combo boxes: "(Any IPv4)" = 0.0.0.0, "(Any IPv6)" = ::0.
void FillAddressCombo(QComboBox* combo, const std::vector<plib::TString>& addresses, const plib::TString& current);
plib::TString GetAddressFromCombo(QComboBox* combo);

// Renders a translated format with arguments; a missing argument renders as nothing.
template <typename... Args>
plib::TString TranslateFormat(const plib::TString& source, const Args&... args) {
    boost::wformat f = Localization::Translate(source);
    ((f % args), ...);
    return plib::TString(f.str());
}
