#pragma once
// Asked when the user closes the main window: to the tray, or quit; optionally
// remembered, which the main window stores through the controller.
#include <QDialog>

#include <functional>

class QCheckBox;
class QRadioButton;

class CExitWndSetDlg : public QDialog {
    Q_OBJECT
public:
    enum Choice { kNone = 0, kTray = 1, kQuit = 2 };

    // send(message, wParam) runs a message on the main window at once.
    using Send = std::function<void(int message, int wParam)>;
    CExitWndSetDlg(Send send, QWidget* parent = nullptr);

    int exec() override;
    // The answer of the last run; kNone unless it ended with OK.
    int GetChoice() const { return choice_; }

private:
    void OnOk();

    Send send_;
    int choice_ = kNone;
    QRadioButton* tray_ = nullptr;  // 1035
    QRadioButton* quit_ = nullptr;  // 1036
    QCheckBox* remember_ = nullptr; // 1040
};
