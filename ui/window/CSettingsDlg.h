#pragma once
// The settings dialog: a speed limit of 10 to 30000 KB/s or none, and whether the PC
// shuts down when the download is done. Apply hands the values to the main window as
// posted messages and writes the process-wide settings; cancel changes nothing.
#include <QDialog>

#include <functional>

class QCheckBox;
class QLineEdit;
class QToolButton;

class CSettingsDlg : public QDialog {
    Q_OBJECT
public:
    static constexpr int kMinLimit = 10;
    static constexpr int kMaxLimit = 30000;
    static constexpr int kDefaultLimit = 200;

    // post(message, wParam) queues a message to the main window.
    using Post = std::function<void(int message, int wParam)>;
    CSettingsDlg(Post post, QWidget* parent = nullptr);

    // Runs modally; the settings are read at each opening.
    int exec() override;

    // The limit the field holds; INT_MIN when it holds no number.
    int SpinPosition() const;
    void SetSpinPosition(int value);

private:
    void Prepare();
    void OnLimitToggled(bool on);
    void OnApply();
    void Step(int by);

    Post post_;
    QCheckBox* limitBox_ = nullptr;    // 1015
    QLineEdit* limitEdit_ = nullptr;   // 1022
    QToolButton* up_ = nullptr;        // 1023
    QToolButton* down_ = nullptr;      // 1023
    QCheckBox* shutdownBox_ = nullptr; // 1040
    QCheckBox* p2pBox_ = nullptr;      // 1041
};
