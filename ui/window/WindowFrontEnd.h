#pragma once
// The controller's front end in the window: every message box is shown on the
// window's thread. A question asked on that thread runs there at once (modal); one
// asked on another thread (the verification worker) is queued to the window and the
// asking thread waits for the answer, or until the window closes, which answers no.
// Notices that must not block (the engine's message box) arrive through the message
// sink and become modeless boxes. Requests for the window's own thread are queued.
#include "app/IControllerFrontEnd.h"

#include <QObject>
#include <QPointer>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

class QWidget;

class WindowFrontEnd : public IControllerFrontEnd {
public:
    struct Hooks {
        std::function<void()> primaryAction; // on the window's thread
        std::function<void()> closeWindow;   // on the window's thread
    };

    WindowFrontEnd(QWidget* window, Hooks hooks);
    ~WindowFrontEnd() override;

    void ShowModalMessage(const std::string& text, const std::string& caption) override;
    bool AskYesNo(const std::string& text, const std::string& caption) override;
    void PostPrimaryAction() override;
    void CloseMainWindow() override;

    // A modeless notice; any thread.
    void ShowNotice(const std::string& text, const std::string& caption, unsigned type);
    // The window is closing: waiting questions are answered no, later requests dropped.
    void Close();

private:
    struct Relay;
    // Runs fn on the window's thread and returns its result; fallback when the window
    // closed first.
    int OnWindow(std::function<int()> fn, int fallback);

    std::shared_ptr<Relay> relay_;
    Hooks hooks_;
};
