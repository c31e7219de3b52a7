// brisklane: the downloader's window. See README.md, "The window".
#include "ui/window/CwyvBrisklaneUIDlg.h"
#include "ui/window/QuitSignals.h"
#include "ui/window/WindowApplication.h"

#include <QApplication>

#include <cstdlib>

int main(int argc, char** argv) {
    // Without any display Qt would abort; the window then runs unseen.
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    app.setApplicationName("brisklane");
    app.setQuitOnLastWindowClosed(false);
    WindowApplication::Prepare(app);

    CwyvBrisklaneUIDlg window{CwyvBrisklaneUIDlg::Options()};
    QObject::connect(&window, &CwyvBrisklaneUIDlg::ended, &app, [&app](int code) { app.exit(code); });
    QuitSignals quitSignals([&window] { window.Interrupt(); });
    window.Start();
    if (window.hasEnded())
        return window.exitCode();
    window.show();
    return app.exec();
}
