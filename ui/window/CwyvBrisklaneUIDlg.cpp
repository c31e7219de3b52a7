/*
 * The main frameless window that puts the download controller on screen. The constructor builds
 * the front end, controller, timers, dialogs, buttons and file list, and Start must then be called
 * once to run startup and begin the timers. Timer ticks are queued onto the GUI thread: the status
 * tick refreshes the snapshot, the progress bars and the button set, and the refresh tick repaints
 * the text areas and the list. SendMessage and PostMessage carry numbered messages from dialogs,
 * the front end and the tray to the controller. Destroy tears everything down, and after it ended_
 * silences all handlers.
 */
#include "ui/window/CwyvBrisklaneUIDlg.h"

#include "app/ControllerSettings.h"
#include "app/ControllerState.h"
#include "app/ControllerTexts.h"
#include "app/ControllerTimers.h"
#include "app/DownloadController.h"
#include "engine/api/BrisklaneEngine.h"
#include "platform/MessageSink.h"
#include "platform/Paths.h"
#include "platform/ShellOpen.h"
#include "platform/SingleInstance.h"
#include "ui/window/CExitWndSetDlg.h"
#include "ui/window/CMemDCEx.h"
#include "ui/window/CPictureButton.h"
#include "ui/window/CSettingsDlg.h"
#include "ui/window/CSkinListCtrl.h"
#include "ui/window/CSkinVerticleScrollbar.h"
#include "ui/window/WindowFrontEnd.h"
#include "ui/window/WindowMessages.h"
#include "ui/window/WindowShape.h"
#include "ui/window/WindowText.h"
#include "ui/window/WindowTexts.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QIcon>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QUrl>
#include <QWindow>

#include <cstdio>

using namespace windowid;
using windowtext::FromGbk;
using windowtext::FromPath;
using S = ControllerState;

namespace {

constexpr unsigned kNoticeType = 0x40; // information icon

// A cell height of 18 (the skin's font height) is an em of about 13 pixels.
constexpr int kTextPixels = 13;

// Setting the size in pixels rather than points keeps the text the height the fixed layout areas
// expect.
QFont TextFont() {
    QFont f(QString::fromUtf8("微软雅黑"));
    f.setPixelSize(kTextPixels);
    f.setWeight(QFont::Normal);
    f.setStyleHint(QFont::SansSerif);
    return f;
}

// COLORREF values as the skin names them, 0x00BBGGRR.
QColor FromColorRef(unsigned ref) {
    // Example: 0x918272 gives red 0x72, green 0x82, blue 0x91.
    return QColor(ref & 0xFF, (ref >> 8) & 0xFF, (ref >> 16) & 0xFF);
}

const QColor kWhite = FromColorRef(0xFFFFFF);
const QColor kGrey = FromColorRef(0x918272);
const QColor kBlue = FromColorRef(0xFFC14F);

// These are the states in which the bar shows check progress instead of the download track.
// UpdateProgressBars and DrawBars both test them.
bool Checking(int state) {
    return state == S::kMd5Checking || state == S::kCheckRecover || state == S::kCheckFinished ||
           state == S::kInstalling;
}

// The value is in hundredths: 4567 gives "45.67%", and 5 gives "0.05%".
QString Percent(unsigned hundredths) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%3.2f%%", hundredths / 100.0);
    return QString::fromLatin1(buffer);
}

} // namespace

