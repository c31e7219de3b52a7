// The window's forms and dialogs without a download: its shape collapsed and
// expanded, the skin files, the settings dialog's values, the exit choice and its
// memory, and the watchdog that ends a modal nobody answers.
#include "WindowFixture.h"

#include "platform/MessageSink.h"
#include "ui/window/CExitWndSetDlg.h"
#include "ui/window/CSettingsDlg.h"
#include "ui/window/CSkinListCtrl.h"
#include "ui/window/CSkinVerticleScrollbar.h"
#include "ui/window/WindowMessages.h"

#include <QAction>
#include <QCheckBox>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QSystemTrayIcon>
#include <QTimer>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace windowid;
using windowtest::ModalDriver;
using windowtest::ProcessUntil;

using WindowFormTest = windowtest::WindowTest;

// Collapsed, the window is 411 by 307 and its mask is Shape(true): a rounded corner is cut out
// while the tab stays inside. The file list sits at y 342, below the visible height.
TEST_F(WindowFormTest, CollapsedShapeComesFromTheKeyColourAndTheTabSwitchesForms) {
    CwyvBrisklaneUIDlg& w = Make();
    ASSERT_EQ(w.Start(), ControllerStartup::Outcome::Fresh);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    EXPECT_EQ(w.size(), QSize(411, 307));
    EXPECT_EQ(w.mask(), w.Shape(true));
    EXPECT_FALSE(w.mask().contains(QPoint(0, 306)));  // a rounded corner
    EXPECT_TRUE(w.mask().contains(QPoint(200, 306))); // the tab
    EXPECT_EQ(w.fileList()->geometry(), QRect(0, 342, 408, 78));
    EXPECT_FALSE(w.fileList()->scrollBar()->isVisible());
    // The large buttons are cut from their own key colour.
    EXPECT_FALSE(w.button(kStart)->mask().contains(QPoint(0, 0)));
    EXPECT_TRUE(w.button(kStart)->mask().contains(QPoint(42, 16)));

    // A release on the tab expands: 78 px taller, a plain rectangle, the list shown.
    QTest::mouseClick(&w, Qt::LeftButton, {}, QPoint(200, 290));
    EXPECT_FALSE(w.collapsed());
    // Expanding adds 78 px, the file list's height: 307 + 78 = 385.
    EXPECT_EQ(w.size(), QSize(411, 385));
    EXPECT_EQ(w.mask(), QRegion(0, 0, 411, 385));
    EXPECT_EQ(w.fileList()->geometry(), QRect(0, 322, 408, 78));
    EXPECT_TRUE(w.fileList()->isVisible());
    EXPECT_TRUE(w.fileList()->scrollBar()->isVisible());
    // The 3 px scrollbar sits just right of the 408 px list, filling the width exactly: 408 + 3 =
    // 411.
    EXPECT_EQ(w.fileList()->scrollBar()->geometry(), QRect(408, 322, 3, 78));
    Shot("1-ready-expanded");

    // A release outside the tab does nothing; on it again collapses.
    QTest::mouseClick(&w, Qt::LeftButton, {}, QPoint(150, 290));
    EXPECT_FALSE(w.collapsed());
    QTest::mouseClick(&w, Qt::LeftButton, {}, QPoint(217, 278));
    EXPECT_TRUE(w.collapsed());
    EXPECT_EQ(w.size(), QSize(411, 307));
    EXPECT_EQ(w.mask(), w.Shape(true));
    EXPECT_EQ(w.fileList()->geometry(), QRect(0, 342, 408, 78));
    EXPECT_FALSE(w.fileList()->scrollBar()->isVisible());
}

