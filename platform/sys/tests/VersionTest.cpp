/*
 * Checks version numbers read from program files and from text, text resources registered at run
 * time, and the system version queries. Failures are expected to yield an empty or default value,
 * and several of them must also leave exactly one level 5 log line, which is why the capture is
 * cleared just before those calls.
 */
#include <gtest/gtest.h>

#include "platform/sys/Version.h"
#include "platform/sys/tests/TestDir.h"

using namespace plib;

namespace {

TEST(SysVersion, LoadReadsTheBuildMarker) {
    std::string probe = systest::BinPath("wexa_sys_probe");
    CVersionInfo v = CVersionInfo::Load(TString(probe));
    EXPECT_EQ(v, CVersionInfo::GetBuildVersion());
    // Without this, two default versions would also pass the comparison above.
    EXPECT_NE(v, CVersionInfo());

    systest::TempDir dir;
    EXPECT_EQ(CVersionInfo::Load(TString(dir / "missing")), CVersionInfo());
    systest::WriteBytes(dir / "plain", "no version in here");
    systest::LogCapture::Get().Clear();
    EXPECT_EQ(CVersionInfo::Load(TString(dir / "plain")), CVersionInfo());
    EXPECT_EQ(systest::LogCapture::Get().Count(5, "plib::CVersionInfo::Load size != 0"), 1u);
}

TEST(SysVersion, FromString) {
    // Fewer than four parts give the default version and a complaint. A fifth part is ignored, and
    // a part that is no number becomes 0, so "1.x.3.4" reads as 1.0.3.4.
    struct Case {
        const char* text;
        CVersionInfo v;
        bool complaint;
    } cases[] = {
        {"1.2.3", {}, true},
        {"1.2.3.4.5", {1, 2, 3, 4}, false},
        {"1.x.3.4", {1, 0, 3, 4}, false},
        {"10.20.30.40", {10, 20, 30, 40}, false},
    };
    for (const auto& c : cases) {
        systest::LogCapture::Get().Clear();
        EXPECT_EQ(CVersionInfo::FromString(TString(c.text)), c.v) << c.text;
        EXPECT_EQ(systest::LogCapture::Get().Count(5, "plib::CVersionInfo::FromString Parsed.size() >=4"),
                  c.complaint ? 1u : 0u)
            << c.text;
    }
    EXPECT_EQ(CVersionInfo(1, 2, 3, 4).ToString(), TString("1.2.3.4"));
}

TEST(SysVersion, Resources) {
    // FF FE marks little-endian UTF-16. The next resource has no mark and is read as UTF-8, where
    // C3 A9 is one letter.
    RegisterResource(7, TString("TEXT"), {0xFF, 0xFE, 'h', 0, 'i', 0});
    RegisterResource(8, TString("TEXT"), {'c', 'a', 'f', 0xC3, 0xA9});
    RegisterStringResource(9, TString("Hello"));
    EXPECT_EQ(LoadResourceString(7, TString("TEXT")), TString("hi"));
    EXPECT_EQ(LoadResourceString(8, TString("TEXT")), TString(u"caf\u00e9"));
    EXPECT_TRUE(LoadResourceString(99, TString("TEXT")).IsEmpty());
    EXPECT_EQ(LoadResourceString(9), TString("Hello"));
    systest::LogCapture::Get().Clear();
    EXPECT_TRUE(LoadResourceString(10).IsEmpty());
    EXPECT_EQ(systest::LogCapture::Get().Count(5, "plib::TString::Load ::LoadString("), 1u);
}

TEST(SysVersion, SystemQueriesDescribeLinux) {
    using T = WindowsVersionInfo::Triple;
    uint32_t id = 0, major = 0, minor = 0;
    WindowsVersionInfo::GetOsVersion(id, major, minor);
    EXPECT_EQ(id, 2u);
    EXPECT_GE(major, 2u);
    EXPECT_TRUE(WindowsVersionInfo::IsNt5OrLater());
    EXPECT_EQ(WindowsVersionInfo::GetServicePackMajor(), -1);
    // Triples compare number by number, so 10 is above 2, and an omitted third part equals 0.
    EXPECT_TRUE(T(6, 0) > T(5, 2, 9));
    EXPECT_TRUE(T(5, 1, 2) < T(5, 1, 10));
    EXPECT_TRUE(T(5, 1) >= T(5, 1, 0));
    EXPECT_FALSE(T(5, 1) != T(5, 1, 0));
}

}  // namespace