// The front end must exist before the controller, because the controller is built from env, which
// by then points at it. The primary-action hook goes through SendMessage, so it is ignored once
// the window has ended.
CwyvBrisklaneUIDlg::CwyvBrisklaneUIDlg(Options options) : QWidget(nullptr), options_(std::move(options)) {
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowSystemMenuHint);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setObjectName("102");
    WindowFrontEnd::Hooks hooks;
    hooks.primaryAction = [this] { SendMessage(windowmsg::UM_PRIMARY_ACTION, 0); };
    // The installer started: the controller has recorded why the program ends.
    hooks.closeWindow = [this] { Destroy(kExitDone); };
    frontEnd_ = std::make_unique<WindowFrontEnd>(this, std::move(hooks));
    options_.env.frontEnd = frontEnd_.get();
    controller_ = std::make_unique<DownloadController>(options_.env);
    timers_ = std::make_unique<ControllerTimers>(*controller_);
    // Settings messages are queued and take effect on a later event-loop turn. Exit-dialog
    // messages reach the controller at once, before OnClose reads the choice.
    settings_ = std::make_unique<CSettingsDlg>([this](int m, int w) { PostMessage(m, w); }, this);
    exit_ = std::make_unique<CExitWndSetDlg>([this](int m, int w) { SendMessage(m, w); }, this);

    // The window opens collapsed at the screen origin. layout_ rectangles are fixed pixel areas
    // that serve both for drawing text and for partial repaints.
    move(0, 0);
    setFixedSize(kWidth, kCollapsedHeight);
    PlaceControls();

    layout_[kVersionArea] = Ltrb(9, 205, 130, 230);
    layout_[kLabelArea] = Ltrb(190, 205, 250, 230);
    layout_[kFolderArea] = Ltrb(255, 205, 367, 230);
    layout_[kSizeArea] = Ltrb(9, 260, 124, 280);
    layout_[kStatusArea] = Ltrb(129, 260, 204, 280);
    layout_[kBarArea] = Ltrb(11, 244, 297, 256);
    // The completion area spans the status, progress label and percent areas. AreaText leaves
    // those three empty in complete states, so only the completion text shows there.
    layout_[kCompletionArea] = Ltrb(129, 260, 312, 280);
    layout_[kProgressLabelArea] = Ltrb(209, 260, 259, 280);
    layout_[kPercentArea] = Ltrb(262, 260, 312, 280);
}

CwyvBrisklaneUIDlg::~CwyvBrisklaneUIDlg() {
    // If the window has already ended and startup is gone, this returns at once.
    Destroy(exitCode_);
}

// The button's object name is its id, and each click reaches OnCommand with that id. The window
// parents the button, and buttons_ indexes it.
CPictureButton* CwyvBrisklaneUIDlg::MakeButton(int id, QRect place, const ButtonArt& art) {
    auto* b = new CPictureButton(bitmaps_, this);
    b->setObjectName(QString::number(id));
    b->move(place.topLeft());
    b->SetBitmaps(art.normal, art.pressed, art.hover, 0, art.disabled, true);
    connect(b, &QAbstractButton::clicked, this, [this, id] { OnCommand(id); });
    buttons_[id] = b;
    return b;
}

void CwyvBrisklaneUIDlg::PlaceControls() {
    // The four large buttons share one place and all start hidden; Start shows one of them. View
    // shares the folder button's place and replaces it only through ApplyButtons.
    MakeButton(kStart, kLargeButtonPlace, kStartArt)->hide();
    MakeButton(kPause, kLargeButtonPlace, kPauseArt)->hide();
    MakeButton(kContinue, kLargeButtonPlace, kContinueArt)->hide();
    MakeButton(kInstall, kLargeButtonPlace, kInstallArt)->hide();
    MakeButton(kChangeFolder, kFolderButtonPlace, kFolderArt);
    MakeButton(kView, kFolderButtonPlace, kFolderArt)->hide();
    MakeButton(kSettings, kSettingsPlace, kSettingsArt);
    MakeButton(kMinimise, kMinimisePlace, kMinimiseArt);
    MakeButton(kClose, kClosePlace, kCloseArt);
    list_ = new CSkinListCtrl(this);
    list_->setObjectName(QString::number(kFileList));
    list_->setGeometry(kListCollapsed);
    list_->InitSkin(bitmaps_);
    list_->SetRowCount(kPackageFileCount);
    // Place puts the scroll bar beside the list. The bar is then hidden again because the
    // collapsed window has no room for it; ToggleCollapse shows it when expanding.
    list_->Place(kListCollapsed);
    list_->ShowWithBar(true);
    list_->scrollBar()->hide();
}

// Each large button is clipped to the key-colour outline of its normal bitmap, so the skin bitmaps
// must be available; Start calls this last.
void CwyvBrisklaneUIDlg::ShapeButtons() {
    const std::pair<int, int> shaped[] = {{kStart, kStartArt.normal},
                                          {kPause, kPauseArt.normal},
                                          {kContinue, kContinueArt.normal},
                                          {kInstall, kInstallArt.normal}};
    for (const auto& [id, bitmap] : shaped) {
        CPictureButton* b = buttons_[id];
        b->setMask(WindowShape::FromKeyColour(b->size(), bitmaps_.Resource(bitmap).toImage(),
                                              WindowShape::kAllRows, WindowShape::kAllRows));
    }
}

