/*
 * Turns selected local paths into ACL names, and writes or deletes the launcher files through
 * which a file manager starts the host program. BuildFileManagerEntries composes those files in
 * memory, with one quoting function for Exec lines and another for the shell script.
 * WriteFileManagerEntries puts that list on disk, while RemoveFileManagerEntries builds it again
 * for its names, so an entry added to the list is both written and removed.
 */
#include "propsheet/PropSheetCore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "config/PathForms.h"

namespace fs = std::filesystem;
using plib::TString;

namespace propsheet {

TString MapSelectedPath(const std::string& path, const std::string& workingFolder) {
    // An empty path would name the working folder itself, so MapSelectedPaths drops empty ones.
    // "docs" with "/home/u" gives "/home/u/docs".
    std::string absolute = !path.empty() && path[0] == '/' ? path : workingFolder + "/" + path;
    TString name = config::CanonicalPath(TString::FromUtf8(absolute), false);
    std::error_code ec;
    // A path that is missing or cannot be examined counts as no folder and keeps the name it has,
    // without an error.
    if (fs::is_directory(fs::path(name.ToNarrow()), ec)) name = config::CanonicalFolder(name);
    return name;
}

std::vector<TString> MapSelectedPaths(const std::vector<std::string>& paths, const std::string& workingFolder) {
    std::vector<TString> out;
    for (const auto& p : paths)
        if (!p.empty()) out.push_back(MapSelectedPath(p, workingFolder));
    return out;
}

// The first pass escapes for the quoted argument, the second for the string value around it. a$5%
// becomes a\$5%% and then "a\\$5%%"; one backslash ends up as four. On false, quoted keeps its old
// value.
bool QuoteDesktopExecArgument(const std::string& argument, std::string& quoted) {
    std::string inner;
    for (char c : argument) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
        if (c == '"' || c == '`' || c == '$' || c == '\\') inner += '\\';
        inner += c;
        if (c == '%') inner += '%';  // a literal percent sign
    }
    // The string-value escapes come last: every backslash is doubled.
    std::string value = "\"";
    for (char c : inner) {
        if (c == '\\') value += '\\';
        value += c;
    }
    value += '"';
    quoted = value;
    return true;
}

// Nothing is special to the shell inside single quotes except the quote itself: it's becomes
// 'it'\''s', closing, escaping and reopening.
std::string QuoteShellWord(const std::string& word) {
    std::string out = "'";
    for (char c : word) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

bool BuildFileManagerEntries(const std::string& hostProgram, std::vector<CEntryFile>& files, std::string& error) {
    std::string exec;
    // The first character is read only when there is one. On failure files is left as it was.
    if (hostProgram.empty() || hostProgram[0] != '/' || !QuoteDesktopExecArgument(hostProgram, exec)) {
        error = "The program path cannot be written into a desktop entry: " + hostProgram;
        return false;
    }
    // "--" ends the options: a selected file named like one stays a file.
    const std::string execLine = "Exec=" + exec + " -- %F\n";
    files.clear();
    files.push_back({"kio/servicemenus/wexaftp-permissions.desktop",
                     "[Desktop Entry]\n"
                     "Type=Service\n"
                     "MimeType=all/all;\n"
                     "Actions=wexaftpPermissions;\n"
                     "X-KDE-ServiceTypes=KonqPopupMenu/Plugin\n"
                     "\n"
                     "[Desktop Action wexaftpPermissions]\n"
                     "Name=Wexa FTP Server\n"
                     "Icon=folder\n" +
                         execLine,
                     0755});
    // The script takes hostProgram rather than exec, because the shell and the Exec key quote
    // differently. "$@" keeps a name with spaces in one piece.
    files.push_back({"nautilus/scripts/Wexa FTP Server",
                     "#!/bin/sh\n"
                     "# The selected files arrive as arguments and go on as arguments.\n"
                     "exec " + QuoteShellWord(hostProgram) + " -- \"$@\"\n",
                     0755});
    files.push_back({"applications/wexaftp-propertysheet.desktop",
                     "[Desktop Entry]\n"
                     "Type=Application\n"
                     "Name=Wexa FTP Server\n"
                     "Comment=Server permissions of files and folders\n"
                     "NoDisplay=true\n"
                     "MimeType=inode/directory;application/octet-stream;\n"
                     "Actions=permissions;\n" +
                         execLine +
                         "\n"
                         "[Desktop Action permissions]\n"
                         "Name=Wexa FTP Server\n" +
                         execLine,
                     0644});
    return true;
}

std::string GetXdgDataHome() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && *xdg == '/') return xdg;
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "/.local/share";
}

bool WriteFileManagerEntries(const std::string& dataHome, const std::string& hostProgram, std::string& error) {
    std::vector<CEntryFile> files;
    if (!BuildFileManagerEntries(hostProgram, files, error)) return false;
    for (const auto& f : files) {
        const fs::path target = fs::path(dataHome) / f.RelativePath;
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        // Written beside and renamed over, so no half file is ever seen.
        const fs::path temporary = target.string() + ".new";
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out << f.Content;
            // One test covers a failed open, write or flush, since the stream keeps its failed
            // state. The block then closes the file before it is renamed.
            if (!out.flush()) {
                error = "Could not write " + target.string();
                return false;
            }
        }
        // The mode is set first, so the final name appears with its permissions in place. Entries
        // written earlier in the loop stay after a failure.
        if (::chmod(temporary.c_str(), f.Mode) != 0 || ::rename(temporary.c_str(), target.c_str()) != 0) {
            error = "Could not write " + target.string();
            fs::remove(temporary, ec);
            return false;
        }
    }
    return true;
}

bool RemoveFileManagerEntries(const std::string& dataHome, std::string& error) {
    std::vector<CEntryFile> files;
    // "/" merely passes the path check; of the built entries only RelativePath is used.
    BuildFileManagerEntries("/", files, error);
    bool ok = true;
    for (const auto& f : files) {
        std::error_code ec;
        // A file that is already gone sets no error, so removing twice succeeds. After a real
        // failure the loop still tries the rest.
        fs::remove(fs::path(dataHome) / f.RelativePath, ec);
        if (ec) {
            error = "Could not remove " + (fs::path(dataHome) / f.RelativePath).string() + ": " + ec.message();
            ok = false;
        }
    }
    return ok;
}

}  // namespace propsheet
