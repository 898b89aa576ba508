#pragma once

#include "settings/SettingsStore.h"

#include <QDialog>

#include <atomic>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QPushButton;
struct SetupControls;

// ArdevoChanloom's setup dialog. Its controls are the running configuration: the main window and
// the port panels read them directly. exec() returns Accepted when the settings passed the checks
// and were stored, Rejected when the controls hold the stored settings again.
class TSetupForm : public QDialog {
    Q_OBJECT

public:
    explicit TSetupForm(QWidget* owner = nullptr);
    ~TSetupForm() override;

    void ListModulePorts();
    void LoadSettings();
    void SaveSettings();
    void Button1Click();
    void Button2Click();

    QGroupBox* GroupBox1;
    QLabel* Label1;
    QLabel* Label2;
    QComboBox* ModemPort;
    QComboBox* ModemSpeed;
    QGroupBox* GroupBox2;
    QPushButton* Button1;
    QPushButton* Button2;
    QLabel* Label3;
    QLabel* Label4;
    QLabel* Label5;
    QLabel* Label6;
    QComboBox* ComboBoxV1;
    QComboBox* ComboBoxV2;
    QComboBox* ComboBoxV3;
    QComboBox* ComboBoxV4;
    QGroupBox* GroupBox3;
    QCheckBox* PythonCheckBox;

    // 0 no log, 1 texts only, else texts and data. Written on the main thread by LoadSettings,
    // read by every thread that logs.
    std::atomic<int> DebugLevel{0};

    // Only the two buttons end the dialog.
    void reject() override;

private:
    void CreateControls();
    SetupControls Controls() const;
    void RunHandler(void (TSetupForm::*handler)());

    bool closeRequested_ = false;
};

extern TSetupForm* SetupForm;
