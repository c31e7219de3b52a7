// Message boxes reach the window's thread from wherever they are asked: a question from
// another thread waits for the answer given at the window, a closing window answers
// no instead of leaving the asking thread waiting, and a notice never blocks.
#include "ModalDriver.h"

#include "ui/window/WindowFrontEnd.h"

#include <gtest/gtest.h>

#include <QMessageBox>
#include <QPushButton>
#include <QWidget>

#include <atomic>
#include <thread>

namespace {

using windowtest::ModalDriver;
using windowtest::ProcessUntil;

const std::string kQuestion = "\xca\xc7\xb7\xf1"; // "是否" in GBK

TEST(WindowFrontEndTest, QuestionFromAnotherThreadIsAskedModallyOnTheWindowThread) {
    QWidget window;
    WindowFrontEnd front(&window, {});
    ModalDriver driver;
    std::atomic<bool> onWindowThread{false};
    driver.Then([&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (!box)
            return false;
        onWindowThread = box->thread() == window.thread();
        EXPECT_EQ(box->text(), QString::fromUtf8("是否"));
        EXPECT_TRUE(box->isModal());
        QMetaObject::invokeMethod(box->button(QMessageBox::Yes), &QPushButton::click, Qt::QueuedConnection);
        return true;
    });
    std::atomic<int> answer{-1};
    std::thread asker([&] { answer = front.AskYesNo(kQuestion, "caption") ? 1 : 0; });
    EXPECT_TRUE(ProcessUntil([&] { return answer.load() >= 0; }, 5000));
    asker.join();
    EXPECT_EQ(answer.load(), 1);
    EXPECT_TRUE(onWindowThread.load());
    EXPECT_TRUE(driver.abandoned().empty());
}

TEST(WindowFrontEndTest, ClosingAnswersAWaitingQuestionNoAndNoticesDoNotBlock) {
    QWidget window;
    WindowFrontEnd front(&window, {});
    std::atomic<int> answer{-1};
    // The window's thread never gets to the question: it is closing.
    std::thread asker([&] { answer = front.AskYesNo(kQuestion, "caption") ? 1 : 0; });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    front.Close();
    asker.join();
    EXPECT_EQ(answer.load(), 0);
    EXPECT_FALSE(front.AskYesNo(kQuestion, "caption")) << "asked after the close";

    WindowFrontEnd open(&window, {});
    open.ShowNotice(kQuestion, "caption", 0x30);
    QMessageBox* notice = nullptr;
    ASSERT_TRUE(ProcessUntil(
        [&] {
            notice = window.findChild<QMessageBox*>();
            return notice && notice->isVisible();
        },
        5000));
    EXPECT_FALSE(notice->isModal());
    EXPECT_EQ(notice->icon(), QMessageBox::Warning);
    notice->close();
}

} // namespace