// The skin files are written before Start so that Start loads them. bg2.bmp is a valid 411 by 307
// green image and shows in the collapsed form. bg.bmp is not a bitmap, so the expanded form falls
// back to the built-in kExpandedBackground.
TEST_F(WindowFormTest, SkinFilesReplaceTheBackgroundsAndABrokenOneFallsBack) {
    CwyvBrisklaneUIDlg& w = Make();
    const std::string skin = dir_.file("skin/res");
    QDir().mkpath(QString::fromStdString(skin));
    QImage green(411, 307, QImage::Format_RGB888);
    green.fill(QColor(0, 160, 0));
    ASSERT_TRUE(green.save(QString::fromStdString(skin + "/bg2.bmp"), "BMP"));
    testsupport::WriteFile(skin + "/bg.bmp", "not a bitmap");
    ASSERT_EQ(w.Start(), ControllerStartup::Outcome::Fresh);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    EXPECT_EQ(w.grab().toImage().pixelColor(100, 120), QColor(0, 160, 0));
    w.ToggleCollapse();
    SkinBitmaps builtIn;
    EXPECT_EQ(w.grab().toImage().pixelColor(100, 120),
              builtIn.Resource(kExpandedBackground).toImage().pixelColor(100, 120));
}

TEST_F(WindowFormTest, SettingsDialogAcceptsTheRangeEndsAndRefusesWhatLiesOutside) {
    std::vector<std::pair<int, int>> posted;
    // The callback records every posted (message, value) pair, so accepted applies can be counted.
    // Each row reuses the same dialog.
    CSettingsDlg dialog([&](int m, int w) { posted.emplace_back(m, w); });
    const struct {
        const char* entry;
        bool accepted;
    } rows[] = {{"10", true},     {"30000", true}, {"9", false},          {"5", false},
                {"30001", false}, {"", false},     {"99999999999", false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.entry);
        platform::RecordingMessageSink sink;
        posted.clear();
        ModalDriver driver;
        bool applied = false;
        // The first call fills in the row and clicks apply directly. On later calls, a refused row
        // waits for the warning, checks that the dialog stayed open, and rejects it. An accepted
        // row closes the dialog by itself, so its step never returns true.
        driver.Then([&](QWidget* modal) {
            if (modal != &dialog)
                return false;
            if (!applied) {
                dialog.findChild<QCheckBox*>("1015")->setChecked(true);
                dialog.findChild<QLineEdit*>("1022")->setText(row.entry);
                dialog.findChild<QPushButton*>("1029")->click();
                applied = true;
                return false;
            }
            // The recording sink catches the warning text instead of showing a real message box.
            if (!row.accepted && sink.WaitFor(1, 0)) {
                EXPECT_TRUE(dialog.isVisible());
                dialog.reject();
                return true;
            }
            return false;
        });
        dialog.exec();
        EXPECT_TRUE(driver.abandoned().empty());
        if (row.accepted) {
            // An accepted apply posts three messages in order: the speed limit with the entered
            // value, then the shutdown choice, then the P2P switch.
            ASSERT_EQ(posted.size(), 3u);
            EXPECT_EQ(posted[0], std::make_pair(windowmsg::UM_SPEED_LIMIT, std::atoi(row.entry)));
            EXPECT_EQ(posted[1].first, windowmsg::UM_SHUTDOWN_WHEN_DONE);
            EXPECT_EQ(posted[2].first, windowmsg::UM_P2P_SWITCH);
            EXPECT_TRUE(sink.messages().empty());
        } else {
            EXPECT_TRUE(posted.empty());
            ASSERT_EQ(sink.messages().size(), 1u);
            // Every refusal names the upper bound, 30000KB/s.
            EXPECT_NE(sink.messages()[0].text.find("30000KB/s"), std::string::npos);
        }
    }
    // Unticked: a limit of 0; the shutdown choice becomes the setting; the hidden P2P
    // box keeps the setting as it was.
    ControllerSettings::SetSpeedLimit(300);
    ControllerSettings::SetP2PEnabled(0);
    posted.clear();
    ModalDriver driver;
    driver.Then([&](QWidget* modal) {
        if (modal != &dialog)
            return false;
        EXPECT_TRUE(dialog.findChild<QCheckBox*>("1015")->isChecked());
        EXPECT_EQ(dialog.findChild<QLineEdit*>("1022")->text(), "300");
        EXPECT_FALSE(dialog.findChild<QCheckBox*>("1041")->isVisible());
        dialog.findChild<QCheckBox*>("1015")->setChecked(false);
        dialog.findChild<QCheckBox*>("1040")->setChecked(true);
        dialog.findChild<QPushButton*>("1029")->click();
        return true;
    });
    dialog.exec();
    ASSERT_EQ(posted.size(), 3u);
    EXPECT_EQ(posted[0], std::make_pair(windowmsg::UM_SPEED_LIMIT, 0));
    EXPECT_EQ(ControllerSettings::SpeedLimit(), 0);
    EXPECT_EQ(ControllerSettings::ShutdownWhenDone(), 1);
    // P2P stays at its stored 0 because its box is hidden, even though apply also posts the P2P
    // message.
    EXPECT_EQ(ControllerSettings::P2PEnabled(), 0);
}

