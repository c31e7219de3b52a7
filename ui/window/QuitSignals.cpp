/*
 * Turns SIGINT and SIGTERM into a callback on the event loop: the handler writes one byte to a
 * non-blocking pipe, and a socket notifier watching the pipe's read end wakes the loop.
 */
#include "ui/window/QuitSignals.h"

#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

int g_pipe[2] = {-1, -1};

// A signal handler may only do async-signal-safe work, so it just writes and ignores the result; a
// full pipe drops the byte, and the bytes already pending still wake the loop.
void OnSignal(int) {
    const char byte = 1;
    (void)!::write(g_pipe[1], &byte, 1);
}

} // namespace

QuitSignals::QuitSignals(std::function<void()> onSignal, QObject* parent)
    : QObject(parent), onSignal_(std::move(onSignal)) {
    // The pipe is made once per process and later objects reuse it; when pipe2 fails, no notifier
    // or handlers are installed.
    if (g_pipe[0] < 0 && ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    notifier_ = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] {
        char drain[16];
        // Reading until the pipe is empty means signals that piled up before the loop woke give a
        // single call.
        while (::read(g_pipe[0], drain, sizeof drain) > 0) {
        }
        if (onSignal_)
            onSignal_();
    });
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
}

QuitSignals::~QuitSignals() {
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
}
