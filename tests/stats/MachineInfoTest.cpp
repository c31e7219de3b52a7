// The machine as the statistics describe it.
#include "stats/MachineInfo.h"
#include "stats/CrashReport.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

TEST(MachineInfoTest, IdMixesTheFileSystemIdentityIntoTheAdapterAddress) {
    const unsigned char mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0xff};
    // s0..s3 = 78 56 34 12: m0+s2, m1, m2+s3, m3+s0, m4, m5+s2 (modulo 256), s0, s1.
    EXPECT_EQ(MachineInfo::MachineIdOf(0x12345678, mac), "341134AB44337856");
    const unsigned char none[6] = {};
    // With a zero address each byte is just the serial byte: b2, 00, a1, d4, 00, b2, then d4, c3.
    EXPECT_EQ(MachineInfo::MachineIdOf(0xa1b2c3d4, none), "B200A1D400B2D4C3");
    EXPECT_TRUE(std::regex_match(MachineInfo::MachineId(), std::regex("[0-9A-F]{16}")));
    // Two calls give the same id, so it is stable within one run.
    EXPECT_EQ(MachineInfo::MachineId(), MachineInfo::MachineId());
}

TEST(MachineInfoTest, OsCodeNamesLinuxWordSizeAndLanguage) {
    const struct {
        const char* machine;
        const char* locale;
        const char* code;
    } cases[] = {
        {"x86_64", "zh_CN.UTF-8", "901640"},  {"x86_64", "zh_TW.Big5", "901640"},
        {"aarch64", "en_US.UTF-8", "901641"}, {"i686", "C", "901321"},
        {"x86_64", "POSIX", "901641"},        {"x86_64", "C.UTF-8", "901641"},
        {"armv7l", "de_DE", "901321"},        {"x86_64", "ja_JP.UTF-8", "901642"},
        {"x86_64", "ru_RU", "901642"},
    };
    // In these cases the middle digits follow the machine (64 for x86_64 and aarch64, 32 for i686
    // and armv7l) and the last digit the locale (0 for zh_CN and zh_TW, 1 for en_US, de_DE, C,
    // C.UTF-8 and POSIX, 2 for ja_JP and ru_RU).
    for (const auto& c : cases)
        EXPECT_EQ(MachineInfo::OsCodeOf(c.machine, c.locale), c.code) << c.machine << " " << c.locale;
    // Never one of the other systems' codes (5xx, 6xx, 999).
    EXPECT_EQ(MachineInfo::OsCode().substr(0, 3), MachineInfo::kLinuxOsPrefix);
}

TEST(MachineInfoTest, AdapterListsPairAddressesInOneOrder) {
    std::string mac, ip;
    MachineInfo::AdapterLists(mac, ip);
    if (mac.empty())
        GTEST_SKIP() << "no network adapter besides loopback";
    EXPECT_TRUE(
        std::regex_match(mac, std::regex("([0-9a-f]{2}-){5}[0-9a-f]{2}(;([0-9a-f]{2}-){5}[0-9a-f]{2})*")))
        << mac;
    // Equal counts of ';' mean each MAC address has its IP entry at the same position.
    EXPECT_EQ(std::count(mac.begin(), mac.end(), ';'), std::count(ip.begin(), ip.end(), ';')) << ip;
}

TEST(MachineInfoTest, HardwareDescriptionsAreReadOnceAndKept) {
    Json::Value first(Json::objectValue), second(Json::objectValue);
    MachineInfo::AddProcessorInfo(first);
    MachineInfo::AddMemoryInfo(first);
    MachineInfo::AddVideoCardInfo(first);
    MachineInfo::AddProcessorInfo(second);
    MachineInfo::AddMemoryInfo(second);
    MachineInfo::AddVideoCardInfo(second);
    // A second round adds exactly what the first did, since the hardware is read once and kept.
    EXPECT_EQ(first, second);
    ASSERT_TRUE(first["CPU"].isArray());
    ASSERT_GE(first["CPU"].size(), 1u);
    EXPECT_FALSE(first["CPU"][0]["CPU_Name"].asString().empty());
    EXPECT_EQ(first["CPU"][0]["CPU_Type"].asString(), "Central Processor");
    EXPECT_GT(first["Memory_Total_Capacity"].asInt64(), 0);
    EXPECT_TRUE(first["Memory"].isArray());
    EXPECT_TRUE(first["Video_Card"].isArray());
}

TEST(MachineInfoTest, CrashReportNameFollowsTheDatePattern) {
    // Each field is zero-padded to two digits except the seventh, which takes three when needed,
    // as 999 shows.
    EXPECT_EQ(CrashReport::FileName(2026, 3, 4, 5, 6, 7, 8, 9), "2026-03-04-05-06-07-08-09.dmp");
    EXPECT_EQ(CrashReport::FileName(2026, 12, 31, 23, 59, 59, 999, 99), "2026-12-31-23-59-59-999-99.dmp");
}

} // namespace