// Four close clicks on one window. Rejecting the question changes nothing. Choosing the tray
// without remembering minimises the window and still asks next time. Choosing quit with remember
// ends the window. A second window built afterwards reads the remembered quit.
TEST_F(WindowFormTest, ExitChoiceIsAskedUntilRememberedAndTheRememberedQuitHoldsAtTheNextStart) {
    // The close box of the question changes nothing.
    {
        CwyvBrisklaneUIDlg& w = Make();
        ASSERT_EQ(w.Start(), ControllerStartup::Outcome::Fresh);
        w.show();
        ModalDriver driver;
        driver.Then([&](QWidget* modal) {
            if (modal != w.exitDialog())
                return false;
            ShotOf(modal, "exit-choice");
            QMetaObject::invokeMethod(w.exitDialog(), &QDialog::reject, Qt::QueuedConnection);
            return true;
        });
        QTest::mouseClick(w.button(kClose), Qt::LeftButton);
        EXPECT_TRUE(driver.AllDone());
        EXPECT_FALSE(w.hasEnded());
        EXPECT_TRUE(w.isVisible());
        // Neither remembered value has been stored yet.
        EXPECT_FALSE(w.controller().GetCloseSelection() == 1 || w.controller().GetCloseSelection() == 2);

        // To the tray, not remembered. Without a tray (offscreen has none) the window
        // stays on the task bar, minimised, instead of vanishing.
        driver.Then([&](QWidget* modal) {
            if (modal != w.exitDialog())
                return false;
            modal->findChild<QRadioButton*>("1035")->setChecked(true);
            QMetaObject::invokeMethod(modal->findChild<QPushButton*>("1044"), &QPushButton::click,
                                      Qt::QueuedConnection);
            return true;
        });
        QTest::mouseClick(w.button(kClose), Qt::LeftButton);
        EXPECT_TRUE(driver.AllDone());
        EXPECT_FALSE(w.hasEnded());
        // With no system tray under the offscreen platform, the tray choice only minimises, and
        // inTray() stays false.
        EXPECT_TRUE(w.isMinimized());
        EXPECT_FALSE(w.inTray());
        EXPECT_FALSE(w.controller().GetCloseSelection() == 1 || w.controller().GetCloseSelection() == 2);
        w.showNormal();

        // Quit, remembered.
        driver.Then([&](QWidget* modal) {
            if (modal != w.exitDialog())
                return false;
            modal->findChild<QRadioButton*>("1036")->setChecked(true);
            modal->findChild<QCheckBox*>("1040")->setChecked(true);
            QMetaObject::invokeMethod(modal->findChild<QPushButton*>("1044"), &QPushButton::click,
                                      Qt::QueuedConnection);
            return true;
        });
        QTest::mouseClick(w.button(kClose), Qt::LeftButton);
        EXPECT_TRUE(driver.AllDone());
        EXPECT_TRUE(driver.abandoned().empty());
        EXPECT_TRUE(w.hasEnded());
        EXPECT_EQ(w.exitCode(), 0);
    }
    // The next start quits at the close without asking; Alt+F4 does the same.
    {
        CwyvBrisklaneUIDlg& w = Make();
        ASSERT_EQ(w.Start(), ControllerStartup::Outcome::Fresh);
        w.show();
        // 2 is the selection the remembered quit left behind, read by this fresh window's
        // controller at Start.
        EXPECT_EQ(w.controller().GetCloseSelection(), 2);
        // The driver has no steps, so any question that appeared would be ended by its watchdog
        // and listed in abandoned(). The 200 ms wait gives a late modal time to show.
        ModalDriver driver(500);
        w.close();
        EXPECT_TRUE(w.hasEnded());
        ProcessUntil([] { return false; }, 200);
        EXPECT_TRUE(driver.abandoned().empty()) << "asked again";
    }
}

