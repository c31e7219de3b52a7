// The window's drawing costs, offscreen: a full paint of each form, the repaint of the
// progress bar that every status tick may ask for, and the shape cut from the key
// colour. Goals: a full paint within one 60 Hz frame (16 ms) and the tick's repaint
// within a tenth of the 100 ms tick, at device pixel ratio 1 and 2.
//
//     window_bench [ITERATIONS]
#include "ui/window/CwyvBrisklaneUIDlg.h"
#include "ui/window/WindowApplication.h"
#include "ui/window/WindowIds.h"

#include <QApplication>
#include <QElapsedTimer>

#include <cstdio>
#include <cstdlib>

namespace {

template <typename Fn> double MsPer(int n, Fn fn) {
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < n; ++i)
        fn();
    return t.nsecsElapsed() / 1e6 / n;
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    WindowApplication::Prepare(app);
    const int n = argc > 1 ? std::atoi(argv[1]) : 200;
    CwyvBrisklaneUIDlg w{CwyvBrisklaneUIDlg::Options()};
    w.show();
    QApplication::processEvents();
    const double collapsed = MsPer(n, [&] { (void)w.grab(); });
    const double bar = MsPer(n, [&] { w.repaint(w.layout(windowid::kBarArea)); });
    const double shape = MsPer(n, [&] { (void)w.Shape(true); });
    w.ToggleCollapse();
    const double expanded = MsPer(n, [&] { (void)w.grab(); });
    const qreal ratio = w.devicePixelRatioF();
    std::printf("window (dpr %.0f, %d runs): full paint collapsed %.2f ms, expanded %.2f ms (goal < 16); "
                "progress bar repaint %.3f ms (goal < 10); collapsed shape %.2f ms\n",
                ratio, n, collapsed, expanded, bar, shape);
    const bool met = collapsed < 16 && expanded < 16 && bar < 10;
    std::printf("window goals %s\n", met ? "met" : "MISSED");
    return met ? 0 : 1;
}
