#pragma once
// SIGINT and SIGTERM (a logout, a kill) end the window the way the user's exit does,
// on the window's thread: the handler only writes to a pipe that the event loop watches.
#include <QObject>

#include <functional>

class QSocketNotifier;

class QuitSignals : public QObject {
    Q_OBJECT
public:
    // onSignal runs on the thread that made this object, once per signal.
    explicit QuitSignals(std::function<void()> onSignal, QObject* parent = nullptr);
    ~QuitSignals() override;

private:
    std::function<void()> onSignal_;
    QSocketNotifier* notifier_ = nullptr;
};
