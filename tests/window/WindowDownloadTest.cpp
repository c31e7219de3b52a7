// A whole download driven by clicks on the window, over the real controller and engine
// and a private nginx: the folder, the settings with a speed limit, start, pause,
// continue, and install with its verification question. At each state the buttons
// shown and enabled, and the texts of the layout areas, are checked.
#include "WindowFixture.h"

#include "engine/core/QMd5.h"
#include "support/NginxServer.h"
#include "support/RandomBytes.h"
#include "ui/window/CSettingsDlg.h"
#include "ui/window/CSkinListCtrl.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>

#include <filesystem>

namespace {

using namespace windowid;
using windowtest::MessageBoxWith;
using windowtest::ModalDriver;
using windowtest::ProcessUntil;

// Four package sizes, each a whole or half multiple of 1048576 bytes plus a small odd remainder,
// so no file is an exact multiple of 1 MiB; together they come to 6295573 bytes.
const size_t kSizes[4] = {1048576 + 17, 1572864 + 3, 1572864 + 4096, 2 * 1048576 + 1};

// Builds one entry in the format Buttons() returns: the plain id for an enabled button, the id
// with a trailing "-" for a disabled one. For example, Id(kInstall, false) matches a shown but
// disabled install button.
std::string Id(int id, bool enabled = true) {
    return std::to_string(id) + (enabled ? "" : "-");
}

QString U(const char* utf8) {
    return QString::fromUtf8(utf8);
}

class WindowDownloadTest : public windowtest::WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        // GTEST_SKIP inside SetUp stops the test body from running, so machines without nginx
        // report a skip rather than a failure.
        if (testsupport::NginxServer::Program().empty())
            GTEST_SKIP() << "nginx is not installed";
        std::filesystem::create_directories(dir_.file("www"));
        std::filesystem::create_directories(dir_.file("nginx"));
        std::filesystem::create_directories(dir_.file("games"));
        // The package files are written under www before the server starts, because the server
        // serves that folder. Each file gets its own size and its own second argument to
        // RandomBytes.
        for (int i = 0; i < 4; ++i) {
            contents_[i] = testsupport::RandomBytes(kSizes[i], 31 + i);
            testsupport::WriteFile(dir_.file("www/") + harness_.config.fileNames[i], contents_[i]);
        }
        ASSERT_TRUE(server_.Start(dir_.file("www"), dir_.file("nginx")));
        // The URLs can only be built after Start, because the port is known only once the server
        // is running.
        for (int i = 0; i < 4; ++i) {
            harness_.config.packageUrls[i] =
                "http://127.0.0.1:" + std::to_string(server_.port()) + "/" + harness_.config.fileNames[i];
            harness_.config.expectedSizes[i] = kSizes[i];
            // Size and MD5 come from the same bytes that were served, so the install step's
            // verification should pass unless the download corrupts a file.
            harness_.config.expectedMd5[i] = Md5Hex(contents_[i].data(), contents_[i].size());
        }
    }

    // A settings run: the limit box and value (empty: unticked), applied.
    static ModalDriver::Step ApplyLimit(QString value) {
        // Returns false for any modal that is not the settings dialog, so the step stays pending
        // until that dialog appears. An empty value unticks the limit box and leaves the text
        // alone.
        return [value](QWidget* modal) {
            auto* dialog = qobject_cast<CSettingsDlg*>(modal);
            if (!dialog)
                return false;
            dialog->findChild<QCheckBox*>("1015")->setChecked(!value.isEmpty());
            if (!value.isEmpty())
                dialog->findChild<QLineEdit*>("1022")->setText(value);
            // The click is queued, so the apply runs from the dialog's own event loop after this
            // step has returned.
            QMetaObject::invokeMethod(dialog->findChild<QPushButton*>("1029"), &QPushButton::click,
                                      Qt::QueuedConnection);
            return true;
        };
    }

    std::string SavedFile(int i) const {
        // The chosen folder gets the package folder name appended (see the folder check in the
        // test), and each file lands directly inside it.
        return dir_.file("games") + "/Orlanta10117/" + harness_.config.fileNames[i];
    }

    std::string contents_[4];
    testsupport::NginxServer server_;
};

