// The file browser's readers of dropped and pasted data fed the input as what
// another window or process put there. The first byte picks the format: the
// program's own block (its count, the source id, the find-data records) or a
// desktop URI list (parsed only: the disk is not asked about the paths).
// Each reader's output written back must read as the same.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "admin/dialogs/browser/TransferBlock.h"

using namespace browser;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t* body = data + 1;
    const size_t length = size - 1;
    if (data[0] & 1) {
        std::vector<plib::TString> paths;
        if (!ReadUriList(body, length, paths)) return 0;
        const Bytes again = MakeUriList(paths);
        std::vector<plib::TString> reread;
        if (!ReadUriList(again.data(), again.size(), reread) || reread != paths) abort();
        return 0;
    }
    const CDropFormat format = (data[0] & 2) ? CDropFormat::UploadInfo : CDropFormat::Text;
    const uint8_t* inner = nullptr;
    size_t innerLength = 0;
    if (!ReadTransferGlobal(format, body, length, inner, innerLength)) return 0;
    const Bytes wrapped = MakeTransferGlobal(format, inner, innerLength);
    const uint8_t* again = nullptr;
    size_t againLength = 0;
    if (!ReadTransferGlobal(format, wrapped.data(), wrapped.size(), again, againLength) ||
        againLength != innerLength || !std::equal(inner, inner + innerLength, again))
        abort();
    Ftp::FileList items;
    int32_t sourceId = 0;
    if (!GetFilesFromClipboard(CDropFormat::UploadInfo, inner, innerLength, items, sourceId)) return 0;
    // The records as the block stores them read back unchanged.
    for (const WIN32_FIND_DATAW& item : items) {
        Bytes record;
        WriteFindData(item, record);
        WIN32_FIND_DATAW back;
        if (record.size() != kFindDataRecordSize || !ReadFindData(record.data(), back)) abort();
        Bytes second;
        WriteFindData(back, second);
        if (second != record) abort();
    }
    return 0;
}