// The expanded window is a plain rectangle. The collapsed one follows the key colour of its
// background bitmap, over the given row range.
QRegion CwyvBrisklaneUIDlg::Shape(bool collapsed) {
    if (!collapsed)
        return WindowShape::Plain(QSize(kWidth, kExpandedHeight));
    return WindowShape::FromKeyColour(QSize(kWidth, kCollapsedHeight),
                                      bitmaps_.Resource(kCollapsedBackground).toImage(), kShapeFirstRow,
                                      kShapeLastRow);
}

// This expects view_.files to hold at least kPackageFileCount entries. It rewrites both columns of
// every row on each call.
void CwyvBrisklaneUIDlg::FillList() {
    for (int row = 0; row < kPackageFileCount; ++row) {
        list_->SetText(row, 0, FromGbk(view_.files[row].name));
        list_->SetText(row, 1, FromGbk(view_.files[row].status));
    }
}

ControllerStartup::Outcome CwyvBrisklaneUIDlg::Start() {
    using Outcome = ControllerStartup::Outcome;
    // Start runs only once; a second call returns Failed and does nothing else.
    if (started_)
        return Outcome::Failed;
    started_ = true;
    ControllerStartup::Options start;
    start.config = options_.config;
    start.singleInstance = options_.singleInstance;
    start.instanceFolder = options_.instanceFolder;
    start.onActivate = [this] { BringToFront(); };
    startup_ = std::make_unique<ControllerStartup>(*controller_, std::move(start));
    const Outcome outcome = startup_->Start();
    // A second instance ends here without timers, without a message sink and without emitting
    // ended. The caller reads the outcome and exitCode_.
    if (outcome == Outcome::AlreadyRunning) {
        startup_.reset();
        ended_ = true;
        exitCode_ = kExitAlreadyRunning;
        return outcome;
    }
    WindowFrontEnd* front = frontEnd_.get();
    platform::SetMessageSink(
        [front](const platform::ShownMessage& m) { front->ShowNotice(m.text, m.caption, m.type); });
    // When another instance signals, the socket becomes readable and HandlePending runs;
    // onActivate then brings this window forward.
    if (platform::SingleInstance* instance = startup_->Instance();
        instance && instance->activationFd() >= 0) {
        activation_ = new QSocketNotifier(instance->activationFd(), QSocketNotifier::Read, this);
        connect(activation_, &QSocketNotifier::activated, this, [this] {
            if (startup_ && startup_->Instance())
                startup_->Instance()->HandlePending();
        });
    }

    view_ = controller_->Snapshot();
    FillList();
    initResult_ = startup_->InitResult();
    bool failed = outcome == Outcome::Failed;
    // An expired build shows its message, opens its link and then goes down the failure path.
    if (outcome == Outcome::Expired) {
        QMessageBox box(QMessageBox::Information, FromGbk(texts::kCaption),
                        FromGbk(startup_->ExpiryMessage()), QMessageBox::Ok, this);
        box.exec();
        QDesktopServices::openUrl(QUrl(QString::fromStdString(startup_->ExpiryUrl())));
        failed = true;
    }
    if (!failed) {
        // A positive init result means a download is already under way, so Pause is shown instead
        // of Start.
        primary_ = buttons_[initResult_ > 0 ? kPause : kStart];
        primary_->show();
        // The timer callbacks queue their handlers onto the GUI thread. Each atomic flag allows
        // only one queued call per timer, so ticks arriving while one waits are dropped, and the
        // waiting call keeps the state it was queued with. The flag is cleared before the handler
        // runs, so a tick during the handler queues again.
        timers_->Start(
            [this](int state) {
                if (!pollQueued_.exchange(true))
                    QMetaObject::invokeMethod(
                        this,
                        [this, state] {
                            pollQueued_.store(false);
                            OnStatusTimer(state);
                        },
                        Qt::QueuedConnection);
            },
            [this](int state) {
                if (!tickQueued_.exchange(true))
                    QMetaObject::invokeMethod(
                        this,
                        [this, state] {
                            tickQueued_.store(false);
                            OnRefreshTimer(state);
                        },
                        Qt::QueuedConnection);
            });
    } else {
        controller_->MarkUserExit();
        // Destroy is queued, so Start returns its outcome before ended is emitted.
        QMetaObject::invokeMethod(
            this, [this] { Destroy(kExitDone); }, Qt::QueuedConnection);
    }
    saveFolder_ = FromPath(view_.savePath);
    // With no saved path, the default is the skin's folder name under the home directory.
    if (saveFolder_.isEmpty())
        saveFolder_ = QDir::home().filePath(FromGbk(texts::kWinSaveFolderName));
    setWindowTitle(FromGbk(texts::kCaption));
    const QIcon icon(":/art/icons/128.png");
    setWindowIcon(icon);
    setMask(Shape(true));
    ShapeButtons();
    return outcome;
}

