// Vocabulary of the SFTP client: status and packet tables, the long-listing
// line, failure texts and the conversions the client library uses.
#include <gtest/gtest.h>

#include <ctime>

#include "sftp_client/SftpTables.h"
#include "sftp_client/SftpcManager.h"
#include "sftp_client/TransferInterface.h"

namespace {

using namespace SFTP;

std::string U8(const ucs2string& s) {
    utf8string u;
    utf8string::FromUcs2(s, u);
    return std::string(u.data(), u.size());
}

TEST(SftpTables, StatusAndPacketNames) {
    struct Case {
        uint32_t code;
        const char* name;
        const char* text;
    };
    // Name and text know different sets of codes. 13 has a name but no text of its own, and 14 has
    // neither. The fallback name prints the code in decimal and the fallback text in hex, so 14
    // appears as "14" and as "0xe".
    const Case cases[] = {
        {0, "SSH_FX_OK", "Operation completed successfully."},
        {1, "SSH_FX_EOF", "End of file reached."},
        {4, "SSH_FX_FAILURE", "Operation failed."},
        {7, "SSH_FX_CONNECTION_LOST", "Connection lost."},
        {12, "SSH_FX_WRITE_PROTECT", "Write protected."},
        {13, "SSH_FX_NO_MEDIA", "Unrecognized SFTP status code 0xd."},
        {14, "14 (unrecognized)", "Unrecognized SFTP status code 0xe."},
        {0xB17F15F, "SSH_FX_TIMEOUT", "Operation timed out."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StatusName(c.code), c.name);
        EXPECT_EQ(StatusText(c.code), c.text);
        EXPECT_EQ(U8((StatusTextW(c.code))), c.text);
    }
    // A packet type is a single byte, so larger values are cut before the lookup: 301 - 256 = 45,
    // which has no name. 21 lies just past the last request and checks the upper edge of that
    // range.
    const std::pair<uint32_t, const char*> types[] = {{1, "SSH_FXP_INIT"},      {20, "SSH_FXP_SYMLINK"},
                                                      {105, "SSH_FXP_ATTRS"},    {201, "SSH_FXP_EXTENDED_REPLY"},
                                                      {0, "0 (unrecognized)"},   {301, "45 (unrecognized)"},
                                                      {21, "21 (unrecognized)"}, {200, "SSH_FXP_EXTENDED"}};
    for (const auto& [t, n] : types) EXPECT_EQ(PacketTypeName(t), n);
}

TEST(SftpTables, LongListingLines) {
    // Starts from today's date so that the year is the current one. A listing line shows the time
    // of day for such a date and the year for an older one.
    time_t now = time(nullptr);
    struct tm lt;
    localtime_r(&now, &lt);
    lt.tm_mon = 2;
    lt.tm_mday = 5;
    lt.tm_hour = 9;
    lt.tm_min = 7;
    lt.tm_sec = 0;
    // Leaves it to mktime to find out whether daylight saving time applies on that day. Today's
    // value could shift the hour by one.
    lt.tm_isdst = -1;
    const time_t march5 = mktime(&lt);

    Attrs file(SSH_FILEXFER_TYPE_REGULAR);
    file.hasPermissions = true;
    // In octal this is 100644, a regular file with rw-r--r--.
    file.permissions = 0x81A4;
    file.hasOwnerGroup = true;
    file.owner = "admin";
    file.group = "staff";
    file.hasSize = true;
    file.size = 1234;
    file.hasModifyTime = true;
    file.modifyTime = march5;

    Attrs bits(SSH_FILEXFER_TYPE_DIRECTORY);
    bits.hasPermissions = true;
    // In octal 47777, where all three special bits sit on top of full permissions. They show as
    // lower-case s, s and t because the execute bits beneath them are set.
    bits.permissions = 0x4FFF;
    Attrs capital(SSH_FILEXFER_TYPE_SYMLINK);
    capital.hasPermissions = true;
    // In octal 47000, the special bits without any execute bit, so they show as capitals. The
    // mode's own type bits say directory, yet the line begins with l, since the type field
    // decides.
    capital.permissions = 0x4E00;
    Attrs old(SSH_FILEXFER_TYPE_REGULAR);
    // Numeric ids without names, so the numbers themselves fill the owner and group columns.
    old.hasUidGid = true;
    old.uid = 1000;
    old.gid = 100;
    old.hasSize = true;
    old.size = 123456789012ull;
    old.hasModifyTime = true;
    // The base is the start of 2000 in UTC. January takes 31 of the 40 days and the other 9 lead
    // to February 10.
    old.modifyTime = 946684800 + 86400 * 40;  // February 2000

    struct Case {
        Attrs attrs;
        const char* name;
        std::string line;
    };
    // Missing values keep their columns: the ten blanks are a size field of 8 and its two
    // separators, the twelve stand for the date. A size of 12 digits does not fit into 8, so it
    // widens the line and is not cut.
    const Case cases[] = {
        {file, "a.txt", "-rw-r--r--   1    admin    staff     1234 Mar  5 09:07 a.txt"},
        {bits, "d", "drwsrwsrwt   1 no-user  no-group          " + std::string(12, ' ') + " d"},
        {capital, "l", "l--S--S--T   1 no-user  no-group          " + std::string(12, ' ') + " l"},
        {Attrs(), "n", "----------   1 no-user  no-group          " + std::string(12, ' ') + " n"},
        {old, "o", "----------   1     1000      100 123456789012 Feb 10  2000 o"},
    };
    for (const Case& c : cases) EXPECT_EQ(LongListingLine(c.name, c.attrs), c.line);
}

TEST(SftpTables, FailureTextsAndClientConversions) {
    // Failure records need a manager only by reference.
    alignas(SftpcManager3*) char fakeManager[sizeof(void*)] = {};
    // No manager object stands behind this reference. It may be passed on and stored, but nothing
    // may be called through it.
    SftpcManager3& m = *reinterpret_cast<SftpcManager3*>(fakeManager);
    TransferParam p(kTransferUpload, u"/l", u"/r");
    TransferInterface::BasicInfo b(p, m);
    // The status supplies the first sentence and the server's message is added after a blank.
    // Without a message, as in the next case, no blank is left at the end.
    auto withText = TransferInterface::FailureInfo::FromStatus(b, 301, SftpStatus(4, u"disk full"));
    EXPECT_EQ(U8((withText.text)), "Operation failed. disk full");
    EXPECT_TRUE(withText.fatal);
    EXPECT_TRUE(withText.hasSftpStatus);
    auto bare = TransferInterface::FailureInfo::FromStatus(b, 401, SftpStatus(4));
    EXPECT_EQ(U8((bare.text)), "Operation failed.");
    EXPECT_FALSE(bare.fatal);
    // The wording for a system error depends on the platform, so only its presence is checked. The
    // same error 5 is fatal with 101 and not with 200, so the first number decides that.
    auto sys = TransferInterface::FailureInfo::FromNumber(b, 101, 5);
    EXPECT_TRUE(sys.hasSystemError);
    EXPECT_TRUE(sys.fatal);
    EXPECT_FALSE(sys.text.empty());
    EXPECT_FALSE(TransferInterface::FailureInfo::FromNumber(b, 200, 5).fatal);
    // Neither option is set in this test, so both are on by default in a new upload.
    EXPECT_TRUE(p.resume && p.overwrite);

    // Several statuses share one code: 3 and 12 both give 3, while 6, 7 and the client's own
    // timeout all give 7. A status without a mapping, such as 99, gives -1.
    const std::pair<uint32_t, int32_t> codes[] = {{0, 0}, {1, 4},  {2, 2},  {10, 1},         {3, 3},
                                                  {12, 3}, {7, 7}, {6, 7},  {0xB17F15F, 7}, {99, -1}};
    for (const auto& [status, code] : codes) {
        Ftp::ErrorCode e = StatusToErrorCode(status);
        EXPECT_EQ(e.Code, code) << status;
        // Only the code is translated. The caller has to supply a text of its own.
        EXPECT_TRUE(e.Message.IsEmpty());
    }

    NameEntry link;
    link.fileName = u"ln";
    link.attrs.type = SSH_FILEXFER_TYPE_SYMLINK;
    WIN32_FIND_DATAW fd = NameEntryToFindData(link);
    // 1025 is 1024 + 1, the Windows attributes for a reparse point and for read-only.
    EXPECT_EQ(fd.dwFileAttributes, 1025u);
    // No modification time was flagged, so the file time stays zero and does not turn into the
    // start of 1970.
    EXPECT_EQ(fd.ftLastWriteTime.dwLowDateTime, 0u);
    EXPECT_EQ(std::u16string(fd.cFileName), u"ln");
    NameEntry big;
    big.attrs.type = SSH_FILEXFER_TYPE_DIRECTORY;
    big.attrs.hasSize = true;
    // Just above 32 bits, to show the split: the high half becomes 1 and the low half 5.
    big.attrs.size = 0x100000005ull;
    big.attrs.hasModifyTime = true;
    big.attrs.modifyTime = 86400;
    fd = NameEntryToFindData(big);
    EXPECT_EQ(fd.dwFileAttributes, 16u);
    EXPECT_EQ(fd.nFileSizeHigh, 1u);
    EXPECT_EQ(fd.nFileSizeLow, 5u);
    // A file time counts steps of 100 ns from 1601, so even one day into 1970 gives a value that
    // needs the high half.
    EXPECT_NE(fd.ftLastWriteTime.dwHighDateTime, 0u);

    // The server's message is added with its language tag. A status without a message, as below,
    // ends after the standard text.
    EXPECT_EQ(U8((SftpcManager2::FormatSftpStatus(SftpStatus(2, u"gone", ascstring("en"))))),
              "No such file. Extended information (lang: en): gone");
    EXPECT_EQ(U8((SftpcManager2::FormatSftpStatus(SftpStatus(2)))), "No such file.");
}

}  // namespace
