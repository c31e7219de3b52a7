// The packed console downloader fetching its package from an FTP server: the deployment
// names ftp:// URLs for the four files, served by a real FTP server on loopback, while
// the resource list and statistics stay on the private nginx.
#include "support/FtpServer.h"
#include "support/NginxServer.h"
#include "support/PackedProgram.h"
#include "support/ProgramRun.h"
#include "support/RandomBytes.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using testsupport::FileExists;
using testsupport::FtpServer;
using testsupport::PackedProgram;
using testsupport::ReadFile;
using testsupport::TempDir;

// The save subfolder inside --save-dir, where every downloaded file and the installer's marker are
// expected.
constexpr const char* kFolder = "Orlanta10117";
const PackedProgram::Names kNames = {"setup.sh", "main.zip", "main.z01", "patch.pak"};

// The test is skipped, not failed, when nginx or pyftpdlib is missing; Available fills in why with
// the reason.
TEST(PackedCliFtpTest, PackageFromAnFtpServerIsDownloadedVerifiedAndInstalled) {
    std::string why;
    if (testsupport::NginxServer::Program().empty())
        GTEST_SKIP() << "nginx is not installed";
    if (!FtpServer::Available(FtpServer::Program::Pyftpdlib, &why))
        GTEST_SKIP() << why;
    TempDir dir;
    PackedProgram packed(dir, BRISKLANE_PACK_TOOL);
    ::mkdir(packed.PackageFolder().c_str(), 0755);
    ::mkdir(dir.file("data").c_str(), 0755);
    ::mkdir(dir.file("run").c_str(), 0700);
    ::mkdir(dir.file("games").c_str(), 0755);

    // A fresh seed on each run goes into the installer's trailing comment and the random contents,
    // so no two runs share a package.
    const uint32_t seed = std::random_device{}();
    PackedProgram::Names contents;
    // The installer records its working directory in installer-ran, which the check further down
    // compares with the save folder.
    contents[0] = "#!/bin/sh\npwd > installer-ran\nexit 0\n# " + std::to_string(seed) + "\n";
    contents[1] = testsupport::RandomBytes(6 << 20, seed + 1);
    contents[2] = testsupport::RandomBytes(9 << 20, seed + 2);
    contents[3] = testsupport::RandomBytes(3 << 20, seed + 3);
    // The files are served from the package folder, and the FTP server's root is that same folder,
    // so both servers hold identical files.
    ASSERT_TRUE(packed.Serve(kNames, contents, ""));
    FtpServer ftp;
    ASSERT_TRUE(ftp.Start(FtpServer::Program::Pyftpdlib, packed.PackageFolder(), dir.file("ftp")));

    PackedProgram::Deployment d;
    d.fileServer = "ftp://127.0.0.1:" + std::to_string(ftp.port());
    d.resourceList = "/resources.xml";
    d.submit = d.batchSubmit = "/submit";
    // Pieces are 262144 bytes (256 KiB).
    d.pieceLength = 262144;
    d.version = "1.0.3.7";
    const testsupport::ProgramResult packing = packed.Pack(BRISKLANE_CLI, d);
    ASSERT_EQ(packing.exit, 0) << packing.err;

    // The data and runtime folders stay inside the temporary folder, the program listens only on
    // loopback, and the engine's debug lines go to the error output.
    auto run = packed.Start({"--save-dir", dir.file("games")},
                            {"XDG_DATA_HOME=" + dir.file("data"), "XDG_RUNTIME_DIR=" + dir.file("run"),
                             "BRISKLANE_LISTEN_ADDRESS=127.0.0.1", "BRISKLANE_DEBUG_OUTPUT=1"},
                            dir.path(), "run1");
    const int code = run->Wait(120 * 1000);
    // On failure the message shows the program's output and the first 4000 characters of the FTP
    // log.
    ASSERT_EQ(code, 0) << run->out() << run->err() << ftp.Log().substr(0, 4000);
    const std::string saved = dir.file("games") + "/" + kFolder;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(FileExists(saved + "/" + kNames[i])) << kNames[i];
        EXPECT_TRUE(ReadFile(saved + "/" + kNames[i]) == contents[i]) << kNames[i] << " differs";
    }
    // Equality with the save folder plus a newline proves that the installer ran with the save
    // folder as its working directory.
    EXPECT_EQ(ReadFile(saved + "/installer-ran"), saved + "\n");
    // Every file came over FTP.
    for (const std::string& name : kNames)
        EXPECT_NE(ftp.Log().find("RETR " + packed.PackageFolder() + "/" + name), std::string::npos) << name;
}

} // namespace
