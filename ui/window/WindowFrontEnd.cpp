/*
 * Carries controller requests from any thread to the window's thread. A shared Relay holds the
 * window pointer and a close counter under one mutex. OnWindow runs a callable inline on the
 * window's thread, and otherwise queues it and blocks until the result arrives or Close bumps the
 * counter. Modal boxes go through OnWindow, while notices and the two hooks are only queued, never
 * waited on. After Close, every request is dropped or answered with its fallback.
 */
#include "ui/window/WindowFrontEnd.h"

#include "ui/window/WindowText.h"

#include <QMessageBox>
#include <QMetaObject>
#include <QThread>
#include <QWidget>

namespace {

constexpr unsigned kIconMask = 0xF0;
constexpr unsigned kIconError = 0x10;
constexpr unsigned kIconQuestion = 0x20;
constexpr unsigned kIconWarning = 0x30;

// Only bits 0xF0 choose the icon: type 0x31 masks to 0x30 and gives Warning; any other value, 0
// included, gives Information.
QMessageBox::Icon IconOf(unsigned type) {
    switch (type & kIconMask) {
    case kIconError:
        return QMessageBox::Critical;
    case kIconQuestion:
        return QMessageBox::Question;
    case kIconWarning:
        return QMessageBox::Warning;
    default:
        return QMessageBox::Information;
    }
}

} // namespace

// Shared with each queued callable through a shared_ptr, so those callables can still lock it
// after the front end is destroyed.
struct WindowFrontEnd::Relay {
    std::mutex m;
    std::condition_variable cv;
    QWidget* window = nullptr; // null once closed
    unsigned generation = 0;   // counts closes, so that waiters notice
};

WindowFrontEnd::WindowFrontEnd(QWidget* window, Hooks hooks)
    : relay_(std::make_shared<Relay>()), hooks_(std::move(hooks)) {
    relay_->window = window;
}

WindowFrontEnd::~WindowFrontEnd() {
    // Destruction counts as a close, which releases any thread still waiting in OnWindow.
    Close();
}

void WindowFrontEnd::Close() {
    {
        std::lock_guard<std::mutex> g(relay_->m);
        relay_->window = nullptr;
        // The generation is bumped under the lock, so waiters and queued callables can compare it
        // with the value they captured.
        ++relay_->generation;
    }
    relay_->cv.notify_all();
}

int WindowFrontEnd::OnWindow(std::function<int()> fn, int fallback) {
    std::unique_lock<std::mutex> g(relay_->m);
    QWidget* window = relay_->window;
    if (!window)
        return fallback;
    // On the window's own thread the call runs inline, because queuing it and then waiting would
    // block the very loop that has to run it.
    if (QThread::currentThread() == window->thread()) {
        g.unlock();
        return fn();
    }
    struct Answer {
        bool done = false;
        int value = 0;
    };
    // The answer is held by a shared_ptr because the waiter may return on a close before the
    // queued callable runs or finishes.
    auto answer = std::make_shared<Answer>();
    // The lambda captures the relay rather than this, so it stays usable even if the front end is
    // gone by the time it runs.
    std::shared_ptr<Relay> relay = relay_;
    const unsigned generation = relay_->generation;
    QMetaObject::invokeMethod(
        window,
        [relay, answer, fn, generation] {
            {
                // Nobody waits any more for a question the close has answered.
                std::lock_guard<std::mutex> lock(relay->m);
                if (relay->generation != generation)
                    return;
            }
            // fn runs without the lock, so a modal box's nested event loop does not hold up Close
            // or other callers.
            const int value = fn();
            {
                std::lock_guard<std::mutex> lock(relay->m);
                answer->done = true;
                answer->value = value;
            }
            relay->cv.notify_all();
        },
        Qt::QueuedConnection);
    // Waiting releases the mutex, which lets the callable and Close take it; a spurious wake just
    // rechecks the predicate.
    relay_->cv.wait(g, [&] { return answer->done || relay_->generation != generation; });
    // The fallback is returned only when a close came before the answer; a result fn produces
    // later is dropped.
    return answer->done ? answer->value : fallback;
}

void WindowFrontEnd::ShowModalMessage(const std::string& text, const std::string& caption) {
    QWidget* window = relay_->window;
    OnWindow(
        [window, text, caption] {
            QMessageBox box(QMessageBox::Information, windowtext::FromGbk(caption), windowtext::FromGbk(text),
                            QMessageBox::Ok, window);
            return box.exec();
        },
        0);
}

bool WindowFrontEnd::AskYesNo(const std::string& text, const std::string& caption) {
    QWidget* window = relay_->window;
    return OnWindow(
               [window, text, caption] {
                   QMessageBox box(QMessageBox::Question, windowtext::FromGbk(caption),
                                   windowtext::FromGbk(text), QMessageBox::Yes | QMessageBox::No, window);
                   box.setDefaultButton(QMessageBox::Yes);
                   // Yes gives 1, and anything else, including closing the box, gives 0; the
                   // fallback is also 0, so a closed window reads as no.
                   return box.exec() == QMessageBox::Yes ? 1 : 0;
               },
               0) == 1;
}

void WindowFrontEnd::ShowNotice(const std::string& text, const std::string& caption, unsigned type) {
    std::lock_guard<std::mutex> g(relay_->m);
    QWidget* window = relay_->window;
    if (!window)
        return;
    QMetaObject::invokeMethod(
        window,
        [window, text, caption, type] {
            // A heap box, modeless and deleted on close, outlives this lambda and frees itself
            // when dismissed; nobody waits on it.
            auto* box = new QMessageBox(IconOf(type), windowtext::FromGbk(caption), windowtext::FromGbk(text),
                                        QMessageBox::Ok, window);
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->setModal(false);
            box->show();
        },
        Qt::QueuedConnection);
}

void WindowFrontEnd::PostPrimaryAction() {
    std::lock_guard<std::mutex> g(relay_->m);
    // Checked under the lock so that nothing is queued to a window Close has already cleared; a
    // hook that is not set is skipped.
    if (relay_->window && hooks_.primaryAction)
        QMetaObject::invokeMethod(relay_->window, hooks_.primaryAction, Qt::QueuedConnection);
}

void WindowFrontEnd::CloseMainWindow() {
    std::lock_guard<std::mutex> g(relay_->m);
    if (relay_->window && hooks_.closeWindow)
        QMetaObject::invokeMethod(relay_->window, hooks_.closeWindow, Qt::QueuedConnection);
}