void CwyvBrisklaneUIDlg::PostMessage(int message, int wParam) {
    QMetaObject::invokeMethod(
        this, [this, message, wParam] { SendMessage(message, wParam); }, Qt::QueuedConnection);
}

// Handled settings and action messages return 1; the tray message and unknown ones return 0, as
// does everything after the window has ended. Shutdown and P2P are reread from ControllerSettings
// rather than taken from wParam.
int CwyvBrisklaneUIDlg::SendMessage(int message, int wParam) {
    if (ended_)
        return 0;
    switch (message) {
    case windowmsg::UM_CLOSE_SELECTION:
        controller_->SetCloseSelection(static_cast<unsigned>(wParam));
        return 1;
    case windowmsg::UM_SPEED_LIMIT:
        speedLimit_ = wParam;
        ControllerSettings::SetSpeedLimit(wParam);
        controller_->SetSpeedLimit(wParam);
        return 1;
    case windowmsg::UM_SHUTDOWN_WHEN_DONE:
        controller_->SetShutdownWhenDone(ControllerSettings::ShutdownWhenDone());
        return 1;
    case windowmsg::UM_P2P_SWITCH:
        controller_->SetP2PEnabled(ControllerSettings::P2PEnabled());
        return 1;
    case windowmsg::UM_PRIMARY_ACTION:
        controller_->PrimaryAction();
        return 1;
    case windowmsg::UM_TRAY_NOTIFY:
        OnTrayActivated(wParam);
        return 0;
    default:
        return 0;
    }
}

void CwyvBrisklaneUIDlg::OnCommand(int id) {
    if (ended_)
        return;
    switch (id) {
    case kStart:
        controller_->PrimaryAction();
        // Start swaps to Pause only if the action neither ended the window nor hit low disk space.
        // Otherwise the status timer settles the buttons.
        if (!ended_ && !controller_->IsDiskSpaceLow()) {
            buttons_[kPause]->show();
            buttons_[kStart]->hide();
        }
        break;
    case kInstall:
    case kPause:
    case kContinue:
        controller_->PrimaryAction();
        break;
    case kChangeFolder:
    case kView:
        OnFolderButton();
        break;
    case kMinimise:
        showMinimized();
        break;
    case kClose:
        OnClose();
        break;
    case kSettings:
        settings_->exec();
        break;
    case kCancel:
        OnCancel();
        break;
    default:
        break;
    }
}

