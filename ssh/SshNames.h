#pragma once
// SSH message names and the comma-separated name lists of algorithms.
#include <cstdint>
#include <string>

namespace SSH {

std::string GetMessageName(uint32_t number);

extern const char* const kSupportedCiphers;
extern const char* const kSupportedMacs;
extern const char* const kSupportedCompression;

bool NameListContains(const std::string& list, const std::string& name);
bool AllNamesIn(const std::string& reference, const std::string& list);
bool IsSupportedCipherList(const std::string& list);
// Ciphers that authenticate the packet themselves: the negotiated MAC is not used.
bool IsAeadCipher(const std::string& name);
bool IsSupportedMacList(const std::string& list);
bool IsSupportedCompressionList(const std::string& list);
// The first client name, from the left, that the server lists too.
std::string ChooseAlgorithm(const std::string& clientList, const std::string& serverList);
void AppendMissingNames(std::string& list, const std::string& more);
std::string FirstName(const std::string& list);

}  // namespace SSH
