/*
 * Builds the setup dialog: the module port and baud rate, four virtual port lists and a Python
 * check box. The constructor creates the controls, wires Apply and Cancel through RunHandler,
 * creates the settings key, fills the port list and then loads the stored values. The lists must
 * exist before ListModulePorts and LoadSettings fill them. The settings::* functions get the
 * controls as one SetupControls bundle from Controls(). The dialog closes only when a handler asks
 * for it: RunHandler calls done() with the result the handler set.
 */
#include "app/SetForm.h"

#include "platform/Convert.h"
#include "platform/qt/Dialogs.h"
#include "platform/qt/FormControls.h"
#include "platform/qt/FormFont.h"
#include "settings/SetupOperations.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>

TSetupForm* SetupForm = nullptr;

namespace {

constexpr int kClientWidth = 374;
constexpr int kClientHeight = 288;
// Handed to settings::LoadSettings along with the controls.
const VirtualPortDefaults kVirtualPortDefaults = {"6", "8", "0", "0"};

}  // namespace

TSetupForm::TSetupForm(QWidget* owner)
    : QDialog(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint)
{
    CreateControls();
    connect(Button1, &QPushButton::clicked, this, [this] { RunHandler(&TSetupForm::Button1Click); });
    connect(Button2, &QPushButton::clicked, this, [this] { RunHandler(&TSetupForm::Button2Click); });
    CreateSettingsKey();
    ListModulePorts();
    LoadSettings();
}

TSetupForm::~TSetupForm() = default;

void TSetupForm::CreateControls()
{
    setWindowTitle("Ardevo Cmux Setup");
    setFixedSize(kClientWidth, kClientHeight);
    setFont(FormFont(kFormFontPixels));

    GroupBox1 = new QGroupBox("Module Serial Port", this);
    GroupBox1->setGeometry(8, 8, 241, 105);
    GroupBox1->setFont(FormFont(kLargeFontPixels));
    Label1 = CreateLabel(GroupBox1, "Module Main Port", 16, 32);
    ModemPort = CreateCombo(GroupBox1, "ModemPort", 136, 28, 89);
    Label2 = CreateLabel(GroupBox1, "BaudRate", 16, 72);
    ModemSpeed = CreateCombo(GroupBox1, "ModemSpeed", 136, 68, 89);
    settings::AddBaudRates(ModemSpeed);

    GroupBox2 = new QGroupBox("Virtual Serial Ports", this);
    GroupBox2->setGeometry(8, 120, 241, 161);
    GroupBox2->setFont(FormFont(kLargeFontPixels));
    Label3 = CreateLabel(GroupBox2, "Virtual Port #1", 16, 24);
    Label4 = CreateLabel(GroupBox2, "Virtual Port #2", 16, 58);
    Label5 = CreateLabel(GroupBox2, "Virtual Port #3", 16, 93);
    Label6 = CreateLabel(GroupBox2, "Virtual Port #4", 16, 128);
    ComboBoxV1 = CreateCombo(GroupBox2, "ComboBoxV1", 132, 20, 89);
    ComboBoxV2 = CreateCombo(GroupBox2, "ComboBoxV2", 132, 54, 89);
    ComboBoxV3 = CreateCombo(GroupBox2, "ComboBoxV3", 132, 89, 89);
    ComboBoxV4 = CreateCombo(GroupBox2, "ComboBoxV4", 132, 124, 89);

    Button1 = CreateButton(this, "Button1", "&Apply", QRect(272, 16, 75, 25));
    Button2 = CreateButton(this, "Button2", "&Cancel", QRect(272, 48, 75, 25));

    GroupBox3 = new QGroupBox("Python", this);
    GroupBox3->setGeometry(256, 192, 113, 89);
    PythonCheckBox = new QCheckBox("Python ", GroupBox3);
    PythonCheckBox->setObjectName("PythonCheckBox");
    PythonCheckBox->setGeometry(8, 32, 97, 25);

    // The Tab key follows this list, so the Python box comes after Cancel.
    ChainTabOrder({ModemPort, ModemSpeed, ComboBoxV1, ComboBoxV2, ComboBoxV3, ComboBoxV4, Button1, Button2,
                   PythonCheckBox});
}

SetupControls TSetupForm::Controls() const
{
    // Built anew at each call from the current control pointers.
    return SetupControls{ModemPort, ModemSpeed, {ComboBoxV1, ComboBoxV2, ComboBoxV3, ComboBoxV4}, PythonCheckBox};
}

void TSetupForm::ListModulePorts()
{
    settings::ListModulePorts(ModemPort);
}

void TSetupForm::LoadSettings()
{
    // The main window gives the log this field's address, so every load, Cancel included, changes
    // the level the log reads at once.
    DebugLevel = StrToInt(ReadSetting("Debug", "0"));
    settings::LoadSettings(Controls(), kVirtualPortDefaults);
}

void TSetupForm::SaveSettings()
{
    settings::SaveSettings(Controls());
}

void TSetupForm::Button1Click()
{
    // If the check fails, closeRequested_ stays false and the dialog stays open for correction.
    if (!settings::CheckVirtualPorts(Controls()))
        return;
    // The dialog closes as applied even when a value cannot be stored.
    setResult(QDialog::Accepted);
    closeRequested_ = true;
    SaveSettings();
}

void TSetupForm::Button2Click()
{
    // Puts the controls back to their stored values, dropping the user's edits.
    LoadSettings();
    setResult(QDialog::Rejected);
    closeRequested_ = true;
}

// Empty on purpose of the override: Escape, which calls reject(), does not close the dialog, so
// only Apply and Cancel end it.
void TSetupForm::reject()
{
}

void TSetupForm::RunHandler(void (TSetupForm::*handler)())
{
    // Cleared before each handler, so a close asked for in one click does not carry over to the
    // next.
    closeRequested_ = false;
    RunGuarded([&] { (this->*handler)(); });
    // done(result()) ends exec() with the result the handler set.
    if (closeRequested_)
        done(result());
}