TEST_F(WindowDownloadTest, ClicksTakeThePackageFromStartToTheInstaller) {
    CwyvBrisklaneUIDlg& w = Make();
    // Fresh means no other instance was holding the instance folder, so the window starts in its
    // ready state.
    ASSERT_EQ(w.Start(), ControllerStartup::Outcome::Fresh);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    EXPECT_EQ(w.windowTitle(), U("Vellmar下载器"));
    // Before anything is chosen, only start and change-folder are shown, and both are enabled.
    EXPECT_EQ(Buttons(), (std::set<std::string>{Id(kStart), Id(kChangeFolder)}));
    EXPECT_EQ(w.AreaText(kLabelArea), U("保存位置:"));
    EXPECT_EQ(w.AreaText(kProgressLabelArea), U("当前进度:"));
    EXPECT_EQ(w.AreaText(kPercentArea), "0.00%");
    EXPECT_TRUE(w.AreaText(kCompletionArea).isEmpty());
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(w.fileList()->text(i, 0).toStdString(), harness_.config.fileNames[i]);
    Shot("1-ready");

    // The folder: the chooser opens where the package would go, the choice gets the
    // package's folder name.
    const QString games = QString::fromStdString(dir_.file("games"));
    {
        ModalDriver driver;
        driver.Then([&](QWidget* modal) {
            auto* chooser = qobject_cast<QFileDialog*>(modal);
            if (!chooser)
                return false;
            ShotOf(chooser, "folder-chooser");
            // Typed into the name field, as a user may: the model below loads late.
            chooser->findChild<QLineEdit*>("fileNameEdit")->setText(games);
            QMetaObject::invokeMethod(chooser, &QDialog::accept, Qt::QueuedConnection);
            return true;
        });
        QTest::mouseClick(w.button(kChangeFolder), Qt::LeftButton);
        // AllDone means every queued step matched a modal. An empty abandoned() means no modal had
        // to be ended by the watchdog.
        EXPECT_TRUE(driver.AllDone());
        EXPECT_TRUE(driver.abandoned().empty());
    }
    // The folder picked was games, and the window appends the package's folder name to it.
    EXPECT_EQ(w.saveFolder(), games + "/Orlanta10117");
    EXPECT_EQ(w.AreaText(kFolderArea), games + "/Orlanta10117");

    // The settings: 5 and 30001 are refused with a warning and the dialog stays; 10 is
    // taken.
    {
        ModalDriver driver;
        // Trace of the phases: 0 ticks the box and tries 5, giving 1; the warning closes, giving
        // 2; 2 tries 30001, giving 3; the second warning closes, 10 is entered and applied, and
        // the step ends. While no warning is visible yet, the step returns false and the phase
        // does not move.
        int phase = 0;
        driver.Then([&](QWidget* modal) {
            auto* dialog = qobject_cast<CSettingsDlg*>(modal);
            if (!dialog)
                return false;
            auto* apply = dialog->findChild<QPushButton*>("1029");
            auto* edit = dialog->findChild<QLineEdit*>("1022");
            if (phase == 0) {
                EXPECT_EQ(edit->text(), U("无限制"));
                EXPECT_FALSE(edit->isEnabled());
                dialog->findChild<QCheckBox*>("1015")->setChecked(true);
                // Ticking the box replaces the disabled edit's text with 200.
                EXPECT_EQ(edit->text(), "200");
                ShotOf(dialog, "settings");
            }
            if (phase == 0 || phase == 2) {
                edit->setText(phase == 0 ? "5" : "30001");
                QMetaObject::invokeMethod(apply, &QPushButton::click, Qt::QueuedConnection);
                ++phase;
                return false;
            }
            QMessageBox* warning = MessageBoxWith(U("请重新设置限速"));
            if (!warning)
                return false;
            EXPECT_EQ(warning->windowTitle(), U("警告"));
            // The warning is not modal, so the modal the driver keeps handing over is still the
            // settings dialog, and the warning has to be looked up by its text.
            EXPECT_FALSE(warning->isModal());
            EXPECT_TRUE(dialog->isVisible());
            if (phase == 1)
                ShotOf(warning, "settings-warning");
            warning->close();
            if (phase == 3) {
                edit->setText("10");
                QMetaObject::invokeMethod(apply, &QPushButton::click, Qt::QueuedConnection);
                return true;
            }
            ++phase;
            return false;
        });
        QTest::mouseClick(w.button(kSettings), Qt::LeftButton);
        EXPECT_TRUE(driver.AllDone());
        EXPECT_TRUE(driver.abandoned().empty());
    }
    // The new limit reaches the controller asynchronously, so it is polled for up to 5 s. The next
    // line checks that it was also stored in the settings.
    ASSERT_TRUE(ProcessUntil([&] { return w.controller().SpeedLimit() == 10; }, 5000));
    EXPECT_EQ(ControllerSettings::SpeedLimit(), 10);

    // Start: the pause button at once, then the download's own set.
    QTest::mouseClick(w.button(kStart), Qt::LeftButton);
    // Checked right after the click, before the state has changed: pause already replaces start,
    // while change-folder is still shown.
    EXPECT_EQ(Buttons(), (std::set<std::string>{Id(kPause), Id(kChangeFolder)}));
    ASSERT_TRUE(ProcessUntil([&] { return w.state() == DownloadController::kDownloading; }, 30000))
        << w.state();
    // Once the controller reports downloading, view replaces change-folder.
    EXPECT_EQ(Buttons(), (std::set<std::string>{Id(kPause), Id(kView)}));
    // The pattern allows an optional leading space before a percentage with exactly two decimals,
    // for example " 3.25%".
    EXPECT_TRUE(w.AreaText(kPercentArea).contains(QRegularExpression("^ ?[0-9]+\\.[0-9]{2}%$")))
        << w.AreaText(kPercentArea).toStdString();
    // The size area fills in after the first progress update, so it is polled for up to 3 s.
    ASSERT_TRUE(ProcessUntil([&] { return !w.AreaText(kSizeArea).isEmpty(); }, 3000));
    EXPECT_EQ(w.controller().Snapshot().savePath, dir_.file("games") + "/Orlanta10117");
    Shot("2-downloading");

    QTest::mouseClick(w.button(kPause), Qt::LeftButton);
    ASSERT_TRUE(ProcessUntil([&] { return w.state() == DownloadController::kPause; }, 5000)) << w.state();
    EXPECT_EQ(Buttons(), (std::set<std::string>{Id(kContinue), Id(kView)}));
    Shot("3-paused");

    QTest::mouseClick(w.button(kContinue), Qt::LeftButton);
    // After continue, either the resume state or the downloading state counts as running again.
    ASSERT_TRUE(ProcessUntil(
        [&] {
            return w.state() == DownloadController::kResume || w.state() == DownloadController::kDownloading;
        },
        5000))
        << w.state();
    EXPECT_EQ(Buttons(), (std::set<std::string>{Id(kPause), Id(kView)}));

    // No limit: the rest comes at once.
    {
        ModalDriver driver;
        // An empty value unticks the limit, which stores 0, meaning no limit; the test then waits
        // for the limit to leave 10.
        driver.Then(ApplyLimit({}));
        QTest::mouseClick(w.button(kSettings), Qt::LeftButton);
        EXPECT_TRUE(driver.AllDone());
    }
    ASSERT_TRUE(ProcessUntil([&] { return w.controller().SpeedLimit() != 10; }, 5000));
    EXPECT_EQ(ControllerSettings::SpeedLimit(), 0);
    // Without a limit, the rest should finish within the 60 s bound.
    ASSERT_TRUE(ProcessUntil([&] { return w.state() == DownloadController::kFinished; }, 60000)) << w.state();
    EXPECT_EQ(Buttons(), (std::set<std::string>{Id(kInstall), Id(kView)}));
    EXPECT_EQ(w.AreaText(kCompletionArea), U("下载完成"));
    EXPECT_TRUE(w.AreaText(kStatusArea).isEmpty());
    Shot("4-finished");
    // Each saved file must match the served bytes exactly, byte for byte.
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(testsupport::ReadFile(SavedFile(i)) == contents_[i]) << i;

    // Install: the question, yes; the check runs and the installer starts; the window
    // closes as the installer takes over.
    std::set<int> states;
    // Polls every 10 ms and records every state it sees. The negated kMd5Checking value marks that
    // the verifying screenshot has already been taken, so it is taken once.
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        states.insert(w.state());
        if (w.state() == DownloadController::kMd5Checking) {
            if (!states.count(-DownloadController::kMd5Checking)) {
                states.insert(-DownloadController::kMd5Checking);
                Shot("5-verifying");
            }
            // While checking, install stays shown but disabled, and the status and progress labels
            // switch to their verification texts.
            EXPECT_EQ(Buttons(), (std::set<std::string>{Id(kInstall, false), Id(kView)}));
            EXPECT_EQ(w.AreaText(kStatusArea), U("文件验证中..."));
            EXPECT_EQ(w.AreaText(kProgressLabelArea), U("验证进度:"));
        }
    });
    sampler.start(10);
    ModalDriver driver;
    driver.Then([&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (!box)
            return false;
        EXPECT_EQ(box->windowTitle(), U("Vellmar下载器"));
        ShotOf(box, "verify-question");
        // Answering yes starts the check; the click is queued so the box's own loop handles it.
        QMetaObject::invokeMethod(box->button(QMessageBox::Yes), &QPushButton::click, Qt::QueuedConnection);
        return true;
    });
    QTest::mouseClick(w.button(kInstall), Qt::LeftButton);
    ASSERT_TRUE(ProcessUntil([&] { return w.hasEnded(); }, 60000)) << w.state();
    EXPECT_TRUE(driver.AllDone());
    EXPECT_TRUE(driver.abandoned().empty());
    // kExitDone is the code the window ends with once the installer has been handed off.
    EXPECT_EQ(w.exitCode(), CwyvBrisklaneUIDlg::kExitDone);
    // The check may pass quicker than a poll; its figure stays.
    EXPECT_EQ(w.controller().GetCheckProgress(), 10000u);
    // The install goes through the recorder in place of the desktop opener, and exactly one path
    // is opened: the first saved file.
    ASSERT_EQ(opened().size(), 1u);
    EXPECT_EQ(opened()[0], SavedFile(0));
}

} // namespace
