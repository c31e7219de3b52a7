// The window program as a player runs it on a real X server (Xvfb): packed by the
// deployment tool for a private nginx, it comes up with its window; a second start
// brings it to the front and ends with 3, as the console's does; a SIGTERM ends it
// through the user's exit.
#include "XInputFaker.h"
#include "support/NginxServer.h"
#include "support/PackedProgram.h"
#include "support/ProgramRun.h"
#include "support/RandomBytes.h"
#include "support/TempDir.h"

#include "platform/Paths.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <thread>

namespace {

using testsupport::PackedProgram;
using testsupport::RunningProgram;

const PackedProgram::Names kNames = {"setup.sh", "main.zip", "main.z01", "patch.pak"};

class PackedWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (testsupport::NginxServer::Program().empty())
            GTEST_SKIP() << "nginx is not installed";
        xvfb_ = platform::FindProgram("Xvfb");
        if (xvfb_.empty())
            GTEST_SKIP() << "Xvfb is not installed";
        xwininfo_ = platform::FindProgram("xwininfo");
        ::mkdir(packed_.PackageFolder().c_str(), 0755);
        ::mkdir(dir_.file("data").c_str(), 0755);
        ::mkdir(dir_.file("run").c_str(), 0700);
        PackedProgram::Names contents;
        contents[0] = "#!/bin/sh\nexit 0\n# " + std::to_string(::getpid()) + dir_.path() + "\n";
        for (int i = 1; i < 4; ++i)
            contents[i] = testsupport::RandomBytes(256 << 10, 50 + i);
        // The window waits for its start button: only the resource list is asked for.
        ASSERT_TRUE(packed_.Serve(kNames, contents, ""));
        PackedProgram::Deployment d;
        d.files = "/";
        d.resourceList = "/resources.xml";
        d.submit = d.batchSubmit = "/submit";
        const testsupport::ProgramResult r = packed_.Pack(BRISKLANE_WINDOW, d);
        ASSERT_EQ(r.exit, 0) << r.err;

        // -displayfd: the server picks a free display and says which.
        xserver_ =
            std::make_unique<RunningProgram>(std::vector<std::string>{xvfb_, "-displayfd", "1", "-screen",
                                                                      "0", "1024x768x24", "-nolisten", "tcp"},
                                             testsupport::EnvironmentWith({}), dir_.path(), "xvfb");
        ASSERT_TRUE(xserver_->WaitOutput("\n", 20000)) << xserver_->err();
        display_ = ":" + xserver_->out().substr(0, xserver_->out().find('\n'));
    }

    std::unique_ptr<RunningProgram> Start(const std::string& name) {
        return packed_.Start({},
                             {"DISPLAY=" + display_, "QT_QPA_PLATFORM=xcb",
                              "XDG_DATA_HOME=" + dir_.file("data"), "XDG_RUNTIME_DIR=" + dir_.file("run"),
                              "BRISKLANE_LISTEN_ADDRESS=127.0.0.1"},
                             dir_.path(), name);
    }

    // The X tree of the display, as xwininfo lists it.
    std::string Windows() {
        if (xwininfo_.empty())
            return {};
        const std::string out = dir_.file("xwininfo.out");
        const std::string command =
            xwininfo_ + " -display " + display_ + " -root -tree > " + out + " 2>/dev/null";
        if (std::system(command.c_str()) != 0)
            return {};
        return testsupport::ReadFile(out);
    }

    bool WaitForWindow(int seconds) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < until) {
            if (Windows().find("411x307") != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }

    testsupport::TempDir dir_;
    PackedProgram packed_{dir_, BRISKLANE_PACK_TOOL};
    std::string xvfb_, xwininfo_, display_;
    std::unique_ptr<RunningProgram> xserver_;
};

TEST_F(PackedWindowTest, ComesUpAnswersASecondStartWithThreeAndEndsOnTerm) {
    std::unique_ptr<RunningProgram> first = Start("first");
    ASSERT_GT(first->pid(), 0);
    if (!xwininfo_.empty())
        ASSERT_TRUE(WaitForWindow(30)) << first->err() << Windows();
    else
        std::this_thread::sleep_for(std::chrono::seconds(3));
    ASSERT_FALSE(first->Ended()) << first->err();

    std::unique_ptr<RunningProgram> second = Start("second");
    EXPECT_EQ(second->Wait(20000), 3) << second->err();
    EXPECT_FALSE(first->Ended()) << "the first instance must stay";

    ASSERT_EQ(::kill(first->pid(), SIGTERM), 0);
    EXPECT_EQ(first->Wait(30000), 130) << first->err();
}

TEST_F(PackedWindowTest, ClosesThroughTheExitChoice) {
    windowtest::XInputFaker input(display_);
    if (!input.Usable() || xwininfo_.empty())
        GTEST_SKIP() << "no XTEST input or no xwininfo";
    std::unique_ptr<RunningProgram> run = Start("closing");
    ASSERT_TRUE(WaitForWindow(30)) << run->err() << Windows();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The close button, at the window's place in the top left corner.
    input.Click(386, 22);
    // The question comes up as a window of its own, captioned "关闭".
    std::smatch place;
    const std::regex dialog("\"\xe5\x85\xb3\xe9\x97\xad\":[^\\n]*?([0-9]+)x([0-9]+)\\+([0-9]+)\\+([0-9]+)");
    std::string tree;
    for (int i = 0; i < 50 && !std::regex_search(tree, place, dialog); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        tree = Windows();
    }
    ASSERT_FALSE(place.empty()) << tree;
    ASSERT_FALSE(run->Ended()) << "closed without asking";
    // Inside it (the key focus follows the pointer without a window manager): the
    // arrow moves from "to the tray" to "quit", Enter presses OK.
    input.MoveTo(std::stoi(place[3]) + std::stoi(place[1]) / 2, std::stoi(place[4]) + 8);
    input.Key(0xff54); // Down
    input.Key(0xff0d); // Return
    EXPECT_EQ(run->Wait(20000), 0) << run->err();
}

} // namespace
