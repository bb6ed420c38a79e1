/*
 * Turns translation catalogues held as UTF-16 literals into byte blocks and registers them, with
 * one string table entry, under fixed numbers. The work sits behind a once flag, so callers may
 * ask repeatedly or from several threads and the registration runs a single time.
 */
#include "admin/shell/kit/AdminResources.h"

#include <mutex>
#include <string>

#include <QtCore/qglobal.h>

#include "admin/connections/TextResources.h"
#include "platform/sys/Version.h"

namespace {

std::vector<uint8_t> Utf16Resource(const std::u16string& text) {
    // The low byte goes first to match the FF FE mark: 'O' (0x004F) becomes 4F 00, whatever the
    // machine's own byte order.
    std::vector<uint8_t> bytes{0xFF, 0xFE};
    for (char16_t c : text) {
        bytes.push_back(static_cast<uint8_t>(c & 0xFF));
        bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    return bytes;
}

// The delivered catalogues: English sections with empty translations, so the
// source texts are shown.
const char16_t kCatalogue119[] =
    u"[ENU]\n"
    u"!LanguageName=\r\n"
    u"ENU=English\r\n"
    u"OK=\r\n"
    u"&Yes=\r\n"
    u"&No=\r\n"
    u"&Retry=\r\n"
    u"Cancel=\r\n"
    u"&Close=\r\n"
    u"See &details >>=\r\n"
    u"Hide &details <<=\r\n";
const char16_t kCatalogue168[] =
    u"[ENU]\n"
    u"!LanguageName=\r\n"
    u"Error=\r\n"
    u"Warning=\r\n"
    u"Information=\r\n";
const char16_t kCatalogue174[] =
    u"[ENU]\n"
    u"!LanguageName=\r\n"
    u"(Any IPv4)=\r\n"
    u"(Any IPv6)=\r\n";

}  // namespace

// The task-dialog icons live in the library's Qt resources.
static void InitKitIcons() { Q_INIT_RESOURCE(kit); }

void EnsureAdminResources() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Q_INIT_RESOURCE must be used outside a namespace, hence the separate function. A static
        // library's icons may not be registered without it.
        InitKitIcons();
        RegisterTextResource(119, Utf16Resource(kCatalogue119));
        RegisterTextResource(168, Utf16Resource(kCatalogue168));
        RegisterTextResource(174, Utf16Resource(kCatalogue174));
        plib::RegisterStringResource(128, plib::TString("Wexa FTP Administrator"));
    });
}
