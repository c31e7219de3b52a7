/*
 * Builds the close-window question from two radio choices and a remember box. Each exec starts
 * from the tray choice. Only OK records a choice, and when remember is ticked it also sends that
 * choice to the main window.
 */
#include "ui/window/CExitWndSetDlg.h"

#include "ui/window/WindowMessages.h"
#include "ui/window/WindowText.h"
#include "ui/window/WindowTexts.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

using windowtext::FromGbk;

CExitWndSetDlg::CExitWndSetDlg(Send send, QWidget* parent) : QDialog(parent), send_(std::move(send)) {
    setWindowTitle(FromGbk(texts::kWinExitCaption));
    setObjectName("174");
    auto* group = new QGroupBox(FromGbk(texts::kWinExitQuestion), this);
    tray_ = new QRadioButton(FromGbk(texts::kWinExitToTray), group);
    tray_->setObjectName("1035");
    quit_ = new QRadioButton(FromGbk(texts::kWinExitQuit), group);
    quit_->setObjectName("1036");
    auto* column = new QVBoxLayout(group);
    column->addWidget(tray_);
    column->addWidget(quit_);
    remember_ = new QCheckBox(FromGbk(texts::kWinRemember), this);
    remember_->setObjectName("1040");
    auto* ok = new QPushButton(FromGbk(texts::kWinOk), this);
    ok->setObjectName("1044");
    ok->setDefault(true);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(remember_);
    bottom->addStretch();
    bottom->addWidget(ok);
    auto* all = new QVBoxLayout(this);
    all->addWidget(group);
    all->addLayout(bottom);
    connect(ok, &QPushButton::clicked, this, &CExitWndSetDlg::OnOk);
}

// Reset on each run, so a run closed without OK reports kNone and not an earlier answer.
int CExitWndSetDlg::exec() {
    choice_ = kNone;
    tray_->setChecked(true);
    remember_->setChecked(false);
    return QDialog::exec();
}

void CExitWndSetDlg::OnOk() {
    // The choice is 1 for tray and 2 for quit. It goes out as UM_CLOSE_SELECTION's wParam through
    // send_, which runs at once, and only when remember is ticked.
    choice_ = tray_->isChecked() ? kTray : kQuit;
    if (remember_->isChecked())
        send_(windowmsg::UM_CLOSE_SELECTION, choice_);
    accept();
}
