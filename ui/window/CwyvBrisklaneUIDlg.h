#pragma once
// The main window: caption-less and cut to shape from its background, it shows the
// controller's snapshot over the skin and turns clicks into controller operations. It
// owns the controller and runs the shared start-up sequence. Two periodic timers (of
// the controller's, on threads of their own) poll and tick the controller; what they
// found is queued to the window's thread, which alone touches the widgets.
#include "app/ControllerConfig.h"
#include "app/ControllerEnvironment.h"
#include "app/ControllerStartup.h"
#include "app/ControllerView.h"
#include "ui/window/SkinBitmaps.h"
#include "ui/window/WindowIds.h"

#include <QPoint>
#include <QRect>
#include <QString>
#include <QWidget>

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>

class CExitWndSetDlg;
class CPictureButton;
class CSettingsDlg;
class CSkinListCtrl;
class ControllerTimers;
class DownloadController;
class QSocketNotifier;
class QSystemTrayIcon;
class WindowFrontEnd;

class CwyvBrisklaneUIDlg : public QWidget {
    Q_OBJECT
public:
    enum ExitCode { kExitDone = 0, kExitAlreadyRunning = 3, kExitInterrupted = 130 };

    struct Options {
        ControllerEnvironment env; // its frontEnd is the window's own
        std::optional<ControllerConfig> config;
        bool singleInstance = true;
        std::string instanceFolder;
        // Where "res/bg.bmp" and "res/bg2.bmp" are looked for; empty: the current folder.
        QString skinFolder;
    };

    explicit CwyvBrisklaneUIDlg(Options options);
    ~CwyvBrisklaneUIDlg() override;

    // The start: the controller's start-up, the primary button and the timers. Ends
    // the window at once when another instance answered (exit 3) or the start failed.
    ControllerStartup::Outcome Start();
    bool hasEnded() const { return ended_; }
    int exitCode() const { return exitCode_; }

    // Messages: posted ones are queued to the window's thread, sent ones run now.
    void PostMessage(int message, int wParam);
    int SendMessage(int message, int wParam);
    // A control's command, as a click on it gives.
    void OnCommand(int id);
    // The program is asked to end from outside (a signal): the user's exit, no questions.
    void Interrupt();

    // --- What the window shows (tests, screenshots).
    CPictureButton* button(int id) const;
    CSkinListCtrl* fileList() const { return list_; }
    CSettingsDlg* settingsDialog() const { return settings_.get(); }
    CExitWndSetDlg* exitDialog() const { return exit_.get(); }
    QRect layout(int area) const { return layout_[area]; }
    // The text drawn in a layout area; empty where nothing is drawn.
    QString AreaText(int area) const;
    bool collapsed() const { return collapsed_; }
    int state() const { return state_; }
    DownloadController& controller() { return *controller_; }
    const QString& saveFolder() const { return saveFolder_; }
    bool inTray() const { return inTray_; }
    // The buttons for a controller state and disk flag, as a status tick that saw them
    // change applies them (the table only changes what the state names).
    void ApplyButtons(int state, int diskLow);
    // Collapses or expands, as a release on the fold tab does.
    void ToggleCollapse();
    // The outline for a form: collapsed from its background's key colour, expanded plain.
    QRegion Shape(bool collapsed);
    // The window drawn as it is, cut to its outline (screenshots).
    QImage Picture();

signals:
    // The window is gone (destroyed): the program ends with code.
    void ended(int code);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void PlaceControls();
    CPictureButton* MakeButton(int id, QRect place, const windowid::ButtonArt& art);
    void FillList();
    void OnStatusTimer(int state);
    void OnRefreshTimer(int state);
    void UpdateProgressBars();
    void OnFolderButton();
    void OpenFolder(const std::string& path);
    void OnClose();
    void ToTray();
    void OnTrayActivated(int reason);
    void BringToFront();
    void OnCancel();
    // The end of the window: timers off, the controller's exit procedure, the signal.
    void Destroy(int code);
    void ShapeButtons();
    void DrawTexts(QPainter& p);
    void DrawBars(QPainter& p);
    const QPixmap& Background(bool collapsed);

    Options options_;
    SkinBitmaps bitmaps_;
    std::unique_ptr<WindowFrontEnd> frontEnd_;
    std::unique_ptr<DownloadController> controller_;
    std::unique_ptr<ControllerStartup> startup_;
    std::unique_ptr<ControllerTimers> timers_;
    std::unique_ptr<CSettingsDlg> settings_;
    std::unique_ptr<CExitWndSetDlg> exit_;
    std::map<int, CPictureButton*> buttons_;
    CSkinListCtrl* list_ = nullptr;
    std::array<QRect, windowid::kAreaCount> layout_{};
    QSocketNotifier* activation_ = nullptr;
    QSystemTrayIcon* tray_ = nullptr;

    ControllerView view_; // the snapshot the last timer took
    double downloadPercent_ = 0, checkPercent_ = 0, repairPercent_ = 0;
    double shownDownloadPercent_ = -1, shownCheckPercent_ = -1;
    int barState_ = -1;
    QString saveFolder_;
    int speedLimit_ = 0;
    int state_ = 1;
    int diskLow_ = 0;
    int buttonState_ = 1, buttonDiskLow_ = 0;
    int initResult_ = 0;
    unsigned repairRepaints_ = 0;
    CPictureButton* primary_ = nullptr;
    bool collapsed_ = true;
    bool inTray_ = false;
    bool started_ = false;
    bool ended_ = false;
    int exitCode_ = kExitDone;
    bool dragging_ = false;
    QPoint dragOffset_;
    std::atomic<bool> pollQueued_{false};
    std::atomic<bool> tickQueued_{false};
};
