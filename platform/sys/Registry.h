#pragma once
// Registry access over XML files.
//
// A key path is a root name, "\" and the path below it
// ("HKEY_CURRENT_USER\Software\WexaFtp"). The roots live in files:
//   HKCU / HKEY_CURRENT_USER   $XDG_CONFIG_HOME/WexaFtp/CurrentUser.xml (else ~/.config/...)
//   HKLM / HKEY_LOCAL_MACHINE  /etc/WexaFtp/LocalMachine.xml
//   HKCR / HKEY_CLASSES_ROOT   /etc/WexaFtp/ClassesRoot.xml
// With WEXAFTP_CONFIG_DIR set, all three files are in that folder. Key and
// value names compare without regard to ASCII case, as the registry does.
// Writers of one file serialise through a lock file beside it; each write
// replaces the file atomically.
#include <cstdint>

#include "platform/core/TString.h"

namespace plib::Registry {

inline constexpr uint32_t REG_NONE = 0;
inline constexpr uint32_t REG_SZ = 1;
inline constexpr uint32_t REG_EXPAND_SZ = 2;
inline constexpr uint32_t REG_BINARY = 3;
inline constexpr uint32_t REG_DWORD = 4;
inline constexpr uint32_t REG_MULTI_SZ = 7;
inline constexpr uint32_t REG_QWORD = 11;

enum RootKey : uintptr_t {
    kNoRootKey = 0,  // the null key every operation refuses
    kLocalMachine = 1,
    kCurrentUser = 2,
    kClassesRoot = 3,
};

// Root names are compared exactly ("hkcu" names no root).
RootKey GetRootKey(const TString& keyPath);
TString GetSubKeyPath(const TString& keyPath);
// The file that holds a root.
TString GetRootFile(RootKey root);

bool KeyExists(const TString& keyPath);
// Fails for a missing key and for a key that still has subkeys.
bool DeleteKey(const TString& keyPath);
// A missing key counts as deleted; an empty sub-path is refused.
bool DeleteKeyRecursively(const TString& keyPath);

// type and size may be null. With data null only the type and size are given.
// A buffer smaller than the value fails and reports the needed size.
bool ReadValue(const TString& keyPath, const TString& valueName, uint32_t* type, void* data, uint32_t* size);
// Creates missing keys. An empty value name is the key's default value.
bool WriteValue(const TString& keyPath, const TString& valueName, uint32_t type, const void* data, uint32_t size);

// The stored text of a REG_SZ or REG_EXPAND_SZ value (not expanded); the
// default (ANSI text) in every other case.
TString ReadString(const TString& keyPath, const TString& valueName, const char* defaultText);
bool WriteString(const TString& keyPath, const TString& valueName, const TString& text);
bool WriteDword(const TString& keyPath, const TString& valueName, uint32_t value);

}  // namespace plib::Registry
