/*
 * Builds the shared client behaviour on top of the pure virtual ListFiles and CreateDirectory:
 * finding one entry and creating a chain of folders both come down to those two calls, so a
 * protocol client gets them without code of its own. The handler and the logger are shared state,
 * each reached under its own lock. The handler is held weakly and locked for each report. The CRC
 * and text helpers stand apart and use no client state.
 */
#include "client/Client.h"

#include <zlib.h>

#include <cstdio>

#include "platform/sys/FileUtil.h"

namespace Ftp {

IClient::IClient() = default;

IClient::~IClient()
{
    // The thread stops before the handler and logger are cleared, since a running operation may
    // still report through them.
    Stop(60000);
    {
        plib::CWriteLocalLock<boost::weak_ptr<IClientHandler>> lock(m_Handler);
        lock->reset();
    }
    plib::CWriteLocalLock<std::shared_ptr<plib::CLogger>> lock(m_Logger);
    lock->reset();
}

ErrorCode IClient::SendCustomCommand(const plib::TString&) { return ErrorCode(u"Not implemented", ErrorCode::Error); }

ErrorCode IClient::GetCurrentDirectory(plib::TString& folder)
{
    folder = u"/";
    return ErrorCode(ErrorCode::Complete);
}

plib::TString GetParentFolder(const plib::TString& path) { return plib::PathUtils::GetDirectory(path); }

// Lists the parent folder and searches it: "/pub/dir/" splits into "/pub/" and "dir/", which is
// trimmed to "dir". Case is ignored and the first match wins. On failure record stays zeroed.
ErrorCode IClient::GetFileInfo(const plib::TString& path, WIN32_FIND_DATAW& record, FileList& scratch)
{
    record = WIN32_FIND_DATAW();
    plib::TString folder = GetParentFolder(path);
    plib::TString name = path.Mid(folder.GetLength()).TrimRight(u"/");
    ErrorCode result = ListFiles(folder, scratch);
    if (result.Code != ErrorCode::Complete) return result;
    for (const auto& entry : scratch) {
        if (plib::TString(entry.cFileName).EqualsNoCase(name)) {
            record = entry;
            return result;
        }
    }
    return ErrorCode(ErrorCode::FileNotFound);
}

// Works upwards until it meets an existing folder, then creates downwards. For "/a/b/c" the
// recursion asks for "/a/b/" and "/a/", and stops before "/".
ErrorCode IClient::MakeDirectories(const plib::TString& folder)
{
    if (folder.GetLength() <= 1) return ErrorCode(ErrorCode::Complete);
    WIN32_FIND_DATAW record;
    FileList scratch;
    if (GetFileInfo(folder, record, scratch).IsSuccess()) return ErrorCode(ErrorCode::Complete);
    plib::TString parent = GetParentFolder(folder);
    if (!parent.IsEmpty() && parent != plib::TString(u"/")) {
        ErrorCode above = MakeDirectories(parent);
        if (above.Code != ErrorCode::Complete) return above;
    }
    ErrorCode made = CreateDirectory(folder);
    // Someone else may have created the folder since the first lookup, so a failed creation still
    // succeeds if the folder is now there.
    if (!made.IsSuccess()) return GetFileInfo(folder, record, scratch);
    return made;
}

boost::weak_ptr<IClientHandler> IClient::GetHandler() { return m_Handler.CopyValue(); }

void IClient::SetHandler(const boost::weak_ptr<IClientHandler>& handler)
{
    plib::CWriteLocalLock<boost::weak_ptr<IClientHandler>> lock(m_Handler);
    *lock = handler;
}

std::shared_ptr<plib::CLogger> IClient::GetLogger()
{
    plib::CWriteLocalLock<std::shared_ptr<plib::CLogger>> lock(m_Logger);
    // Created on first use, so callers can log without a null check.
    if (!*lock) *lock = std::make_shared<plib::CLogger>(plib::TString());
    return *lock;
}

void IClient::ReportSkippedNames(size_t skipped, const plib::TString& folder, const FileList& records)
{
    if (skipped == 0) return;
    const plib::TString note = plib::TString(u"Skipped ") + plib::TString::FromInt(static_cast<int64_t>(skipped)) +
                               u" entries whose names are not plain names in ";
    GetLogger()->Log(plib::kLogWarning, note + plib::LogEscape(folder));
    if (auto handler = LockHandler()) handler->OnListFiles(ErrorCode(note + folder, ErrorCode::InProgress), folder, records);
}

void IClient::LogResult(const ErrorCode& result)
{
    auto logger = GetLogger();
    plib::TString text = result.GetText(true);
    logger->Log(plib::kLogDebug, plib::TString(u"Returning Ftp::ErrorCode=") + text);
    if (!result.IsSuccess() && !text.IsEmpty()) logger->Log(plib::kLogError, text);
}

// A file shorter than length ends the loop early and gives the CRC of the bytes it has. A length
// of 40000 is read as 16384, 16384 and 7232 bytes.
uint32_t ComputeFileCrc32(const plib::TString& path, uint64_t length)
{
    FILE* f = std::fopen(path.ToNarrow().c_str(), "rb");
    if (!f) return 0;
    uLong crc = crc32(0L, Z_NULL, 0);
    std::vector<unsigned char> block(16384);
    uint64_t left = length;
    while (left > 0) {
        size_t want = left < block.size() ? static_cast<size_t>(left) : block.size();
        size_t got = std::fread(block.data(), 1, want, f);
        if (got == 0) break;
        crc = crc32(crc, block.data(), static_cast<uInt>(got));
        left -= got;
    }
    std::fclose(f);
    return static_cast<uint32_t>(crc);
}

}  // namespace Ftp

void ReadAnsiText(const std::vector<uint8_t>& buffer, size_t& position, plib::TString& out)
{
    if (position >= buffer.size()) {
        out = plib::TString();
        return;
    }
    // For the bytes 'a', 'b', 0, 'c' the first call gives "ab" and moves position to 3; the second
    // gives "c" and moves it to 4, the end.
    size_t end = position;
    while (end < buffer.size() && buffer[end] != 0) ++end;
    std::string bytes(reinterpret_cast<const char*>(buffer.data()) + position, end - position);
    out = plib::TString(bytes);
    position = end < buffer.size() ? end + 1 : end;
}
