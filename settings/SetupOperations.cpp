/*
 * Fills, loads, checks and saves one set of controls handed over as SetupControls, so that each
 * window keeps no settings logic of its own. The module port list comes from the serial ports
 * named in the registry, and each virtual port list is rebuilt when it is loaded. Every stored
 * setting is an item index, except "Modem Port", which holds the item's text. ModemSpeed must
 * already hold its rates before LoadSettings runs, because LoadSettings only selects by index, and
 * an empty list selects nothing.
 */
#include "settings/SetupOperations.h"

#include "platform/ComName.h"
#include "platform/Convert.h"
#include "platform/LineRates.h"
#include "platform/Registry.h"
#include "platform/qt/Dialogs.h"
#include "settings/SettingsStore.h"

#include <QCheckBox>
#include <QComboBox>

#include <algorithm>

namespace settings {
namespace {

// The first item of virtual port lists 2 to 4, offered so that those ports can be left out.
const QString kNotUsed = QString::fromLatin1(com::kNotUsed);
const QString kNoPort = QStringLiteral("No COM");
const std::string kDefaultModemPort = "COM3";
const std::string kSerialcommKey = "\\Hardware\\Devicemap\\Serialcomm";
// Module ports above COM32 are never listed, even when they are present.
constexpr int kHighestModulePort = 32;
constexpr int kFallbackModulePorts = 16;
constexpr int kVirtualPortCount = 25;
constexpr int kNoSelection = -1;

const std::array<const char*, 4> kVirtualPortNames = {
    "Virtual Port 1", "Virtual Port 2", "Virtual Port 3", "Virtual Port 4"};

QString ComName(int number)
{
    return QString::fromStdString(com::Name(number));
}

QStringList FallbackModulePorts()
{
    QStringList ports;
    for (int n = 1; n <= kFallbackModulePorts; ++n)
        ports << ComName(n);
    return ports;
}

// Any failure while reading the serial ports gives the fallback list, without a message.
QStringList PresentModulePorts()
{
    try {
        TRegistry registry;
        if (!registry.OpenKeyReadOnly(kSerialcommKey))
            return FallbackModulePorts();
        std::vector<std::string> names;
        // The port name is each value's data, not the value's name; ModulePortItems then keeps
        // only COM1 to COM32.
        for (const std::string& value : registry.GetValueNames())
            names.push_back(registry.ReadString(value));
        registry.CloseKey();
        return ModulePortItems(names);
    } catch (...) {
        return FallbackModulePorts();
    }
}

// An index outside the list selects nothing.
void SelectIndex(QComboBox* list, int index)
{
    // For example, a stored 30 in a 25-item list becomes -1, which clears the selection instead of
    // failing.
    list->setCurrentIndex(index >= 0 && index < list->count() ? index : kNoSelection);
}

void SelectModulePort(QComboBox* modemPort, std::string port)
{
    // A stored port without the COM prefix falls back to COM3.
    if (!com::HasPrefix(port))
        port = kDefaultModemPort;
    const QString text = QString::fromStdString(port);
    int index = modemPort->findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive);
    // A stored port that is not present now, such as COM20 when the list holds COM1 and COM3, is
    // appended and selected, so the stored choice still shows.
    if (index < 0) {
        modemPort->addItem(text);
        index = modemPort->count() - 1;
    }
    modemPort->setCurrentIndex(index);
}

void RefillVirtualPortList(QComboBox* list, bool offersNotUsed, int index)
{
    list->clear();
    // Because "Not used" shifts the items, the same index names different ports: 6 is COM7 in list
    // 1 but COM6 in list 2, and 0 in lists 2 to 4 is "Not used".
    if (offersNotUsed)
        list->addItem(kNotUsed);
    FillVirtualPortList(list);
    SelectIndex(list, index);
}

int ReadNumber(const char* name, const std::string& defaultValue)
{
    return StrToInt(ReadSetting(name, defaultValue));
}

int ReadPortIndex(const char* name, const std::string& defaultValue)
{
    // Only a conversion failure is turned into no selection; exceptions from ReadSetting itself
    // pass through.
    try {
        return ReadNumber(name, defaultValue);
    } catch (const EConvertError&) {
        return kNoSelection;
    }
}

// One pair of positions in SetupControls::VirtualPorts whose current texts must differ, with the
// box text shown when they do not.
struct PortCheck {
    std::size_t first;
    std::size_t second;
    bool notUsedMayRepeat;
    const char* message;
};

// In pairs among lists 2 to 4, both being "Not used" passes. List 1 has no "Not used" item, so its
// pairs never need that exemption.
constexpr std::array<PortCheck, 6> kPortChecks = {{
    {0, 1, false, "VCOM #1 is equal to VCOM #2"},
    {0, 2, false, "VCOM #1 is equal to VCOM #3"},
    {0, 3, false, "VCOM #1 is equal to VCOM #4"},
    {1, 2, true, "VCOM #2 is equal to VCOM #3"},
    {1, 3, true, "VCOM #2 is equal to VCOM #4"},
    {2, 3, true, "VCOM #3 is equal to VCOM #4"},
}};

}  // namespace