CPictureButton* CwyvBrisklaneUIDlg::button(int id) const {
    // Unlike buttons_[id], the lookup inserts nothing and gives null for an unknown id.
    auto it = buttons_.find(id);
    return it == buttons_.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------------------------
// Timers

void CwyvBrisklaneUIDlg::OnStatusTimer(int state) {
    // The buttons are reapplied only when the state or the disk-low flag differs from what was
    // last applied, so repeated ticks in one state cost nothing.
    if (ended_)
        return;
    state_ = state;
    view_ = controller_->Snapshot();
    UpdateProgressBars();
    diskLow_ = view_.diskSpaceLow ? 1 : 0;
    if (state_ != buttonState_ || diskLow_ != buttonDiskLow_) {
        buttonState_ = state_;
        buttonDiskLow_ = diskLow_;
        ApplyButtons(state_, diskLow_);
    }
}

void CwyvBrisklaneUIDlg::UpdateProgressBars() {
    // Progress arrives in hundredths of a percent: 4567 becomes 45.67, and 12000 is capped at 100.
    // An unchanged value in an unchanged state returns before any repaint. In checking states only
    // the check value is capped and compared.
    downloadPercent_ = view_.downloadProgress / 100.0;
    if (!Checking(state_)) {
        if (downloadPercent_ > 100)
            downloadPercent_ = 100;
        else if (state_ == barState_ && downloadPercent_ == shownDownloadPercent_)
            return;
    } else {
        checkPercent_ = view_.checkProgress / 100.0;
        if (checkPercent_ > 100)
            checkPercent_ = 100;
        else if (state_ == barState_ && checkPercent_ == shownCheckPercent_)
            return;
        shownCheckPercent_ = checkPercent_;
        repairPercent_ = view_.repairProgress / 100.0;
    }
    barState_ = state_;
    shownDownloadPercent_ = downloadPercent_;
    // Only the bar strip is invalidated; the text areas belong to the refresh timer.
    update(layout_[kBarArea]);
}

void CwyvBrisklaneUIDlg::OnRefreshTimer(int state) {
    if (ended_)
        return;
    view_ = controller_->Snapshot();
    // The completion text always repaints. The live status, size and percent areas stop repainting
    // once finished.
    update(layout_[kCompletionArea]);
    if (state != S::kFinished && state != S::kCheckFinished) {
        update(layout_[kStatusArea]);
        update(layout_[kSizeArea]);
        update(layout_[kPercentArea]);
        update(layout_[kProgressLabelArea]);
    }
    if (state == S::kCheckRecover)
        ++repairRepaints_;
    FillList();
}

void CwyvBrisklaneUIDlg::ApplyButtons(int state, int diskLow) {
    CPictureButton* start = buttons_[kStart];
    CPictureButton* pause = buttons_[kPause];
    CPictureButton* cont = buttons_[kContinue];
    CPictureButton* install = buttons_[kInstall];
    CPictureButton* change = buttons_[kChangeFolder];
    CPictureButton* view = buttons_[kView];
    // The same choice Start made between Pause and Start, used when a retry disables it.
    CPictureButton* startOrPause = initResult_ > 0 ? pause : start;
    // Low disk space disables the buttons that would resume or start the download. Preparing and
    // the finished states ignore it.
    const bool enabled = diskLow == 0;
    // After a download has begun, the folder-change button gives way to the view button in the
    // same place.
    const auto viewSide = [&] {
        change->hide();
        view->show();
    };
    switch (state) {
    case S::kBack:
        start->setEnabled(enabled);
        break;
    case S::kPreparing:
        pause->show();
        start->hide();
        pause->setEnabled(true);
        change->setEnabled(false);
        break;
    case S::kDownloading:
    case S::kResume:
        cont->hide();
        pause->show();
        pause->setEnabled(enabled);
        viewSide();
        break;
    case S::kPause:
        pause->hide();
        cont->show();
        cont->setEnabled(enabled);
        viewSide();
        break;
    case S::kFailed:
        pause->setEnabled(false);
        cont->setEnabled(false);
        install->setEnabled(false);
        start->setEnabled(false);
        viewSide();
        break;
    case S::kFinished:
    case S::kCheckFinished:
        start->hide();
        pause->hide();
        cont->hide();
        install->show();
        install->setEnabled(true);
        viewSide();
        break;
    case S::kRetry:
        startOrPause->setEnabled(false);
        break;
    case S::kMd5Checking:
    case S::kCheckRecover:
        start->hide();
        pause->hide();
        cont->hide();
        install->show();
        install->setEnabled(false);
        viewSide();
        break;
    case S::kRecover:
    case S::kReload:
        pause->setEnabled(false);
        change->setEnabled(false);
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------------------------
// Folder, close, tray

void CwyvBrisklaneUIDlg::OpenFolder(const std::string& path) {
    // An opener injected through env takes precedence over the platform one.
    if (options_.env.shellOpen)
        options_.env.shellOpen(path, {});
    else
        platform::ShellOpen(path, {});
}

void CwyvBrisklaneUIDlg::OnFolderButton() {
    const QString folderName = FromGbk(texts::kWinSaveFolderName);
    // Before a download starts, the button chooses a folder. The skin's folder name is stripped so
    // the dialog opens on its parent: "/home/u/Games/X" with name X opens "/home/u/Games", and
    // choosing "/data" then saves to "/data/X".
    if (state_ == S::kBack || state_ == S::kReady) {
        QString start = saveFolder_;
        if (start.endsWith(folderName))
            start.chop(folderName.size() + 1);
        QFileDialog dialog(this, FromGbk(texts::kWinChooseFolder), start);
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly);
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
            return;
        QString chosen = dialog.selectedFiles().front();
        if (chosen.isEmpty())
            return;
        // This sets the local state only; the next status tick overwrites state_ with the
        // controller's.
        state_ = S::kReady;
        if (!chosen.endsWith('/'))
            chosen += '/';
        saveFolder_ = chosen + folderName;
        update(layout_[kFolderArea]);
        controller_->SetSavePath(windowtext::ToPath(saveFolder_));
        return;
    }
    const std::string folder = windowtext::ToPath(saveFolder_);
    // In finished and checking states, the folder holding the package opens if the package exists,
    // otherwise the save folder. In other states, an empty save folder leads to the notice below.
    if (state_ == S::kFinished || state_ == S::kMd5Checking || state_ == S::kCheckRecover ||
        state_ == S::kCheckFinished) {
        const std::string package = controller_->Snapshot().packagePath;
        if (!saveFolder_.isEmpty() || package.empty()) {
            // The desktop has no "select this file"; the folder that holds it opens.
            OpenFolder(!package.empty() && platform::PathExists(package) ? platform::FolderOf(package)
                                                                         : folder);
            return;
        }
    } else if (!saveFolder_.isEmpty()) {
        OpenFolder(folder);
        return;
    }
    EngineMessageBox(this, texts::kWinNoSaveFolder, texts::kCaption, kNoticeType);
}

void CwyvBrisklaneUIDlg::OnClose() {
    // A remembered tray or quit choice is used directly; otherwise the exit dialog asks. A choice
    // that is neither leaves the window as it is.
    int choice = controller_->GetCloseSelection();
    if (choice != CExitWndSetDlg::kTray && choice != CExitWndSetDlg::kQuit) {
        exit_->exec();
        choice = exit_->GetChoice();
    }
    if (choice == CExitWndSetDlg::kTray) {
        ToTray();
    } else if (choice == CExitWndSetDlg::kQuit) {
        controller_->MarkUserExit();
        Destroy(kExitDone);
    }
}

void CwyvBrisklaneUIDlg::ToTray() {
    // Without a tray to come back from, the window goes to the task bar instead.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        showMinimized();
        return;
    }
    // The tray icon is made once and reused. Its activations go through SendMessage, so they are
    // ignored after the window has ended.
    if (!tray_) {
        tray_ = new QSystemTrayIcon(QIcon(":/art/icons/128.png"), this);
        tray_->setToolTip(FromGbk(texts::kCaption));
        connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            SendMessage(windowmsg::UM_TRAY_NOTIFY, static_cast<int>(reason));
        });
    }
    tray_->show();
    inTray_ = true;
    hide();
}