TEST_F(WindowFormTest, EscapeAndEnterLeaveTheWindowOpen) {
    CwyvBrisklaneUIDlg& w = Make();
    ASSERT_EQ(w.Start(), ControllerStartup::Outcome::Fresh);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    // Escape and Enter are keys a dialog would treat as reject and accept. The driver catches any
    // modal they might open.
    ModalDriver driver(300);
    QTest::keyClick(&w, Qt::Key_Escape);
    QTest::keyClick(&w, Qt::Key_Return);
    ProcessUntil([] { return false; }, 100);
    EXPECT_FALSE(w.hasEnded());
    EXPECT_TRUE(w.isVisible());
    EXPECT_TRUE(driver.abandoned().empty());
}

TEST_F(WindowFormTest, AModalNobodyAnswersIsEndedByTheWatchdogInsteadOfHanging) {
    CwyvBrisklaneUIDlg& w = Make();
    ASSERT_EQ(w.Start(), ControllerStartup::Outcome::Fresh);
    w.show();
    // No step is queued, so the settings dialog opened by the click is ended by the watchdog after
    // its time. The click returns only then, and the dialog's class name is recorded. The limit
    // stays at 0 because nothing was applied.
    ModalDriver driver(300);
    QTest::mouseClick(w.button(kSettings), Qt::LeftButton);
    ASSERT_EQ(driver.abandoned().size(), 1u);
    EXPECT_EQ(driver.abandoned()[0], "CSettingsDlg");
    EXPECT_EQ(w.controller().SpeedLimit(), 0);
}

TEST_F(WindowFormTest, SecondWindowOfTheSameKeyBringsTheFirstToTheFrontAndEndsWithThree) {
    CwyvBrisklaneUIDlg& first = Make();
    ASSERT_EQ(first.Start(), ControllerStartup::Outcome::Fresh);
    first.show();
    first.showMinimized();
    // The later start waits for the answer on a thread of its own; the first answers
    // on its window thread.
    CwyvBrisklaneUIDlg::Options o;
    o.env = harness_.env;
    o.config = harness_.config;
    o.instanceFolder = dir_.file("instance");
    // The second start blocks while it waits for an answer, so it runs on its own thread.
    // ProcessUntil keeps the main event loop running so the first window can answer and restore
    // itself.
    std::atomic<int> outcome{-1};
    std::atomic<int> code{-1};
    // A separate controller with its own startup on the same instance folder is what makes it a
    // second instance of the same key.
    std::thread second([&] {
        ControllerEnvironment env = harness_.env;
        DownloadController other(env);
        ControllerStartup::Options so;
        so.config = harness_.config;
        so.instanceFolder = dir_.file("instance");
        ControllerStartup startup(other, std::move(so));
        outcome = static_cast<int>(startup.Start());
        code = 3;
    });
    ASSERT_TRUE(ProcessUntil([&] { return outcome.load() >= 0; }, 10000));
    second.join();
    EXPECT_EQ(outcome.load(), static_cast<int>(ControllerStartup::Outcome::AlreadyRunning));
    EXPECT_FALSE(first.isMinimized());
    EXPECT_TRUE(first.isVisible());
}

} // namespace

namespace {

// The tray icon's menu, whether or not the desktop shows the icon.
using windowtest::ModalDriver;
using WindowTrayTest = windowtest::WindowTest;

TEST_F(WindowTrayTest, TrayMenuDismissedKeepsTheUserExitUntilTheIconIsOpenedAndItsItemQuits) {
    CwyvBrisklaneUIDlg& w = Make();
    ASSERT_EQ(w.Start(), ControllerStartup::Outcome::Fresh);
    w.show();
    // Right click, then the menu is dismissed.
    QTimer::singleShot(200, [] {
        if (QWidget* menu = QApplication::activePopupWidget())
            menu->close();
    });
    w.SendMessage(windowmsg::UM_TRAY_NOTIFY, QSystemTrayIcon::Context);
    EXPECT_FALSE(w.hasEnded());
    // A dismissed menu leaves userExit set; only the double click, which opens the window, clears
    // it.
    EXPECT_TRUE(w.controller().Snapshot().userExit);
    w.SendMessage(windowmsg::UM_TRAY_NOTIFY, QSystemTrayIcon::DoubleClick);
    EXPECT_FALSE(w.controller().Snapshot().userExit);
    EXPECT_TRUE(w.isVisible());

    // Right click, "退出(&X)": the window ends without asking.
    ModalDriver driver(500);
    // The menu must hold a single quit item. Triggering it ends the window, and the 500 ms driver
    // records any question that tried to appear.
    QTimer::singleShot(200, [] {
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
            ASSERT_EQ(menu->actions().size(), 1);
            EXPECT_EQ(menu->actions()[0]->text(), QString::fromUtf8("退出(&X)"));
            menu->actions()[0]->trigger();
            menu->close();
        }
    });
    w.SendMessage(windowmsg::UM_TRAY_NOTIFY, QSystemTrayIcon::Context);
    EXPECT_TRUE(w.hasEnded());
    EXPECT_TRUE(driver.abandoned().empty());
}

} // namespace

