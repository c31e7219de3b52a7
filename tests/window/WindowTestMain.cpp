// The window's tests run on a Qt application without a screen unless one is asked for.
#include "ui/window/WindowApplication.h"

#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv) {
    setenv("BRISKLANE_LISTEN_ADDRESS", "127.0.0.1", 0);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Qt wants a private runtime folder.
    const std::string runtime = "/tmp/brisklane-window-tests-" + std::to_string(::getuid());
    ::mkdir(runtime.c_str(), 0700);
    ::chmod(runtime.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 0);
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    WindowApplication::Prepare(app);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