void CwyvBrisklaneUIDlg::OnTrayActivated(int reason) {
    // A single or double click restores the window and clears the exit mark.
    if (reason == QSystemTrayIcon::DoubleClick || reason == QSystemTrayIcon::Trigger) {
        controller_->ClearUserExit();
        BringToFront();
    } else if (reason == QSystemTrayIcon::Context) {
        controller_->MarkUserExit();
        QMenu menu;
        QAction* quit = menu.addAction(FromGbk(texts::kWinTrayExit));
        bool chosen = false;
        // The menu runs modally here, so the flag set by the action is read just after it closes.
        connect(quit, &QAction::triggered, this, [&chosen] { chosen = true; });
        menu.exec(QCursor::pos());
        if (chosen)
            OnCommand(kCancel);
    }
}

void CwyvBrisklaneUIDlg::BringToFront() {
    if (tray_)
        tray_->hide();
    inTray_ = false;
    showNormal();
    raise();
    activateWindow();
}

void CwyvBrisklaneUIDlg::OnCancel() {
    // When the snapshot reports a user exit, cancel quits at once. Otherwise it asks as the close
    // button does.
    if (controller_->Snapshot().userExit) {
        controller_->MarkUserExit();
        Destroy(kExitDone);
    } else {
        OnClose();
    }
}

void CwyvBrisklaneUIDlg::Interrupt() {
    // Nothing happens before Start or after the window has ended.
    if (ended_ || !startup_)
        return;
    controller_->MarkUserExit();
    Destroy(kExitInterrupted);
}

