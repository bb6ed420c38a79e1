#pragma once
// The extension's logic without windows: the ACL names of the selected
// local paths, and the file-manager entries that "register" writes.
#include <string>
#include <vector>

#include "platform/core/TString.h"

namespace propsheet {

// The ACL name of a path given on the command line or by a file manager:
// made absolute against the working folder, "." and ".." resolved; a folder
// (after links) ends in "/", so that its list covers what it holds.
plib::TString MapSelectedPath(const std::string& path, const std::string& workingFolder);
std::vector<plib::TString> MapSelectedPaths(const std::vector<std::string>& paths, const std::string& workingFolder);

// One argument of a desktop entry's Exec key, quoted as that format wants
// (and escaped as a string value); false when it holds a control character.
bool QuoteDesktopExecArgument(const std::string& argument, std::string& quoted);
// One word for /bin/sh in single quotes.
std::string QuoteShellWord(const std::string& word);

struct CEntryFile {
    std::string RelativePath;  // below the XDG data folder
    std::string Content;
    unsigned Mode;
};
// The entries that start the host with the selected files as arguments: a
// service-menu file, a file-manager script and a desktop entry with an action.
bool BuildFileManagerEntries(const std::string& hostProgram, std::vector<CEntryFile>& files, std::string& error);

// $XDG_DATA_HOME, else ~/.local/share.
std::string GetXdgDataHome();
// Writes (replacing) or removes the entries under the data folder.
bool WriteFileManagerEntries(const std::string& dataHome, const std::string& hostProgram, std::string& error);
bool RemoveFileManagerEntries(const std::string& dataHome, std::string& error);

}  // namespace propsheet
