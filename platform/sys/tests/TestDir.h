/*
 * Gives tests a scratch folder, helpers that read and write raw bytes, a capture of the process
 * log and the path of built programs. A test usually clears the capture, runs the code and then
 * counts the lines it left.
 */
#pragma once
// A temporary folder per test, removed afterwards.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace systest {

struct TempDir {
    std::string path;
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset. mkdtemp replaces the six X characters in this buffer,
        // so it must be writable.
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/wexa-sys-XXXXXX";
        char* p = mkdtemp(tmpl.data());
        if (!p) throw std::runtime_error("mkdtemp failed");
        path = p;
    }
    ~TempDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

inline void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
}

inline std::string ReadBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    // A file that cannot be opened reads as an empty string.
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

}  // namespace systest

#include <mutex>
#include <vector>

#include "platform/core/Logger.h"

namespace systest {

// Collects every process-logger entry from the moment it is first used.
class LogCapture : public plib::ILogEntryWriter {
public:
    static LogCapture& Get() {
        static std::shared_ptr<LogCapture> instance = [] {
            auto c = std::make_shared<LogCapture>();
            c->SetMinLevel(0);
            plib::CLogger::GetInstance()->AddWriter(c);
            return c;
        }();
        return *instance;
    }
    void WriteEntry(const plib::CLogEntry& e) override {
        // Entries may arrive from several threads, so the list is touched only under the lock.
        std::lock_guard<std::mutex> g(m_lock);
        m_lines.push_back(std::to_string(e.level) + " " + e.text.ToNarrow());
    }
    void Clear() {
        std::lock_guard<std::mutex> g(m_lock);
        m_lines.clear();
    }
    // Returns a copy, so callers can walk the lines without holding the lock.
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_lines;
    }
    // Number of lines at the level that contain the text.
    size_t Count(int level, const std::string& text) {
        size_t n = 0;
        // The level and a space must open the line, so level 1 does not match "10 text".
        for (const auto& l : Lines())
            if (l.rfind(std::to_string(level) + " ", 0) == 0 && l.find(text) != std::string::npos) ++n;
        return n;
    }

private:
    std::mutex m_lock;
    std::vector<std::string> m_lines;
};

}  // namespace systest

#include "platform/sys/FileUtil.h"

namespace systest {

// A program of the build: $WEXA_BIN_DIR, else the folder of this test program.
inline std::string BinPath(const std::string& name) {
    const char* bin = std::getenv("WEXA_BIN_DIR");
    if (bin && *bin) return std::string(bin) + "/" + name;
    // No separator is added here, so this relies on GetDirectory ending its result with one.
    return plib::PathUtils::GetDirectory(plib::PathUtils::GetModuleFileName()).ToNarrow() + name;
}

}  // namespace systest