void CwyvBrisklaneUIDlg::Destroy(int code) {
    // A repeat call returns once startup is gone. ended is emitted only by the call that first
    // sets ended_, so the already-running path, which sets it early, never emits.
    if (ended_ && !startup_)
        return;
    const bool wasEnded = ended_;
    ended_ = true;
    exitCode_ = code;
    hide();
    if (tray_)
        tray_->hide();
    // Timers stop first, so no new tick is queued during teardown; ticks already queued see ended_
    // and return.
    timers_->Stop();
    // Questions still waiting on other threads get their no before the exit waits for
    // those threads.
    frontEnd_->Close();
    if (startup_) {
        startup_->End();
        startup_.reset();
    }
    platform::SetMessageSink({});
    bitmaps_.Clear();
    if (!wasEnded)
        emit ended(code);
}

// ---------------------------------------------------------------------------------
// Drawing and the mouse

const QPixmap& CwyvBrisklaneUIDlg::Background(bool collapsed) {
    // A skin bitmap in the skin folder, or in the current directory, is preferred to the built-in
    // one.
    const QString folder = options_.skinFolder.isEmpty() ? QDir::currentPath() : options_.skinFolder;
    return collapsed ? bitmaps_.FileOr(folder + "/res/bg2.bmp", kCollapsedBackground)
                     : bitmaps_.FileOr(folder + "/res/bg.bmp", kExpandedBackground);
}

// The text is built from state_, which only the status tick sets, and from view_, which either
// tick may refresh.
QString CwyvBrisklaneUIDlg::AreaText(int area) const {
    const int state = state_;
    const bool complete = state == S::kFinished || state == S::kCheckFinished || state == S::kInstalling;
    switch (area) {
    case kVersionArea:
        return FromGbk(view_.versionText);
    case kLabelArea:
        return FromGbk(texts::kWinSaveFolderLabel);
    case kFolderArea:
        return saveFolder_;
    case kSizeArea:
        return FromGbk(view_.sizeText);
    case kStatusArea:
        if (complete)
            return {};
        if (state == S::kMd5Checking)
            return FromGbk(texts::kWinVerifying);
        if (state == S::kCheckRecover) {
            if (view_.repairProgress == 0)
                return FromGbk(texts::kWinRepairPreparing);
            // Of every 12 refresh ticks during repair, 4 show the repairing label and 8 show the
            // repair speed.
            return repairRepaints_ % 12 < 4 ? FromGbk(texts::kWinRepairing) : FromGbk(view_.repairSpeedText);
        }
        return FromGbk(view_.speedText);
    case kProgressLabelArea:
        if (complete)
            return {};
        if (state == S::kMd5Checking || state == S::kCheckFinished)
            return FromGbk(texts::kWinCheckLabel);
        if (state == S::kCheckRecover)
            return FromGbk(texts::kWinRepairLabel);
        return FromGbk(texts::kWinProgressLabel);
    case kPercentArea:
        if (complete)
            return {};
        if (state == S::kMd5Checking || state == S::kCheckFinished)
            return Percent(view_.checkProgress);
        if (state == S::kCheckRecover)
            return view_.repairProgress == 0 ? FromGbk(texts::kWinPreparingPercent)
                                             : Percent(view_.repairProgress);
        return Percent(view_.downloadProgress);
    case kCompletionArea:
        if (state == S::kCheckFinished)
            return FromGbk(view_.wasRepaired ? texts::kWinRepaired : texts::kWinVerified);
        if (state == S::kFinished || state == S::kInstalling)
            return FromGbk(texts::kWinDownloaded);
        return {};
    default:
        return {};
    }
}

void CwyvBrisklaneUIDlg::DrawTexts(QPainter& p) {
    p.setFont(TextFont());
    struct Item {
        int area;
        QColor colour;
        bool centred;
    };
    const Item items[] = {
        {kVersionArea, kWhite, false}, {kLabelArea, kGrey, false},     {kFolderArea, kBlue, false},
        {kSizeArea, kGrey, false},     {kStatusArea, kGrey, false},    {kProgressLabelArea, kGrey, false},
        {kPercentArea, kBlue, true},   {kCompletionArea, kBlue, true},
    };
    // Empty texts and empty areas are skipped. The folder is elided on the left so the end of the
    // path stays visible.
    for (const Item& item : items) {
        const QRect r = layout_[item.area];
        const QString text = AreaText(item.area);
        if (text.isEmpty() || r.isEmpty())
            continue;
        p.setPen(item.colour);
        const QString shown =
            item.area == kFolderArea ? p.fontMetrics().elidedText(text, Qt::ElideLeft, r.width()) : text;
        p.drawText(r,
                   Qt::TextSingleLine | Qt::TextDontClip | Qt::AlignVCenter |
                       (item.centred ? Qt::AlignHCenter : Qt::AlignLeft),
                   shown);
    }
}

