#pragma once

#include <QWidget>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QMouseEvent;
class QPushButton;
struct SetupControls;

// Quessil's only window: the setup dialog's choices on a window of its own. "&Apply" (or a click
// on the window's background) stores the choice and ends the program; "&Cancel" and closing end it
// without storing. "Debug" is never read or written here.
class TVirtualPortSetup : public QWidget {
    Q_OBJECT

public:
    explicit TVirtualPortSetup(QWidget* owner = nullptr);
    ~TVirtualPortSetup() override;

    void ListModulePorts();
    void LoadSettings();
    void SaveSettings();
    void Button1Click();
    void Button2Click();

    QGroupBox* GroupBox1;
    QLabel* Label1;
    QLabel* Label2;
    QComboBox* ModemPort;
    QGroupBox* VirtualSerialPorts;
    QLabel* Label3;
    QLabel* Label4;
    QLabel* Label5;
    QLabel* Label6;
    QComboBox* ComboBoxV1;
    QComboBox* ComboBoxV2;
    QComboBox* ComboBoxV3;
    QComboBox* ComboBoxV4;
    QPushButton* Button1;
    QPushButton* Button2;
    QComboBox* ModemSpeed;
    QGroupBox* Python;
    QCheckBox* PythonCheckBox;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void CreateControls();
    SetupControls Controls() const;
    bool IsBackground(const QMouseEvent* event) const;
};

extern TVirtualPortSetup* VirtualPortSetup;
