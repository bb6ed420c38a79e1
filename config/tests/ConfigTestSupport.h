/*
 * Gives tests a private instance on disk and ways to move records to and from XML. StoreTest
 * points the configuration code at a fresh temporary folder before each test, collects log lines
 * while it runs, and afterwards checks the XML files left there and deletes the folder. ToXml and
 * FromXml mirror each other, so RoundTrip yields a record rebuilt only from what its Serialize
 * method wrote.
 */
#pragma once
// Temporary instance folders and small XML helpers for the store tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "config/ConfigPlatform.h"
#include "config/XmlArchive.h"
#include "platform/sys/Xml.h"

namespace cfgtest {

// Binary mode keeps line endings as stored. A file that cannot be opened gives an empty string,
// the same as an empty file.
inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline bool XmllintAccepts(const std::string& path) {
    // Only a zero exit status counts as success, so a machine without xmllint also gets false.
    std::string cmd = "xmllint --noout '" + path + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Serialises one record into "<Items><Item>...</Item></Items>" text.
template <class T>
std::string ToXml(T record) {
    plib::CXmlDocument doc;
    plib::CXmlNode root = doc.AddChild(plib::TString("Items"));
    CXmlArchive ar(root, true);
    ar.EnterElement(plib::TString("Item"));
    record.Serialize(ar);
    ar.LeaveElement();
    return doc.GetXml().ToNarrow();
}

// Reads the first child of the root of an XML text into a fresh record.
template <class T>
T FromXml(const std::string& xml) {
    plib::CXmlDocument doc;
    doc.LoadXml(plib::TString::FromUtf8(xml));
    T record;
    CXmlArchive ar(doc.GetRoot(), false);
    // A root without child elements leaves the record at its defaults.
    if (ar.EnterElement(plib::TString("./*"))) {
        record.Serialize(ar);
        ar.LeaveElement();
    }
    return record;
}

template <class T>
T RoundTrip(const T& record) {
    return FromXml<T>(ToXml(record));
}

inline std::string Item(const std::string& body) { return "<Items><Item>" + body + "</Item></Items>"; }

// Every test gets its own instance folder and sees the store's log lines.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the template must be a writable array.
        char tmpl[] = "/tmp/wexacfgXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        // The folder is only named here; Put creates it on demand, so a test can also start
        // without one.
        folder_ = root_ + "/Instance";
        setenv("WEXAFTP_COMMON_APPDATA", root_.c_str(), 1);
        setenv("WEXAFTP_USER_APPDATA", root_.c_str(), 1);
        setenv("WEXAFTP_RUNTIME_DIR", root_.c_str(), 1);
        setenv("WEXAFTP_CONFIG_DIR", root_.c_str(), 1);
        config::SetDataFolder(plib::TString::FromUtf8(folder_));
        // The observer captures this, so TearDown removes it before the fixture goes away. The
        // lock covers log calls made from other threads.
        config::SetLogObserver([this](int level, const plib::TString& text) {
            std::lock_guard<std::mutex> g(logMutex_);
            log_.emplace_back(level, text.ToNarrow());
        });
    }

    void TearDown() override {
        config::SetLogObserver(nullptr);
        if (checkXml_ && std::filesystem::exists(folder_)) {
            for (const auto& e : std::filesystem::directory_iterator(folder_)) {
                // Empty files are skipped because xmllint would reject them: a well-formed
                // document needs a root element.
                if (e.path().extension() != ".xml" || std::filesystem::file_size(e.path()) == 0) continue;
                EXPECT_TRUE(XmllintAccepts(e.path().string())) << e.path();
            }
        }
        std::error_code ec;
        // The error_code form reports a failed removal without throwing out of TearDown.
        std::filesystem::remove_all(root_, ec);
    }

    std::string Path(const std::string& file) const { return folder_ + "/" + file; }
    void Put(const std::string& file, const std::string& text) {
        std::filesystem::create_directories(folder_);
        WriteFile(Path(file), text);
    }
    // Matches the whole line at the exact level; LoggedContaining accepts a part of the line.
    bool Logged(int level, const std::string& text) {
        std::lock_guard<std::mutex> g(logMutex_);
        for (const auto& [l, t] : log_)
            if (l == level && t == text) return true;
        return false;
    }
    bool LoggedContaining(int level, const std::string& part) {
        std::lock_guard<std::mutex> g(logMutex_);
        for (const auto& [l, t] : log_)
            if (l == level && t.find(part) != std::string::npos) return true;
        return false;
    }
    void ClearLog() {
        std::lock_guard<std::mutex> g(logMutex_);
        log_.clear();
    }

    std::string root_, folder_;
    bool checkXml_ = true;  // a test that leaves a corrupt file on purpose clears it
    std::mutex logMutex_;
    std::vector<std::pair<int, std::string>> log_;
};

}  // namespace cfgtest