// The fills crop their bitmaps rather than scale them: in a bar 200 pixels wide, 45.67 shows the
// first 91 columns. The check fill is drawn over the download fill.
void CwyvBrisklaneUIDlg::DrawBars(QPainter& p) {
    const QRect r = layout_[kBarArea];
    const bool checking = Checking(state_);
    if (!checking) {
        const QPixmap& track = bitmaps_.Resource(kTrack);
        if (!track.isNull())
            p.drawPixmap(QRect(r.left(), r.top(), r.width(), track.height()), track);
    }
    const auto fill = [&](int bitmap, double percent) {
        const int width = static_cast<int>(r.width() * percent / 100);
        const QPixmap& pixmap = bitmaps_.Resource(bitmap);
        if (width > 0 && !pixmap.isNull())
            p.drawPixmap(r.topLeft(), pixmap, QRect(0, 0, std::min(width, pixmap.width()), pixmap.height()));
    };
    if (downloadPercent_ != 0)
        fill(kDownloadFill, std::min(view_.downloadProgress, 10000u) / 100.0);
    if (checking)
        fill(kCheckFill, checkPercent_);
}

void CwyvBrisklaneUIDlg::paintEvent(QPaintEvent* event) {
    QPainter target(this);
    // Drawing goes through CMemDCEx for the invalidated rectangle: background first, then texts,
    // then bars on top.
    CMemDCEx mem(target, event->rect());
    QPainter& p = mem.painter();
    const QPixmap& bg = Background(collapsed_);
    if (!bg.isNull())
        p.drawPixmap(0, 0, bg);
    DrawTexts(p);
    DrawBars(p);
}

// The window is grabbed and clipped to its mask, so pixels outside the shape come out transparent.
QImage CwyvBrisklaneUIDlg::Picture() {
    const QPixmap shot = grab();
    QImage out(shot.size(), QImage::Format_ARGB32_Premultiplied);
    out.setDevicePixelRatio(shot.devicePixelRatio());
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.setClipRegion(mask().isEmpty() ? QRegion(rect()) : mask());
    p.drawPixmap(0, 0, shot);
    return out;
}

void CwyvBrisklaneUIDlg::ToggleCollapse() {
    // The size and the mask change together in each direction, and the list moves to the place
    // that matches.
    if (collapsed_) {
        collapsed_ = false;
        list_->Place(kListExpanded);
        list_->scrollBar()->show();
        setFixedSize(kWidth, kExpandedHeight);
        setMask(Shape(false));
    } else {
        collapsed_ = true;
        setMask(Shape(true));
        setFixedSize(kWidth, kCollapsedHeight);
        list_->Place(kListCollapsed);
        list_->scrollBar()->hide();
    }
    update();
}

void CwyvBrisklaneUIDlg::mousePressEvent(QMouseEvent* event) {
    // Only the top band drags the window. A system move is preferred, with a manual
    // offset-tracking move as the fallback.
    if (event->button() == Qt::LeftButton && event->position().y() < kDragBandHeight) {
        if (windowHandle() && windowHandle()->startSystemMove())
            return;
        dragging_ = true;
        dragOffset_ = event->globalPosition().toPoint() - frameGeometry().topLeft();
    }
}

void CwyvBrisklaneUIDlg::mouseMoveEvent(QMouseEvent* event) {
    if (dragging_)
        move(event->globalPosition().toPoint() - dragOffset_);
}

void CwyvBrisklaneUIDlg::mouseReleaseEvent(QMouseEvent* event) {
    dragging_ = false;
    const QPoint at = event->position().toPoint();
    // A left release inside the tab rectangle toggles the window's height.
    if (event->button() == Qt::LeftButton && at.x() >= kTabLeft && at.x() <= kTabRight && at.y() >= kTabTop &&
        at.y() <= kTabBottom)
        ToggleCollapse();
}

void CwyvBrisklaneUIDlg::keyPressEvent(QKeyEvent* event) {
    // Neither key closes the window.
    event->accept();
}

void CwyvBrisklaneUIDlg::closeEvent(QCloseEvent* event) {
    // Outside teardown, a close request is refused and handled as cancel, so it goes through the
    // exit choice.
    if (ended_) {
        event->accept();
        return;
    }
    event->ignore();
    OnCommand(kCancel);
}
