// A program that crashes on purpose leaves its report and ends at once.
#include "support/ProgramRun.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <regex>

using testsupport::ReadFile;
using testsupport::RunningProgram;
using testsupport::TempDir;

namespace {

TEST(CrashReportTest, FatalSignalsLeaveAReportWithABacktraceAndEndTheProcess) {
    const struct {
        const char* how;
        int signal;
    } cases[] = {{"segv", SIGSEGV}, {"abort", SIGABRT}, {"thread", SIGSEGV}, {"twice", SIGSEGV}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        TempDir dir;
        RunningProgram run({BRISKLANE_CRASH_PROBE, c.how, dir.path()}, testsupport::EnvironmentWith({}),
                           dir.path(), "probe");
        // A hang would show as kNotEnded; the process is then killed by the fixture.
        ASSERT_EQ(run.Wait(30000), -c.signal) << run.out() << run.err();
        std::vector<std::string> reports;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            if (entry.path().extension() == ".dmp")
                reports.push_back(entry.path().filename());
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_TRUE(std::regex_match(reports[0], std::regex(R"(\d{4}(-\d{2}){5}-\d{2,3}-\d{2}\.dmp)")))
            << reports[0];
        const std::string text = ReadFile(dir.file(reports[0]));
        EXPECT_NE(text.find("fatal signal " + std::to_string(c.signal)), std::string::npos) << text;
        EXPECT_NE(text.find("backtrace:"), std::string::npos) << text;
        // The frames name the functions on the way to the fault.
        EXPECT_NE(text.find(c.signal == SIGABRT ? "(abort+" : "(CrashHere+"), std::string::npos) << text;
    }
}

} // namespace
