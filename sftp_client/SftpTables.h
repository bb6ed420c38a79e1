#pragma once
// Names and user texts of the SFTP status codes and packet types, and the
// long-listing line built for a name entry when the protocol carries none.
#include <cstdint>
#include <string>

#include "runtime/SftpRecords.h"
#include "runtime/StringExt.h"

namespace SFTP {

std::string StatusName(uint32_t code);
ucs2string StatusNameW(uint32_t code);
std::string StatusText(uint32_t code);
ucs2string StatusTextW(uint32_t code);
// Only the low 8 bits of the type count.
std::string PacketTypeName(uint32_t type);
// "-rw-r--r--   1    owner    group     size Mar  5 09:07 name"
std::string LongListingLine(const std::string& fileName, const Attrs& attrs);

}  // namespace SFTP
