/*
 * Names SSH message numbers for readable output and handles comma-separated algorithm lists. Apart
 * from FirstName, the list functions rest on Split: the membership test compares its items, and
 * the supported-list checks and the choice of an algorithm build on that test. Names compare byte
 * for byte, so case and blanks count.
 */
#include "ssh/SshNames.h"

#include <vector>

namespace SSH {

// RC4, the 64-bit block ciphers (Sweet32) and MD5 are not on offer.
const char* const kSupportedCiphers =
    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,aes128-ctr,aes256-ctr,aes256-cbc,twofish256-cbc,twofish-cbc,"
    "aes128-cbc,twofish128-cbc,none";
const char* const kSupportedMacs =
    "hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com,hmac-sha2-256,hmac-sha2-512,hmac-sha1,hmac-sha1-96,none";
const char* const kSupportedCompression = "zlib,none";

namespace {
// A trailing single comma makes no empty last element.
std::vector<std::string> Split(const std::string& list) {
    std::vector<std::string> out;
    size_t start = 0;
    // The loop ends when start reaches the end, so "a," gives one item, "a,,b" gives three with an
    // empty one in the middle, and "" gives none.
    while (start < list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) {
            out.push_back(list.substr(start));
            break;
        }
        out.push_back(list.substr(start, comma - start));
        start = comma + 1;
    }
    return out;
}
}  // namespace

std::string GetMessageName(uint32_t n) {
    switch (n) {
    case 1: return "SSH_MSG_DISCONNECT";
    case 2: return "SSH_MSG_IGNORE";
    case 3: return "SSH_MSG_UNIMPLEMENTED";
    case 4: return "SSH_MSG_DEBUG";
    case 5: return "SSH_MSG_SERVICE_REQUEST";
    case 6: return "SSH_MSG_SERVICE_ACCEPT";
    case 7: return "SSH_MSG_EXT_INFO";
    case 20: return "SSH_MSG_KEXINIT";
    case 21: return "SSH_MSG_NEWKEYS";
    case 50: return "SSH_MSG_USERAUTH_REQUEST";
    case 51: return "SSH_MSG_USERAUTH_FAILURE";
    case 52: return "SSH_MSG_USERAUTH_SUCCESS";
    case 53: return "SSH_MSG_USERAUTH_BANNER";
    case 80: return "SSH_MSG_GLOBAL_REQUEST";
    case 81: return "SSH_MSG_REQUEST_SUCCESS";
    case 82: return "SSH_MSG_REQUEST_FAILURE";
    case 90: return "SSH_MSG_CHANNEL_OPEN";
    case 91: return "SSH_MSG_CHANNEL_OPEN_CONFIRMATION";
    case 92: return "SSH_MSG_CHANNEL_OPEN_FAILURE";
    case 93: return "SSH_MSG_CHANNEL_WINDOW_ADJUST";
    case 94: return "SSH_MSG_CHANNEL_DATA";
    case 95: return "SSH_MSG_CHANNEL_EXTENDED_DATA";
    case 96: return "SSH_MSG_CHANNEL_EOF";
    case 97: return "SSH_MSG_CHANNEL_CLOSE";
    case 98: return "SSH_MSG_CHANNEL_REQUEST";
    case 99: return "SSH_MSG_CHANNEL_SUCCESS";
    case 100: return "SSH_MSG_CHANNEL_FAILURE";
    default: break;
    }
    // Numbers in these two ranges change meaning with the key exchange or authentication method in
    // use, so the number itself is shown: 31 becomes "SSH_MSG_KEX_31".
    if (n >= 30 && n <= 49) return "SSH_MSG_KEX_" + std::to_string(n);
    if (n >= 60 && n <= 79) return "SSH_MSG_USERAUTH_" + std::to_string(n);
    return std::to_string(n) + " (unrecognized)";
}

// Whole items are compared, so "hmac-sha1" is not found in "hmac-sha1-96".
bool NameListContains(const std::string& list, const std::string& name) {
    for (const auto& item : Split(list))
        if (item == name) return true;
    return false;
}

bool AllNamesIn(const std::string& reference, const std::string& list) {
    // Without this an empty list would pass, since the loop would find nothing to object to.
    if (list.empty()) return false;
    for (const auto& item : Split(list))
        if (item.empty() || !NameListContains(reference, item)) return false;
    return true;
}

bool IsAeadCipher(const std::string& name) {
    return name == "aes128-gcm@openssh.com" || name == "aes256-gcm@openssh.com";
}

bool IsSupportedCipherList(const std::string& list) { return AllNamesIn(kSupportedCiphers, list); }
bool IsSupportedMacList(const std::string& list) { return AllNamesIn(kSupportedMacs, list); }
bool IsSupportedCompressionList(const std::string& list) { return AllNamesIn(kSupportedCompression, list); }

// The client's order decides: "aes256-ctr,aes128-ctr" against a server's "aes128-ctr,aes256-ctr"
// gives "aes256-ctr". With no common name the result is empty.
std::string ChooseAlgorithm(const std::string& clientList, const std::string& serverList) {
    for (const auto& item : Split(clientList))
        if (NameListContains(serverList, item)) return item;
    return std::string();
}

void AppendMissingNames(std::string& list, const std::string& more) {
    for (const auto& item : Split(more)) {
        // The list grows while it is checked, so a name that stands twice in more is added once:
        // "a" with "b,a,b" becomes "a,b".
        if (NameListContains(list, item)) continue;
        if (!list.empty()) list += ',';
        list += item;
    }
}

// Without a comma find gives npos, and substr then takes the whole string.
std::string FirstName(const std::string& list) { return list.substr(0, list.find(',')); }

}  // namespace SSH
