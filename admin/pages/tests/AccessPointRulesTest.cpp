// The access point page's rules that need no window.
#include <gtest/gtest.h>

#include "admin/pages/AccessPointPage.h"

using plib::TString;
using Page = CGeneralAccessPointPropertiesPage;
namespace ap = accesspoint;

namespace {
// Turns each text into a std::string, keeping order and duplicates, so a whole list can be matched
// against plain literals in one EXPECT_EQ.
std::vector<std::string> Narrow(const std::vector<TString>& texts) {
    std::vector<std::string> out;
    for (const auto& t : texts) out.push_back(t.ToNarrow());
    return out;
}
}  // namespace

TEST(AccessPointRules, TypesKindsAndSections) {
    // The vectors are compared element by element, so a changed order fails as surely as a changed
    // name.
    EXPECT_EQ(Narrow(ap::TypeNames()), (std::vector<std::string>{"Plain FTP", "Secure FTP", "Implicit FTPS",
                                                                 "Explicit FTPS", "HTTP", "HTTPS", "Administrative"}));
    // One row per server type. In these rows a certificate section goes with any kind other than
    // "NONE", while View goes with "SSL_" alone: "Secure FTP" has a certificate of kind "SSH_" but
    // no View. Data ports belong to plain FTP and the two FTPS types, not to "Secure FTP".
    struct Case {
        const char* type;
        const char* kind;
        bool certificate, view, dataPorts, http;
    } cases[] = {
        {"Plain FTP", "NONE", false, false, true, false},     {"Secure FTP", "SSH_", true, false, false, false},
        {"Implicit FTPS", "SSL_", true, true, true, false},   {"Explicit FTPS", "SSL_", true, true, true, false},
        {"HTTP", "NONE", false, false, false, true},          {"HTTPS", "SSL_", true, true, false, true},
        {"Administrative", "SSL_", true, true, false, false},
    };
    for (const Case& c : cases) {
        // Adds the type to any failure in this pass, since the expectations below read the same
        // for every row.
        SCOPED_TRACE(c.type);
        EXPECT_EQ(CPersistedAccessPoint::GetCertificateKind(TString(c.type)).ToNarrow(), c.kind);
        const ap::CSections s = ap::SectionsOf(TString(c.type));
        EXPECT_EQ(s.Certificate, c.certificate);
        EXPECT_EQ(s.View, c.view);
        EXPECT_EQ(s.DataPorts, c.dataPorts);
        EXPECT_EQ(s.Http, c.http);
    }
}

TEST(AccessPointRules, CertificateBoxListsTheTypesKind) {
    // Files of any name: a prefix tells the kind, else what the file holds.
    const TString ssl = CPersistedAccessPoint::GetSslCertificateKind(), ssh = CPersistedAccessPoint::GetSshCertificateKind();
    // With no prefix in the name, the second argument decides: true gives the SSL kind, false the
    // SSH kind.
    EXPECT_EQ(ap::CertificateFileKind(TString(u"demo.pem"), true), ssl);
    EXPECT_EQ(ap::CertificateFileKind(TString(u"demo_sftp_host_key.pem"), false), ssh);
    // The flag here contradicts the prefix on purpose, as it does for SSL_a below, to prove that
    // the prefix wins.
    EXPECT_EQ(ap::CertificateFileKind(TString(u"SSH_host"), true), ssh);
    EXPECT_EQ(ap::CertificateFileKind(TString(u"SSL_a"), false), ssl);
    // False means the name alone settles the kind; demo.pem has no such prefix, so its content has
    // to be looked at.
    EXPECT_FALSE(ap::KindNeedsContent(TString(u"SSL_a")));
    EXPECT_TRUE(ap::KindNeedsContent(TString(u"demo.pem")));

    // Two SSH files, three SSL files and one of kind "NONE", which matches neither kind and so
    // appears in a list only when it is the stored name.
    const std::vector<ap::CCertificateFile> files{{TString(u"SSH_host"), ssh}, {TString(u"SSL_a"), ssl},
                                                  {TString(u"SSL_b"), ssl},    {TString(u"demo.pem"), ssl},
                                                  {TString(u"host_key.pem"), ssh}, {TString(u"odd"), TString(u"NONE")}};
    // "Secure FTP" has the kind "SSH_", so two of the six files remain, in their given order.
    // Selected is an index into Items, not into files.
    ap::CCertificateChoices c = ap::CertificateChoices(files, TString(u"Secure FTP"), TString(u"SSH_host"), false);
    EXPECT_EQ(Narrow(c.Items), (std::vector<std::string>{"SSH_host", "host_key.pem"}));
    EXPECT_EQ(c.Selected, 0);
    c = ap::CertificateChoices(files, TString(u"HTTPS"), TString(u"demo.pem"), false);
    EXPECT_EQ(Narrow(c.Items), (std::vector<std::string>{"SSL_a", "SSL_b", "demo.pem"}));
    EXPECT_EQ(c.Selected, 2);
    // A stored name is shown even when the folder no longer holds it.
    c = ap::CertificateChoices(files, TString(u"HTTPS"), TString(u"gone"), false);
    EXPECT_EQ(Narrow(c.Items), (std::vector<std::string>{"SSL_a", "SSL_b", "demo.pem", "gone"}));
    EXPECT_EQ(c.Selected, 3);
    // So is a stored file of another kind: the page opens as stored.
    c = ap::CertificateChoices(files, TString(u"Secure FTP"), TString(u"odd"), false);
    EXPECT_EQ(Narrow(c.Items), (std::vector<std::string>{"SSH_host", "host_key.pem", "odd"}));
    EXPECT_EQ(c.Selected, 2);
    // The last argument marks a new record: with no stored name, the selection falls on row 0,
    // which is SSL_a for HTTPS.
    c = ap::CertificateChoices(files, TString(u"HTTPS"), TString(), true);  // a new record takes the first
    EXPECT_EQ(c.Selected, 0);
    // Administrative may go without a certificate, so a "None" row leads the list and an empty
    // stored name selects it. The files then start at index 1.
    c = ap::CertificateChoices(files, TString(u"Administrative"), TString(), false);
    EXPECT_EQ(Narrow(c.Items),
              (std::vector<std::string>{"None (no remote administration)", "SSL_a", "SSL_b", "demo.pem"}));
    EXPECT_EQ(c.Selected, 0);
}

