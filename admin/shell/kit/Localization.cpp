/*
 * Turns English source texts into display texts for the current language, and numbered strings
 * into those of the language file. At start-up the language id comes from an argument or the
 * settings file, passes SanitizeLanguageId and reaches LoadLanguage, which fills the shared state:
 * catalogue, string table and current language name. Translation then goes from cache to catalogue
 * and falls back to the source text, so before LoadLanguage has run there is no catalogue to find
 * anything in. One recursive lock guards that state. The last two functions map between stored
 * listen addresses and combo box entries.
 */
#include "admin/shell/kit/Localization.h"

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <QComboBox>

#include "admin/connections/TextResources.h"
#include "admin/shell/kit/AdminResources.h"
#include "platform/core/Logger.h"
#include "platform/sys/DataFolder.h"
#include "platform/sys/FileUtil.h"
#include "platform/sys/Version.h"
#include "platform/sys/Xml.h"

#ifndef WEXA_SHARE_DIR
// The build may define another folder. It has to be a string literal, because "/" is joined to it
// by literal concatenation below.
#define WEXA_SHARE_DIR "/usr/local/share/wexaftp"
#endif

using plib::TString;

namespace {

struct Translations {
    std::recursive_mutex lock;
    std::map<std::u16string, std::u16string> cache;
    // Concatenated text of "[language]" sections with "source=translation" lines, where source and
    // translation are in escaped form.
    std::u16string catalogue;
    std::map<uint32_t, TString> strings;  // the string table of the language file
};

Translations& State() {
    // Allocated once and not deleted, so destructors of other static objects can still translate
    // while the program exits.
    static Translations* state = new Translations();
    return *state;
}

void ReplaceAll(std::u16string& s, std::u16string_view from, std::u16string_view to) {
    // An empty search text would match at each position and the loop would not end.
    if (from.empty()) return;
    size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::u16string::npos) {
        s.replace(pos, from.size(), to);
        // Steps over the inserted text. Without this, replacing one backslash by two would find
        // its own output again and run forever.
        pos += to.size();
    }
}

// Brings a source text into the one-line form that catalogue keys have. Backslashes must go first:
// done later, they would also double the backslashes that the other replacements add.
std::u16string Escape(std::u16string s) {
    ReplaceAll(s, u"\\", u"\\\\");
    ReplaceAll(s, u"\r", u"\\r");
    ReplaceAll(s, u"\n", u"\\n");
    ReplaceAll(s, u"\"", u"\\\"");
    return s;
}

