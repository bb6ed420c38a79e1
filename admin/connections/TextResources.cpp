/*
 * Keeps blocks of UTF-16LE bytes by number and decodes one into text at each lookup; one lock
 * covers both, and the language name is a separate text made on first use.
 */
#include "admin/connections/TextResources.h"

#include <map>
#include <mutex>

using plib::TString;

namespace {
std::mutex g_lock;
std::map<int, std::vector<uint8_t>>& Resources() {
    // Built on first use and not destroyed, so units can register during static initialisation in
    // whatever order.
    static auto* resources = new std::map<int, std::vector<uint8_t>>();
    return *resources;
}
}  // namespace

void RegisterTextResource(int id, std::vector<uint8_t> bytes) {
    std::lock_guard<std::mutex> lock(g_lock);
    Resources()[id] = std::move(bytes);
}

TString LoadTextResource(int id) {
    if (id <= 0) return TString();
    std::lock_guard<std::mutex> lock(g_lock);
    auto it = Resources().find(id);
    if (it == Resources().end() || it->second.size() < 2) return TString();
    const std::vector<uint8_t>& bytes = it->second;
    std::u16string text;
    // An odd last byte is dropped: 5 bytes give one character.
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
        char16_t unit = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));  // little-endian
        if (unit == 0) break;
        text.push_back(unit);
    }
    return TString(text);
}

TString& GetCurrentLanguageName() {
    static TString* name = nullptr;
    static std::once_flag once;
    std::call_once(once, [] { name = new TString(); });
    return *name;
}
