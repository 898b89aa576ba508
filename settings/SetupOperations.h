#pragma once

#include <QStringList>

#include <array>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;

// The list, load, check and save operations of the setup windows, written once: ArdevoChanloom's
// setup dialog and Quessil's window run them on their own controls with their own defaults.
// Main thread only.

struct SetupControls {
    QComboBox* ModemPort;
    QComboBox* ModemSpeed;
    std::array<QComboBox*, 4> VirtualPorts;  // ComboBoxV1 to ComboBoxV4
    QCheckBox* PythonCheckBox;
};

// What each window passes for "Virtual Port 1" to "Virtual Port 4" when nothing is stored.
using VirtualPortDefaults = std::array<std::string, 4>;

namespace settings {

// The offered line rates (platform/LineRates.h) into ModemSpeed, in their order, so that an item's
// index is the stored "Modem Speed": 0 is 4800.
void AddBaudRates(QComboBox* modemSpeed);

// The module ports among the names: "COM1" to "COM32" exactly, each once, in ascending order.
QStringList ModulePortItems(const std::vector<std::string>& portNames);

// Fills the module port list from the serial ports present; COM1 to COM16 when they cannot be
// read. Never fails.
void ListModulePorts(QComboBox* modemPort);

// Appends COM1 to COM25.
void FillVirtualPortList(QComboBox* list);

// The stored settings into the controls; "Debug" is not read here. A virtual port's index that is
// no number selects nothing in its list, as one outside the list does, so that it costs only its
// own port. The other conversions are unguarded: a stored number that is no number raises
// EConvertError.
void LoadSettings(const SetupControls& controls, const VirtualPortDefaults& defaults);

// The controls into the stored settings, in the order "Modem Port", "Modem Speed",
// "Virtual Port 1" to "Virtual Port 4", "Python".
void SaveSettings(const SetupControls& controls);

// The six checks of the virtual ports' texts: the first that fails is shown in a box captioned
// "Error" and the result is false.
bool CheckVirtualPorts(const SetupControls& controls);

}  // namespace settings
