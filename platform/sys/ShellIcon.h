#pragma once
// File-type icons as PNG images: our own small set, drawn in code, in place
// of the icons a desktop shell would give.
#include <cstdint>
#include <memory>
#include <mutex>
#include <map>
#include <vector>

#include "platform/core/TString.h"

namespace Ftp {

using PngBytes = std::vector<uint8_t>;

// Appends the PNG of the icon of path: 16 pixels when small, else 32. By
// type (or when nothing exists at the path) the icon follows the name alone,
// a final "/" or "\" marking a folder; otherwise the file on disk decides
// (folder, executable file, link overlay). An empty path appends nothing.
void RenderShellIconPng(const plib::TString& path, PngBytes& out, bool small, bool byType);
// The same by name and attributes only.
void MakeShellIconPng(PngBytes& out, const plib::TString& path, bool small);

// The type text a listing shows: "File folder", "Text Document", "PNG File" ...
plib::TString GetShellTypeName(const plib::TString& name, bool folder);

// Type icons of the process, by icon key ("/" for folders, else the lower-case
// extension); entries are made on first use and kept.
class CHttpIconCache {
public:
    static CHttpIconCache& GetInstance();
    // The cached image of key, rendered from sourcePath when missing.
    std::shared_ptr<const PngBytes> GetOrRender(const plib::TString& key, const plib::TString& sourcePath, bool small);
    // A copy of the cached image; empty when the key is not cached.
    PngBytes Copy(const plib::TString& key);

private:
    std::mutex m_lock;
    std::map<plib::TString, std::shared_ptr<const PngBytes>> m_entries;
};

}  // namespace Ftp
