/*
 * Builds the settings dialog and moves values between its widgets and ControllerSettings. exec
 * reloads the values through Prepare, and the arrows and check box edit the limit field. Apply
 * checks the limit, writes the shutdown and peer switches and posts one message per setting. The
 * peer box is loaded and saved but kept hidden.
 */
#include "ui/window/CSettingsDlg.h"

#include "app/ControllerSettings.h"
#include "engine/api/BrisklaneEngine.h"
#include "ui/window/WindowMessages.h"
#include "ui/window/WindowText.h"
#include "ui/window/WindowTexts.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QToolButton>
#include <QVBoxLayout>

#include <climits>

using windowtext::FromGbk;

namespace {

constexpr unsigned kWarningType = 0x30; // exclamation icon

} // namespace

CSettingsDlg::CSettingsDlg(Post post, QWidget* parent) : QDialog(parent), post_(std::move(post)) {
    setWindowTitle(FromGbk(texts::kWinSettingsCaption));
    setObjectName("153");
    auto* speed = new QGroupBox(FromGbk(texts::kWinSpeedGroup), this);
    speed->setObjectName("1047");
    limitBox_ = new QCheckBox(FromGbk(texts::kWinSpeedLimitBox), speed);
    limitBox_->setObjectName("1015");
    limitEdit_ = new QLineEdit(speed);
    limitEdit_->setObjectName("1022");
    // Typed input is at most nine digits, so any number in the field fits an int.
    limitEdit_->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]{0,9}"), limitEdit_));
    limitEdit_->setMinimumWidth(90);
    up_ = new QToolButton(speed);
    up_->setObjectName("1023");
    up_->setArrowType(Qt::UpArrow);
    up_->setAutoRepeat(true);
    down_ = new QToolButton(speed);
    down_->setObjectName("1023down");
    down_->setArrowType(Qt::DownArrow);
    down_->setAutoRepeat(true);
    auto* unit = new QLabel(FromGbk(texts::kWinKbps), speed);
    auto* speedRow = new QHBoxLayout(speed);
    speedRow->addWidget(limitBox_);
    speedRow->addWidget(limitEdit_);
    speedRow->addWidget(up_);
    speedRow->addWidget(down_);
    speedRow->addWidget(unit);
    speedRow->addStretch();

    auto* advanced = new QGroupBox(FromGbk(texts::kWinAdvancedGroup), this);
    advanced->setObjectName("1046");
    shutdownBox_ = new QCheckBox(FromGbk(texts::kWinShutdownBox), advanced);
    shutdownBox_->setObjectName("1040");
    p2pBox_ = new QCheckBox(FromGbk(texts::kWinP2PBox), advanced);
    p2pBox_->setObjectName("1041");
    auto* advancedRow = new QHBoxLayout(advanced);
    advancedRow->addWidget(shutdownBox_);
    advancedRow->addWidget(p2pBox_);
    advancedRow->addStretch();

    auto* apply = new QPushButton(FromGbk(texts::kWinApply), this);
    apply->setObjectName("1029");
    apply->setDefault(true);
    auto* cancel = new QPushButton(FromGbk(texts::kWinCancel), this);
    cancel->setObjectName("2");
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(apply);
    buttons->addWidget(cancel);
    auto* all = new QVBoxLayout(this);
    all->addWidget(speed);
    all->addWidget(advanced);
    all->addLayout(buttons);

    connect(limitBox_, &QCheckBox::toggled, this, &CSettingsDlg::OnLimitToggled);
    connect(up_, &QToolButton::clicked, this, [this] { Step(1); });
    connect(down_, &QToolButton::clicked, this, [this] { Step(-1); });
    connect(apply, &QPushButton::clicked, this, &CSettingsDlg::OnApply);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

// An empty field or the no-limit text fails the parse and gives INT_MIN, and so does a value
// beyond INT_MAX.
int CSettingsDlg::SpinPosition() const {
    bool ok = false;
    const qlonglong value = limitEdit_->text().toLongLong(&ok);
    if (!ok || value > INT_MAX)
        return INT_MIN;
    return static_cast<int>(value);
}

void CSettingsDlg::SetSpinPosition(int value) {
    limitEdit_->setText(QString::number(value));
}

// Steps only while the limit is on. A field without a number starts from 200, and the result is
// clamped, so 5 stepped up gives 10 and 30000 stepped up stays 30000.
void CSettingsDlg::Step(int by) {
    if (!limitEdit_->isEnabled())
        return;
    int value = SpinPosition();
    if (value == INT_MIN)
        value = kDefaultLimit;
    SetSpinPosition(std::clamp(value + by, kMinLimit, kMaxLimit));
}

void CSettingsDlg::Prepare() {
    // The connection-count field and its spin have no function here.
    const int limit = ControllerSettings::SpeedLimit();
    // Signals are blocked so setChecked does not run the toggle slot. The call below then runs it
    // once, directly, whether the limit is on or off.
    limitBox_->blockSignals(true);
    limitBox_->setChecked(limit != 0);
    limitBox_->blockSignals(false);
    OnLimitToggled(limit != 0);
    // OnLimitToggled put the default 200 in the field, and a stored limit replaces it.
    if (limit != 0)
        SetSpinPosition(limit);
    shutdownBox_->setChecked(ControllerSettings::ShutdownWhenDone() == 1);
    p2pBox_->setChecked(ControllerSettings::P2PEnabled() == 1);
    p2pBox_->hide();
}

int CSettingsDlg::exec() {
    Prepare();
    return QDialog::exec();
}

void CSettingsDlg::OnLimitToggled(bool on) {
    limitEdit_->setEnabled(on);
    up_->setEnabled(on);
    down_->setEnabled(on);
    // Turning the limit on always resets the field to 200 and drops what was there, while turning
    // it off shows the no-limit text.
    if (on)
        SetSpinPosition(kDefaultLimit);
    else
        limitEdit_->setText(FromGbk(texts::kWinNoLimit));
}

void CSettingsDlg::OnApply() {
    int value = 0;
    if (limitBox_->isChecked()) {
        value = SpinPosition();
        // An out-of-range limit, such as 5 or 30001, shows a warning and returns with nothing
        // posted or saved, and the dialog stays open.
        if (value > kMaxLimit || value < kMinLimit) {
            EngineMessageBox(this, texts::kWinSpeedWarning, texts::kWinWarningCaption, kWarningType);
            return;
        }
    } else {
        ControllerSettings::SetSpeedLimit(0);
    }
    // The limit travels as wParam, with 0 meaning no limit. The other two settings are stored
    // first, and their messages carry 0.
    post_(windowmsg::UM_SPEED_LIMIT, value);
    ControllerSettings::SetShutdownWhenDone(shutdownBox_->isChecked() ? 1 : 0);
    post_(windowmsg::UM_SHUTDOWN_WHEN_DONE, 0);
    ControllerSettings::SetP2PEnabled(p2pBox_->isChecked() ? 1 : 0);
    post_(windowmsg::UM_P2P_SWITCH, 0);
    // Closes through reject, so exec returns Rejected after Apply just as after cancel.
    reject();
}