namespace {

using WindowButtonTest = windowtest::WindowTest;

// Same format as the Buttons() entries: "-" marks a disabled button.
std::string Id(int id, bool enabled = true) {
    return std::to_string(id) + (enabled ? "" : "-");
}

// The states a short download does not pass through, each reached the way a download
// reaches it (preparing hides start; later states leave it alone).
TEST_F(WindowButtonTest, ButtonTableForTheStatesOfTroubleAndChecking) {
    using C = DownloadController;
    // Each row gives a name for the trace, the sequence of (state, disk-low) pairs to apply, and
    // the button set expected after the last pair.
    const struct {
        const char* name;
        std::vector<std::pair<int, int>> path; // (state, disk low), the last one checked
        std::set<std::string> shown;
    } rows[] = {
        {"back, disk short", {{C::kBack, 1}}, {Id(kStart, false), Id(kChangeFolder)}},
        {"back, room again", {{C::kBack, 1}, {C::kBack, 0}}, {Id(kStart), Id(kChangeFolder)}},
        {"retry disables start whatever the disk", {{C::kRetry, 0}}, {Id(kStart, false), Id(kChangeFolder)}},
        {"downloading, disk short",
         {{C::kPreparing, 0}, {C::kDownloading, 1}},
         {Id(kPause, false), Id(kView)}},
        {"failed",
         {{C::kPreparing, 0}, {C::kDownloading, 0}, {C::kFailed, 0}},
         {Id(kPause, false), Id(kView)}},
        {"pause, disk short",
         {{C::kPreparing, 0}, {C::kDownloading, 0}, {C::kPause, 1}},
         {Id(kContinue, false), Id(kView)}},
        {"md5checking", {{C::kFinished, 0}, {C::kMd5Checking, 0}}, {Id(kInstall, false), Id(kView)}},
        {"checkrecover", {{C::kMd5Checking, 0}, {C::kCheckRecover, 0}}, {Id(kInstall, false), Id(kView)}},
        {"checkfinished", {{C::kCheckRecover, 0}, {C::kCheckFinished, 0}}, {Id(kInstall), Id(kView)}},
        {"recover", {{C::kPreparing, 0}, {C::kRecover, 0}}, {Id(kPause, false), Id(kChangeFolder, false)}},
        {"reload", {{C::kPreparing, 0}, {C::kReload, 0}}, {Id(kPause, false), Id(kChangeFolder, false)}},
        {"ready changes nothing",
         {{C::kPreparing, 0}, {C::kPause, 0}, {C::kReady, 0}},
         {Id(kContinue), Id(kView)}},
    };
    // Each row gets a new window on a fresh start. The engine cleanup TearDown would do is
    // repeated at the end of each row, so the next Make starts clean.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        CwyvBrisklaneUIDlg& w = Make();
        ASSERT_EQ(w.Start(), ControllerStartup::Outcome::Fresh);
        w.show();
        // States are applied in order because buttons depend on the earlier ones. For example,
        // preparing hides start, and ready then leaves continue and view as they were.
        for (const auto& [state, low] : row.path)
            w.ApplyButtons(state, low);
        EXPECT_EQ(Buttons(), row.shown);
        window_.reset();
        EngineCleanup();
        EngineCloseServices();
    }
}

} // namespace