TEST(AccessPointRules, StatusButtonsAndIcons) {
    using B = std::array<bool, 3>;
    // The expected array sits in its own parentheses because the preprocessor would otherwise
    // split the macro's arguments at the commas inside the braces.
    EXPECT_EQ(ap::VisibleStatusButtons(TString(u"Running")), (B{false, true, true}));
    EXPECT_EQ(ap::VisibleStatusButtons(TString(u"Paused")), (B{true, false, true}));
    EXPECT_EQ(ap::VisibleStatusButtons(TString(u"Stopped")), (B{true, false, false}));
    EXPECT_EQ(ap::VisibleStatusButtons(TString(u"Error")), (B{true, true, true}));
    EXPECT_EQ(Narrow(ap::IconTexts()), (std::vector<std::string>{"None", "Small", "Default only", "All"}));
    // The value equals the text's position in IconTexts: "Small" is 1, "Default only" is 2.
    // Unknown text gives 3, the position of "All".
    EXPECT_EQ(ap::IconValueOf(TString(u"Small")), 1);
    EXPECT_EQ(ap::IconValueOf(TString(u"Default only")), 2);
    EXPECT_EQ(ap::IconValueOf(TString(u"anything")), 3);
}

// Each check, in order, at its control; the end port corrected in place.
TEST(AccessPointRules, ValidateChecksInOrderAndCorrectsTheEndPort) {
    // A control of 0 with an empty message means the record passed. endAfter is the end port
    // expected in the record afterwards, equal to end wherever nothing is corrected. The rows
    // probe the edges: start 1023 fails and 1024 passes, a gap of 512 (1024 to 1536) passes and
    // 511 (2000 to 2511) fails, and ports 0 and 65536 fall just outside the range.
    struct Case {
        const char* type;
        int port, start, end;
        const char* certificate;
        int control;
        const char* message;
        int endAfter;
    } cases[] = {
        {"", 21, 2000, 3000, "", Page::kType, "Please specify the server type.", 3000},
        {"Plain FTP", 21, 1023, 3000, "", Page::kDataPortStart,
         "Please specify a starting port number greater than 1024.", 3000},
        {"Plain FTP", 21, 1024, 1536, "", 0, "", 1536},
        {"Plain FTP", 21, 2000, 2511, "", Page::kDataPortEnd, "End port should be at least 512 greater than start port.",
         2512},
        {"Plain FTP", 21, 65300, 65400, "", Page::kDataPortEnd, "Port number should be lesser than 65535", 65535},
        {"Plain FTP", 21, 2000, 70000, "", Page::kDataPortEnd, "Port number should be lesser than 65535", 70000},
        {"Plain FTP", 0, 2000, 3000, "", Page::kPort, "Please specify a port number in range 1..65535", 3000},
        {"Plain FTP", 65536, 2000, 3000, "", Page::kPort, "Please specify a port number in range 1..65535", 3000},
        {"Explicit FTPS", 990, 2000, 3000, "", Page::kCertificate, "Please specify the server certificate.", 3000},
        {"Secure FTP", 22, 2000, 3000, "", Page::kCertificate, "Please specify the server certificate.", 3000},
        {"Explicit FTPS", 990, 2000, 3000, "SSL_a", 0, "", 3000},
        {"Administrative", 990, 2000, 3000, "", 0, "", 3000},
        {"HTTP", 80, 2000, 3000, "", 0, "", 3000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.start) + "-" + std::to_string(c.end));
        // A fresh record for each row, because Validate can write to it and a corrected end port
        // must not reach the next case.
        CRunningAccessPoint record;
        record.Type = TString(c.type);
        record.Port = c.port;
        record.DataPortStart = c.start;
        record.DataPortEnd = c.end;
        record.CertificateFileName = TString(c.certificate);
        const ap::CCheck check = ap::Validate(record);
        EXPECT_EQ(check.ControlId, c.control);
        EXPECT_EQ(check.Message.ToNarrow(), c.message);
        // Checks the side effect on the record itself. For 2000-2511 the end becomes 2000 + 512 =
        // 2512. For 65300-65400 that sum would be 65812, so the end becomes 65535 and the message
        // is the one about the upper limit. An end entered as 70000 is reported but left as it
        // was.
        EXPECT_EQ(record.DataPortEnd, c.endAfter);
    }
    // Pins the default a newly constructed access point starts with, apart from the table above.
    EXPECT_EQ(CPersistedAccessPoint().TcpSendBufferSize, 32768);
}
