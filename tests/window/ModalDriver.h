#pragma once
// Drives modal dialogs from a timer, as a user would answer them, and fails a modal
// that nobody answered instead of hanging: after the watchdog's time it is rejected.
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

namespace windowtest {

class ModalDriver {
public:
    // Each step gets the active modal widget; returns true when it dealt with it (the
    // next step then waits for the next modal).
    using Step = std::function<bool(QWidget* modal)>;

    explicit ModalDriver(int watchdogMs = 5000) : watchdogMs_(watchdogMs) {
        timer_.setInterval(20);
        QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
        timer_.start();
    }
    ~ModalDriver() { timer_.stop(); }

    void Then(Step step) { steps_.push_back(std::move(step)); }
    bool AllDone() const { return next_ == steps_.size(); }
    // Modals the watchdog had to reject (their class names).
    const std::vector<std::string>& abandoned() const { return abandoned_; }

private:
    void Poll() {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal) {
            seen_ = nullptr;
            return;
        }
        if (modal != seen_) {
            seen_ = modal;
            since_.start();
        }
        if (next_ < steps_.size() && steps_[next_](modal)) {
            ++next_;
            seen_ = nullptr;
            return;
        }
        if (since_.elapsed() > watchdogMs_) {
            abandoned_.push_back(modal->metaObject()->className());
            if (auto* dialog = qobject_cast<QDialog*>(modal))
                dialog->reject();
            else
                modal->close();
            seen_ = nullptr;
        }
    }

    int watchdogMs_;
    QTimer timer_;
    std::vector<Step> steps_;
    size_t next_ = 0;
    QWidget* seen_ = nullptr;
    QElapsedTimer since_;
    std::vector<std::string> abandoned_;
};

// Runs the event loop until done() or the time ran out; done()'s last answer.
inline bool ProcessUntil(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

} // namespace windowtest