// Undoes the escapes in one left-to-right pass: an escaped backslash before
// a letter stays a backslash and that letter.
std::u16string Unescape(const std::u16string& s) {
    std::u16string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == u'\\' && i + 1 < s.size()) {
            char16_t c = s[i + 1];
            // Zero means that the letter forms no known escape; backslash and letter are then both
            // kept, as is a lone backslash at the end.
            char16_t r = 0;
            switch (c) {
                case u't': r = u'\t'; break;
                case u'r': r = u'\r'; break;
                case u'n': r = u'\n'; break;
                case u'"': r = u'"'; break;
                case u'\\': r = u'\\'; break;
                default: break;
            }
            if (r) {
                out.push_back(r);
                ++i;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

std::u16string TrimLineEnds(std::u16string s) {
    while (!s.empty() && (s.back() == u'\r' || s.back() == u'\n')) s.pop_back();
    size_t b = 0;
    while (b < s.size() && (s[b] == u'\r' || s[b] == u'\n')) ++b;
    return s.substr(b);
}

// Finds the translation of an escaped key in the sections of one language; empty when there is
// none. A language may have several sections, and the first value that is not empty wins.
std::u16string Lookup(const std::u16string& catalogue, const std::u16string& language, const std::u16string& key) {
    const std::u16string header = u"[" + language + u"]\n";
    // The leading line break ties the key to the start of a line, so "Open" does not match inside
    // "ReOpen=". For the first entry of a section, the break that ends the header serves.
    const std::u16string entry = u"\n" + key + u"=";
    size_t search = 0;
    std::u16string result;
    while (result.empty() && search != std::u16string::npos && search < catalogue.size()) {
        size_t start = catalogue.find(header, search);
        if (start == std::u16string::npos) break;
        search = start + 1;
        size_t at = catalogue.find(entry, start);
        if (at == std::u16string::npos) break;
        size_t nextSection = catalogue.find(u"\n[", search);
        // The match belongs to a later section, so the search goes on with the next section of
        // this language. With "[DEU]\nA=1\n[FRA]\nB=2", looking for B in DEU finds the entry at 15
        // but the next section at 9, and the result stays empty.
        if (nextSection != std::u16string::npos && at >= nextSection) continue;
        size_t value = at + entry.size();
        size_t end = catalogue.find(u'\n', value);
        result = TrimLineEnds(catalogue.substr(value, end == std::u16string::npos ? std::u16string::npos : end - value));
    }
    return result;
}

// The cached path from source to display text. It calls itself for texts with a leading "&", which
// is why the lock has to be recursive.
std::u16string TranslateLocked(const std::u16string& source) {
    Translations& st = State();
    std::lock_guard<std::recursive_mutex> guard(st.lock);
    auto it = st.cache.find(source);
    if (it != st.cache.end()) return it->second;
    std::u16string result = Lookup(st.catalogue, GetCurrentLanguageName().ToU16(), Escape(source));
    if (result.empty()) result = source;
    // Applies to the fallback too, so a source text that holds a written-out "\n" is shown with a
    // real line break.
    result = Unescape(result);
    ReplaceAll(result, u"...", u"\u2026");
    // An untranslated text with a menu accelerator is tried again without it. If "&Open" has no
    // entry but "Open" gives "Öffnen", the result is "&Öffnen". The recursion ends after one step,
    // since the rest no longer begins with "&"; a text of "&" signs alone stays as it is.
    if (result == source && !source.empty() && source[0] == u'&') {
        size_t bare = source.find_first_not_of(u'&');
        if (bare != std::u16string::npos) result = u"&" + TranslateLocked(source.substr(bare));
    }
    st.cache[source] = result;
    return result;
}

TString ProgramFolder() { return plib::PathUtils::GetDirectory(plib::PathUtils::GetModuleFileName()); }

TString WithSlash(TString folder) {
    // An empty folder stays empty; with a slash added it would become the root folder.
    if (!folder.IsEmpty() && !folder.EndsWith(TString("/"))) folder += TString("/");
    return folder;
}

// The first line "Version=a.b.c.d" and "id=text" string-table lines.
bool ReadLanguageFile(const TString& path, std::map<uint32_t, TString>* strings) {
    std::ifstream in(path.ToNarrow(), std::ios::binary);
    if (!in) return false;
    std::string line;
    if (!std::getline(in, line)) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string prefix = "Version=";
    if (line.rfind(prefix, 0) != 0) return false;
    plib::CVersionInfo version = plib::CVersionInfo::FromString(TString::FromUtf8(line.substr(prefix.size())));
    // A file for another program version is refused as a whole, before any string is read.
    if (!(version == plib::CVersionInfo::GetBuildVersion())) return false;
    // With a null map the work ends after the version check, which is how IsValidLanguageFile uses
    // it.
    while (strings && std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        char* end = nullptr;
        unsigned long id = std::strtoul(line.c_str(), &end, 10);
        // The number must run right up to the "=", so "12=Text" is taken and "12a=Text" is
        // skipped, as are ids above 65535. When an id occurs twice, the later line wins.
        if (end != line.c_str() + eq || id > 0xFFFF) continue;
        (*strings)[static_cast<uint32_t>(id)] = TString(Unescape(TString::FromUtf8(line.substr(eq + 1)).ToU16()));
    }
    return true;
}

QString Q(const TString& t) { return QString::fromUtf16(t.GetBuffer(), t.GetLength()); }
TString T(const QString& q) { return TString(reinterpret_cast<const char16_t*>(q.utf16()), q.size()); }

}  // namespace

namespace Localization {

boost::wformat Translate(const TString& source) {
    boost::wformat format;
    // Must come before parse, which would otherwise throw on a malformed "%" in the translated
    // text.
    format.exceptions(boost::io::no_error_bits);
    format.parse(TranslateText(source).ToStdWString());
    return format;
}

TString TranslateText(const TString& source) {
    EnsureAdminResources();
    return TString(TranslateLocked(source.ToU16()));
}

TString GetBaseLangDllName() {
    TString path = plib::PathUtils::GetModuleFileName();
    int32_t slash = path.ReverseFindChar(u'/');
    int32_t dot = path.ReverseFindChar(u'.');
    // A dot before the last slash belongs to a folder name. "/opt/v1.2/tool" has its dot at 7 and
    // its slash at 9 and gives "/opt/v1.2/tool_", while "/opt/tool.bin" gives "/opt/tool_".
    if (dot <= slash) {
        // No extension on Linux: the whole program path.
        return path + TString("_");
    }
    return path.Mid(0, dot) + TString("_");
}

std::vector<CLanguage> GetSupportedLanguages() {
    std::vector<CLanguage> out;
    TString base = plib::PathUtils::GetFileName(GetBaseLangDllName());
    // The order sets the priority: a valid file beside the program hides one with the same id in
    // the share folder.
    std::vector<TString> folders{WithSlash(ProgramFolder()), TString(WEXA_SHARE_DIR "/")};
    std::vector<TString> seen;
    for (const TString& folder : folders) {
        for (const TString& file : plib::FileUtil::FindFiles(folder, base + TString("*.lang"))) {
            TString name = plib::PathUtils::GetFileName(file);
            // Cuts the base name and the 5 characters of ".lang": "tool_DEU.lang" has 13
            // characters, and 13 - 5 - 5 leaves the 3 of "DEU".
            TString id = name.Mid(base.GetLength(), name.GetLength() - base.GetLength() - 5);
            // An id that sanitizing would change could not be loaded under its own name later, so
            // it is not offered.
            if (SanitizeLanguageId(id) != id) continue;
            bool dup = false;
            for (const TString& s : seen) dup = dup || s.EqualsNoCase(id);
            // A file that fails the check is not noted in seen, so a valid one in the next folder
            // can still supply that language.
            if (dup || !IsValidLanguageFile(file)) continue;
            seen.push_back(id);
            out.push_back({id, TranslateText(id)});
        }
    }
    return out;
}

void LoadLanguage(const TString& requested) {
    EnsureAdminResources();
    // The id becomes part of a file name below, so separators and dots must not get through.
    TString id = SanitizeLanguageId(requested);
    Translations& st = State();
    std::lock_guard<std::recursive_mutex> guard(st.lock);
    GetCurrentLanguageName() = id;
    // Emptied first: when the new file is missing or invalid, LoadString then falls back to the
    // program's strings and not to those of the previous language.
    st.strings.clear();
    TString file = plib::PathUtils::FindProgramFile(plib::PathUtils::GetFileName(GetBaseLangDllName()) + id +
                                                    TString(".lang"));
    std::map<uint32_t, TString> strings;
    if (ReadLanguageFile(file, &strings)) st.strings = std::move(strings);
    // Lookup takes the first match, so an entry in an earlier resource takes precedence over the
    // same key in a later one.
    st.catalogue = LoadTextResource(119).ToU16() + LoadTextResource(168).ToU16() + LoadTextResource(174).ToU16();
}

TString SanitizeLanguageId(const TString& id) {
    const std::u16string& s = id.ToU16();
    bool ok = s.size() >= 2 && s.size() <= 8;
    for (char16_t c : s) ok = ok && ((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9'));
    return ok ? id : TString("ENU");
}

TString LoadString(uint32_t id) {
    EnsureAdminResources();
    {
        // The block ends the lock before the program's own resource is read.
        Translations& st = State();
        std::lock_guard<std::recursive_mutex> guard(st.lock);
        auto it = st.strings.find(id);
        if (it != st.strings.end()) return it->second;
    }
    return plib::LoadResourceString(id);
}

void ResetCacheForTesting() {
    Translations& st = State();
    std::lock_guard<std::recursive_mutex> guard(st.lock);
    st.cache.clear();
}

}  // namespace Localization

bool IsValidLanguageFile(const TString& path) { return ReadLanguageFile(path, nullptr); }

TString GetLanguageXmlPath() { return WexaFtpMisc::GetDataFolder() + TString("Language.xml"); }

// Only stores the choice; the running program keeps its language until LoadLanguage is called. An
// id of the wrong form is stored as "ENU", and a failed save is just logged.
void SetLanguage(const TString& id) {
    plib::CXmlDocument doc;
    plib::CXmlNode root = doc.AddChild(TString("Root"));
    root.AddChild(TString("LanguageId"), Localization::SanitizeLanguageId(id));
    if (!doc.Save(GetLanguageXmlPath()))
        plib::Log(4, TString("SetLanguage: cannot save ") + GetLanguageXmlPath());
}

TString ReadLanguageSetting() {
    plib::CXmlDocument doc;
    if (!doc.LoadFile(GetLanguageXmlPath())) return TString("ENU");
    plib::CXmlNode node = doc.SelectSingleNode(TString("/Root/LanguageId"));
    if (!node.IsValid()) return TString("ENU");
    // Checked again on reading, because the file can be changed outside the program.
    return Localization::SanitizeLanguageId(node.GetText());
}

void LoadStartupLanguage(const std::vector<TString>& arguments) {
    // The first argument that begins with "/language=" (exact case).
    TString value;
    const std::u16string option(u"/language=");
    for (const TString& a : arguments) {
        const std::u16string& text = a.ToU16();
        if (text.compare(0, option.size(), option) != 0) continue;
        value = TString(text.substr(option.size()));
        break;
    }
    // The option is saved and then read back, so it also holds for later starts. "/language="
    // without a value leaves the stored setting alone.
    if (!value.IsEmpty()) SetLanguage(value);
    Localization::LoadLanguage(ReadLanguageSetting());
}

void LoadStartupLanguage() { LoadStartupLanguage(plib::GetProgramArguments()); }

void FillAddressCombo(QComboBox* combo, const std::vector<TString>& addresses, const TString& current) {
    if (!combo) return;
    combo->clear();
    combo->addItem(Q(TString("(Any IPv4)")));
    // Both spellings of the IPv6 wildcard select the same entry. Such a current value also forces
    // that entry into the list, even if no IPv6 address is offered, so index 1 below is sure to be
    // it.
    const bool anyV6 = current == TString("::0") || current == TString("::");
    bool v6 = anyV6;
    for (const TString& a : addresses)
        if (a.Find(TString(":")) >= 0) v6 = true;
    if (v6) combo->addItem(Q(TString("(Any IPv6)")));
    int selected = -1;
    for (const TString& a : addresses) {
        combo->addItem(Q(a));
        if (a == current) selected = combo->count() - 1;
    }
    if (current.IsEmpty() || current == TString("0.0.0.0")) selected = 0;
    else if (anyV6) selected = 1;
    // A stored address that is not among the offered ones (another loopback
    // address, one of a card that is gone) is shown as it is: it is never
    // widened to all interfaces behind the user's back.
    else if (selected < 0) {
        combo->addItem(Q(current));
        selected = combo->count() - 1;
    }
    combo->setCurrentIndex(selected);
}

TString GetAddressFromCombo(QComboBox* combo) {
    if (!combo) return TString();
    TString text = T(combo->currentText());
    // Compared with the exact labels that FillAddressCombo adds, so both functions must change
    // together. A stored "::" comes back as "::0".
    if (text == TString("(Any IPv4)")) return TString("0.0.0.0");
    if (text == TString("(Any IPv6)")) return TString("::0");
    return text;
}
