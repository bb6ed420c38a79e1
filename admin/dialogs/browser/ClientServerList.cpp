/*
 * Keeps the saved connections in one XML file in the data folder, one element per connection with
 * its bookmarks nested inside. Nothing is cached: a lookup reads the whole file, and a change
 * reads it, edits the list and writes all of it back. The connection's name is the key for both.
 * Passwords are enciphered on writing and deciphered on reading, so the records in memory hold
 * them in plain form.
 */
#include "admin/dialogs/browser/ClientServerList.h"

#include <sys/stat.h>

#include <filesystem>

#include "platform/proc/Password.h"
#include "platform/sys/DataFolder.h"
#include "platform/sys/FileUtil.h"
#include "platform/sys/Xml.h"

using plib::TString;

namespace browser {

namespace {

// The flag separates a missing element from an empty one, as both return empty text.
TString ChildText(const plib::CXmlNode& parent, const char16_t* name, bool& found, int32_t index = 0) {
    plib::CXmlNode child = parent.GetChildByName(TString(name), index);
    found = child.IsValid();
    return found ? child.GetText() : TString();
}

// A missing element leaves the value as it was, so the record's default stands; an element that is
// present but empty overwrites it.
void ReadText(const plib::CXmlNode& parent, const char16_t* name, TString& value) {
    bool found = false;
    TString text = ChildText(parent, name, found);
    if (found) value = text;
}

Ftp::CConnectionInfo ReadEntry(const plib::CXmlNode& item) {
    Ftp::CConnectionInfo c;
    ReadText(item, u"Name", c.Name);
    ReadText(item, u"Address", c.Address);
    ReadText(item, u"Type", c.Type);
    ReadText(item, u"UserName", c.UserName);
    // A hand-written plain "Password" wins; the next save enciphers it.
    bool found = false;
    c.Password = ChildText(item, u"Password", found);
    if (c.Password.IsEmpty()) {
        const TString enc = ChildText(item, u"EncPassword", found);
        if (!enc.IsEmpty()) c.Password = WexaFtpMisc::DecryptPassword(enc);
    }
    ReadText(item, u"DefaultRemotePath", c.DefaultRemotePath);
    ReadText(item, u"Description", c.Description);
    const TString timeout = ChildText(item, u"Timeout", found);
    // Here found belongs to the Timeout lookup just above; without that element the record keeps
    // its default.
    if (found) c.Timeout = static_cast<int32_t>(timeout.Trim(plib::kWhitespace).ToInt());
    ReadText(item, u"LocalPathToServer", c.LocalPathToServer);
    ReadText(item, u"DataConnectionMode", c.DataConnectionMode);
    // Bookmarks are asked for by rising index until one is missing, which also keeps their order.
    for (int32_t i = 0;; ++i) {
        plib::CXmlNode mark = item.GetChildByName(TString(u"Bookmark"), i);
        if (!mark.IsValid()) break;
        Ftp::CConnectionBookmark b;
        ReadText(mark, u"Name", b.Name);
        ReadText(mark, u"LocalPath", b.LocalPath);
        ReadText(mark, u"RemotePath", b.RemotePath);
        c.Bookmark.push_back(b);
    }
    return c;
}

// The element names must match those in ReadEntry. As a save rewrites the whole file, a field
// handled on one side only would be lost at the next save.
void WriteEntry(const plib::CXmlNode& root, const Ftp::CConnectionInfo& c) {
    plib::CXmlNode item = root.AddChild(TString(u"Item"));
    item.AddChild(TString(u"Name"), c.Name);
    item.AddChild(TString(u"Address"), c.Address);
    item.AddChild(TString(u"Type"), c.Type);
    item.AddChild(TString(u"UserName"), c.UserName);
    if (!c.Password.IsEmpty()) item.AddChild(TString(u"EncPassword"), WexaFtpMisc::EncryptPassword(c.Password));
    item.AddChild(TString(u"DefaultRemotePath"), c.DefaultRemotePath);
    item.AddChild(TString(u"Description"), c.Description);
    item.AddChild(TString(u"Timeout"), TString::FromInt(c.Timeout));
    item.AddChild(TString(u"LocalPathToServer"), c.LocalPathToServer);
    item.AddChild(TString(u"DataConnectionMode"), c.DataConnectionMode);
    for (const auto& b : c.Bookmark) {
        plib::CXmlNode mark = item.AddChild(TString(u"Bookmark"));
        mark.AddChild(TString(u"Name"), b.Name);
        mark.AddChild(TString(u"LocalPath"), b.LocalPath);
        mark.AddChild(TString(u"RemotePath"), b.RemotePath);
    }
}

}  // namespace

TString GetClientServersFile() { return WexaFtpMisc::GetDataFolder(TString()) + TString(u"WexaFtpClientServers.xml"); }

// An absent file, one that does not load and one without a root all give an empty list, with no
// error reported.
void LoadClientServers(std::vector<Ftp::CConnectionInfo>& list) {
    list.clear();
    const TString path = GetClientServersFile();
    if (!plib::FileUtil::FileExists(path)) return;
    plib::CXmlDocument doc;
    if (!doc.LoadFile(path)) return;
    plib::CXmlNode root = doc.GetRoot();
    if (!root.IsValid()) return;
    // Every child element of the root is read as a connection, whatever its name.
    for (const plib::CXmlNode& item : root.SelectNodes(TString(u"./*"))) list.push_back(ReadEntry(item));
}

bool SaveClientServers(const std::vector<Ftp::CConnectionInfo>& list) {
    plib::CXmlDocument doc;
    plib::CXmlNode root = doc.AddChild(TString(u"Servers"));
    for (const auto& c : list) WriteEntry(root, c);
    const std::filesystem::path file(GetClientServersFile().ToNarrow());
    std::error_code ec;
    // The error code is not looked at: if the folder could not be made, the chmod below fails on
    // the missing path and the save returns false.
    std::filesystem::create_directories(file.parent_path(), ec);
    // The folder is closed first, so that the file is never open to others.
    if (::chmod(file.parent_path().c_str(), 0700) != 0) return false;
    if (!doc.Save(TString::FromUtf8(file.string()))) return false;
    // The mode can be set only once the file exists. False here means that the list was written
    // but its mode was not changed.
    return ::chmod(file.c_str(), 0600) == 0;
}

// When nothing matches, record gets the name asked for and its other fields stay as the caller set
// them. Names are compared exactly, including case.
bool FindClientServer(const TString& name, Ftp::CConnectionInfo& record) {
    std::vector<Ftp::CConnectionInfo> list;
    LoadClientServers(list);
    record.Name = name;
    for (const auto& c : list) {
        if (c.Name == name) {
            record = c;
            return true;
        }
    }
    return false;
}

bool SaveClientServer(const Ftp::CConnectionInfo& record, const TString& oldName, bool rememberPassword) {
    std::vector<Ftp::CConnectionInfo> list;
    LoadClientServers(list);
    // The clash check runs only for a new name, since an unchanged one would find its own entry.
    // It comes before any change, so a refusal leaves the file as it was.
    if (record.Name != oldName)
        for (const auto& c : list)
            if (c.Name == record.Name) return false;
    Ftp::CConnectionInfo stored = record;
    // Only the copy loses the password; the caller's record keeps it for use. As the copy replaces
    // the whole entry, a password stored earlier goes too.
    if (!rememberPassword) stored.Password = TString();
    bool replaced = false;
    for (auto& c : list) {
        if (c.Name == oldName) {
            c = stored;
            replaced = true;
            break;
        }
    }
    // No entry under oldName means a new connection, which goes to the end; a replaced one keeps
    // its place.
    if (!replaced) list.push_back(stored);
    return SaveClientServers(list);
}

}  // namespace browser
