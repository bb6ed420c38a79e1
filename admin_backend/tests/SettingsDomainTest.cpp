// The runtime form of the server settings: its document and reading a body over a record.
#include <gtest/gtest.h>

#include "admin_backend/CertificateDomain.h"
#include "admin_backend/SettingsDomain.h"
#include "platform/sys/Xml.h"

using plib::TString;

// Checks that runtime settings survive being written to XML and read back, that a settings body
// changes only the fields it names, and that certificate names which could lead out of their
// folder are refused. Each test works on values in memory and needs no running instance.
TEST(SettingsDomainRuntimeSettings, DocumentRoundTripsAddresses) {
    CRuntimeServerSettings settings;
    settings.Description = u"desc";
    // One address without a port and one with, since the two are written differently.
    settings.LocalAddresses = {plib::CInetAddress(u"192.0.2.7", 0), plib::CInetAddress(u"::1", 2121)};
    std::vector<CRuntimeServerSettings> list{settings};
    TString text = CRuntimeServerSettings::BuildDocument(list, u"Settings");
    std::string narrow = text.ToNarrow();
    // Port 0 is expected to leave no port element at all; reading the address back must then give
    // 0 again.
    EXPECT_NE(narrow.find("<LocalAddress><Ip>192.0.2.7</Ip></LocalAddress>"), std::string::npos) << narrow;

    plib::CXmlDocument document;
    ASSERT_TRUE(document.LoadXml(text));
    EXPECT_EQ(document.GetRoot().GetName(), TString(u"Settings"));
    auto resources = document.GetRoot().GetChildren();
    ASSERT_EQ(resources.size(), 1u);
    CRuntimeServerSettings back;
    CXmlArchive archive(resources[0], false);
    back.Serialize(archive);
    ASSERT_EQ(back.LocalAddresses.size(), 2u);
    EXPECT_EQ(back.LocalAddresses[0].GetPort(), 0);
    EXPECT_EQ(back.LocalAddresses[1].GetHost(), TString(u"::1"));
    EXPECT_EQ(back.LocalAddresses[1].GetPort(), 2121);
    EXPECT_EQ(back.Description, TString(u"desc"));
}

TEST(SettingsDomainRuntimeSettings, BodyKeepsMissingFieldsAndRefusesBrokenXml) {
    CPersistedWexaFtpSettings settings;
    // Description is absent from the body below and must survive, while BaseDir is present and
    // must be replaced.
    settings.Description = u"kept";
    settings.BaseDir = u"/srv/";
    ASSERT_TRUE(ReadSettingsFromXml(u"<Settings><BaseDir>/data</BaseDir></Settings>", settings));
    EXPECT_EQ(settings.Description, TString(u"kept"));
    EXPECT_EQ(settings.BaseDir, TString(u"/data"));
    CPersistedWexaFtpSettings untouched = settings;
    // The broken body opens BaseDir, so comparing the whole record shows that a failed read does
    // not leave even that field half changed.
    EXPECT_FALSE(ReadSettingsFromXml(u"<Settings><BaseDir>", settings));
    EXPECT_TRUE(settings == untouched);
}

TEST(SettingsDomainCertificateNames, OnlyPlainFileNamesPass) {
    for (const char16_t* bad : {u"", u".", u"..", u"a/b", u"a\\b", u"c:x", u"../x"}) {
        try {
            CSecurityCertificateResourceDomain::ValidateCertificateName(bad);
            // Reached only when nothing was thrown; it records the failure and lets the loop go on
            // to the remaining names.
            ADD_FAILURE() << TString(bad).ToNarrow();
        } catch (const IResourceDomain::CProcessingException& e) {
            EXPECT_EQ(e.GetCode(), 2);
            EXPECT_EQ(e.GetMessage(), TString(u"Invalid certificate name ") + bad);
        }
    }
    // "..pem" shows that dots are refused only when they are the whole name, and "a b.key" that
    // spaces are allowed.
    for (const char16_t* good : {u"server.pem", u"..pem", u"a b.key"})
        EXPECT_NO_THROW(CSecurityCertificateResourceDomain::ValidateCertificateName(good));
}