void AddBaudRates(QComboBox* modemSpeed)
{
    for (const std::uint32_t baud : line_rates::kOfferedRates)
        modemSpeed->addItem(QString::number(baud));
}

// It walks COM1 to COM32 rather than the names, so the result is in numeric order and repeats
// collapse. For example, {"COM10", "COM2", "COM2", "/dev/x"} gives COM2, then COM10.
QStringList ModulePortItems(const std::vector<std::string>& portNames)
{
    QStringList ports;
    for (int n = 1; n <= kHighestModulePort; ++n) {
        const std::string name = com::Name(n);
        if (std::find(portNames.begin(), portNames.end(), name) != portNames.end())
            ports << QString::fromStdString(name);
    }
    return ports;
}

void ListModulePorts(QComboBox* modemPort)
{
    modemPort->clear();
    modemPort->addItems(PresentModulePorts());
    // Shown while the list is empty, for example when the serial port key holds no COM1 to COM32.
    modemPort->setPlaceholderText(kNoPort);
    modemPort->setCurrentIndex(modemPort->count() > 0 ? 0 : -1);
}

void FillVirtualPortList(QComboBox* list)
{
    for (int n = 1; n <= kVirtualPortCount; ++n)
        list->addItem(ComName(n));
}

void LoadSettings(const SetupControls& controls, const VirtualPortDefaults& defaults)
{
    SelectModulePort(controls.ModemPort, ReadSetting("Modem Port", kDefaultModemPort));
    // Selects the stored index into the offered rates, which are filled in AddBaudRates' order.
    SelectIndex(controls.ModemSpeed, ReadNumber("Modem Speed", "4"));
    for (std::size_t k = 0; k < controls.VirtualPorts.size(); ++k) {
        // Read before the list is refilled, so a failing read leaves the list as it was.
        const int index = ReadPortIndex(kVirtualPortNames[k], defaults[k]);
        // Lists 2 to 4 get "Not used" first, so their stored indices count it.
        RefillVirtualPortList(controls.VirtualPorts[k], k > 0, index);
    }
    // Any nonzero number ticks the box; text that is no number raises EConvertError.
    controls.PythonCheckBox->setChecked(ReadNumber("Python", "0") != 0);
}

void SaveSettings(const SetupControls& controls)
{
    // With nothing selected, the current index is -1 and the stored text is empty.
    WriteSetting("Modem Port", controls.ModemPort->itemText(controls.ModemPort->currentIndex()).toStdString());
    // The index is stored, not the rate, so the same offered list must be used when loading; -1 is
    // stored when nothing is selected.
    WriteSetting("Modem Speed", IntToStr(controls.ModemSpeed->currentIndex()));
    for (std::size_t k = 0; k < controls.VirtualPorts.size(); ++k)
        WriteSetting(kVirtualPortNames[k], IntToStr(controls.VirtualPorts[k]->currentIndex()));
    WriteSetting("Python", controls.PythonCheckBox->isChecked() ? "1" : "0");
}

bool CheckVirtualPorts(const SetupControls& controls)
{
    for (const PortCheck& check : kPortChecks) {
        const QString first = controls.VirtualPorts[check.first]->currentText();
        const bool exempt = check.notUsedMayRepeat && first == kNotUsed;
        // The exemption is checked last, so a pair that differs never reaches it.
        if (first == controls.VirtualPorts[check.second]->currentText() && !exempt) {
            MessageBox(check.message, "Error");
            return false;
        }
    }
    return true;
}

}  // namespace settings
