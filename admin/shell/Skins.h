#pragma once
// The skin table: nine names, each installing a Qt style with a palette of
// ours. The stored name "SelectedSkin" picks one; an unknown name (letter
// case counts) gives "Visual Studio 2005".
#include <cstddef>
#include <functional>
#include <vector>

#include "platform/core/TString.h"

struct CSkinEntry {
    const char* Name;
    std::function<void()> Install;
};

inline constexpr const char* kAdminSettingsKey = "HKEY_CURRENT_USER\\Software\\WexaFtp";
inline constexpr const char* kSelectedSkinValue = "SelectedSkin";
inline constexpr size_t kDefaultSkin = 4;  // "Visual Studio 2005"

const std::vector<CSkinEntry>& GetSkinTable();
// The entry of an exact name; the default entry when none matches.
size_t FindSkin(const plib::TString& name);
// Reads "SelectedSkin", installs its entry and returns the entry's index.
size_t ApplySelectedSkin();
// The entry installed last; the default before any.
size_t GetInstalledSkin();
