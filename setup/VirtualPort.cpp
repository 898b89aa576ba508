/*
 * A window of its own holding the module port, baud rate, four virtual port lists and a Python
 * box. The constructor builds the controls, makes sure the settings key exists, lists the present
 * module ports and only then loads the stored settings, so that loading can select among the
 * listed ports. Every operation passes the same controls, packed by Controls(), to the shared
 * settings functions along with this window's virtual port defaults. Both buttons end the process
 * with std::exit once their work is done.
 */
#include "setup/VirtualPort.h"

#include "platform/qt/Dialogs.h"
#include "platform/qt/FormControls.h"
#include "platform/qt/FormFont.h"
#include "settings/SettingsStore.h"
#include "settings/SetupOperations.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>

#include <cstdlib>

// Set by main once the window has been made.
TVirtualPortSetup* VirtualPortSetup = nullptr;

namespace {

constexpr int kLeft = 166;
constexpr int kTop = 420;
// The outer size 377 x 369 less a sizeable frame and a title bar.
constexpr int kClientWidth = 369;
constexpr int kClientHeight = 342;
constexpr int kExitCode = 0;
// Indices, not port numbers: 6 selects COM7 in list 1, and 8, 9 and 10 select COM8 to COM10 in
// lists 2 to 4, which start with "Not used".
const VirtualPortDefaults kVirtualPortDefaults = {"6", "8", "9", "10"};

}  // namespace

TVirtualPortSetup::TVirtualPortSetup(QWidget* owner) : QWidget(owner)
{
    CreateControls();
    connect(Button1, &QPushButton::clicked, this, [this] { RunGuarded([this] { Button1Click(); }); });
    connect(Button2, &QPushButton::clicked, this, [this] { RunGuarded([this] { Button2Click(); }); });
    // Any failure here raises out of the constructor before anything is loaded.
    CreateSettingsKey();
    ListModulePorts();
    LoadSettings();
}

TVirtualPortSetup::~TVirtualPortSetup() = default;

void TVirtualPortSetup::CreateControls()
{
    setWindowTitle("VirtualPortSetup");
    move(kLeft, kTop);
    resize(kClientWidth, kClientHeight);
    setFont(FormFont(kFormFontPixels));

    GroupBox1 = new QGroupBox("Module Serial Port", this);
    GroupBox1->setGeometry(8, 0, 257, 129);
    GroupBox1->setFont(FormFont(kLargeFontPixels));
    Label1 = CreateLabel(GroupBox1, "Module Main Port", 16, 32);
    ModemPort = CreateCombo(GroupBox1, "ModemPort", 144, 32, 105);
    Label2 = CreateLabel(GroupBox1, "Baud Rate", 16, 88);
    ModemSpeed = CreateCombo(GroupBox1, "ModemSpeed", 144, 88, 105);
    // The rates are added here, before LoadSettings selects the stored speed by index.
    settings::AddBaudRates(ModemSpeed);

    VirtualSerialPorts = new QGroupBox("VirtualSerialPorts", this);
    VirtualSerialPorts->setGeometry(8, 128, 257, 201);
    VirtualSerialPorts->setFont(FormFont(kLargeFontPixels));
    Label3 = CreateLabel(VirtualSerialPorts, "Virtual Port #1", 8, 40);
    Label4 = CreateLabel(VirtualSerialPorts, "Virtual Port #2", 8, 80);
    Label5 = CreateLabel(VirtualSerialPorts, "Virtual Port #3", 8, 120);
    Label6 = CreateLabel(VirtualSerialPorts, "Virtual Port #4", 8, 160);
    ComboBoxV1 = CreateCombo(VirtualSerialPorts, "ComboBoxV1", 144, 40, 105);
    ComboBoxV2 = CreateCombo(VirtualSerialPorts, "ComboBoxV2", 144, 80, 105);
    ComboBoxV3 = CreateCombo(VirtualSerialPorts, "ComboBoxV3", 144, 120, 105);
    ComboBoxV4 = CreateCombo(VirtualSerialPorts, "ComboBoxV4", 144, 160, 105);

    Button1 = CreateButton(this, "Button1", "&Apply", QRect(272, 40, 89, 33));
    Button2 = CreateButton(this, "Button2", "&Cancel", QRect(272, 104, 89, 33));

    Python = new QGroupBox("Python", this);
    Python->setGeometry(272, 224, 89, 105);
    PythonCheckBox = new QCheckBox("Python", Python);
    PythonCheckBox->setObjectName("PythonCheckBox");
    PythonCheckBox->setGeometry(8, 40, 73, 25);

    // Tab moves through the controls in this order.
    ChainTabOrder({ModemPort, ModemSpeed, ComboBoxV1, ComboBoxV2, ComboBoxV3, ComboBoxV4, Button1, Button2,
                   PythonCheckBox});
}

SetupControls TVirtualPortSetup::Controls() const
{
    // The four lists must stay in this order, since position k is stored as "Virtual Port k+1".
    return SetupControls{ModemPort, ModemSpeed, {ComboBoxV1, ComboBoxV2, ComboBoxV3, ComboBoxV4}, PythonCheckBox};
}

void TVirtualPortSetup::ListModulePorts()
{
    settings::ListModulePorts(ModemPort);
}

void TVirtualPortSetup::LoadSettings()
{
    settings::LoadSettings(Controls(), kVirtualPortDefaults);
}

void TVirtualPortSetup::SaveSettings()
{
    settings::SaveSettings(Controls());
}

void TVirtualPortSetup::Button1Click()
{
    // On a failed check the window stays open and nothing is stored.
    if (!settings::CheckVirtualPorts(Controls()))
        return;
    SaveSettings();
    std::exit(kExitCode);  // at once, from inside the handler
}

void TVirtualPortSetup::Button2Click()
{
    LoadSettings();
    std::exit(kExitCode);
}

bool TVirtualPortSetup::IsBackground(const QMouseEvent* event) const
{
    const QPoint place = event->position().toPoint();
    // The background is a left-button event inside the window that has no child control under it.
    return event->button() == Qt::LeftButton && rect().contains(place) && childAt(place) == nullptr;
}

void TVirtualPortSetup::mousePressEvent(QMouseEvent* event)
{
    // Accepting the press keeps it from going on to the parent, and the matching release then
    // comes back to this window.
    if (IsBackground(event))
        event->accept();
    else
        QWidget::mousePressEvent(event);
}

// A click on the window itself, outside every control, is "&Apply".
void TVirtualPortSetup::mouseReleaseEvent(QMouseEvent* event)
{
    // The release, not the press, applies, so a press on the background that ends over a control
    // does nothing.
    if (IsBackground(event))
        RunGuarded([this] { Button1Click(); });
    else
        QWidget::mouseReleaseEvent(event);
}
