#pragma once
// A main window over a real controller and the real engine, on a test's own folders:
// the controller harness's data root, save place and resource file, its own folder for
// the single-instance objects and the skin files, and a recorder in place of the
// desktop's opener.
#include "../app/ControllerFixture.h"
#include "ModalDriver.h"

#include "app/ControllerSettings.h"
#include "engine/api/BrisklaneEngine.h"
#include "ui/window/CPictureButton.h"
#include "ui/window/CwyvBrisklaneUIDlg.h"
#include "ui/window/WindowIds.h"

#include <QDir>
#include <QImage>
#include <QMessageBox>
#include <QTest>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace windowtest {

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ControllerSettings::Reset();
        harness_.env.shellOpen = [this](const std::string& path, const std::string&) {
            std::lock_guard<std::mutex> g(openedLock_);
            opened_.push_back(path);
            return 42;
        };
    }
    void TearDown() override {
        window_.reset();
        EngineCleanup();
        EngineCloseServices();
    }

    CwyvBrisklaneUIDlg& Make() {
        CwyvBrisklaneUIDlg::Options o;
        o.env = harness_.env;
        o.config = harness_.config;
        o.instanceFolder = dir_.file("instance");
        o.skinFolder = QString::fromStdString(dir_.file("skin"));
        QDir().mkpath(o.skinFolder);
        window_.reset();
        window_ = std::make_unique<CwyvBrisklaneUIDlg>(std::move(o));
        return *window_;
    }

    std::vector<std::string> opened() {
        std::lock_guard<std::mutex> g(openedLock_);
        return opened_;
    }

    // The buttons shown, and which of them are enabled, as "id" and "id-" (disabled).
    std::set<std::string> Buttons() const {
        std::set<std::string> out;
        for (int id : {windowid::kStart, windowid::kPause, windowid::kContinue, windowid::kInstall,
                       windowid::kChangeFolder, windowid::kView}) {
            CPictureButton* b = window_->button(id);
            if (b->isVisibleTo(window_.get()))
                out.insert(std::to_string(id) + (b->isEnabled() ? "" : "-"));
        }
        return out;
    }

    // A screenshot of the window for people to look at, when BRISKLANE_SCREENSHOTS
    // names a folder.
    void Shot(const char* name) {
        const char* folder = std::getenv("BRISKLANE_SCREENSHOTS");
        if (!folder || !window_)
            return;
        QDir().mkpath(folder);
        window_->update();
        QApplication::processEvents();
        window_->Picture().save(QString("%1/%2.png").arg(folder, name));
    }
    static void ShotOf(QWidget* w, const char* name) {
        const char* folder = std::getenv("BRISKLANE_SCREENSHOTS");
        if (!folder)
            return;
        QDir().mkpath(folder);
        w->grab().save(QString("%1/%2.png").arg(folder, name));
    }

    testsupport::TempDir dir_;
    controllertest::ControllerHarness harness_{dir_.path()};
    std::unique_ptr<CwyvBrisklaneUIDlg> window_;
    std::mutex openedLock_;
    std::vector<std::string> opened_;
};

// The top-level message box showing text (a part of it), or null.
inline QMessageBox* MessageBoxWith(const QString& text) {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (box && box->isVisible() && box->text().contains(text))
            return box;
    }
    return nullptr;
}

} // namespace windowtest
