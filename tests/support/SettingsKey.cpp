/*
 * Reads the settings key's values through the registry wrapper, builds hive text that seeds the
 * key, and turns a registry failure into its message so a test can compare it.
 */
#include "tests/support/SettingsKey.h"

#include "platform/Registry.h"

namespace support {

std::vector<Setting> StoredSettings()
{
    TRegistry registry;
    std::vector<Setting> settings;
    // A key that cannot be opened gives an empty list, not an error.
    if (!registry.OpenKeyReadOnly("SOFTWARE\\Ardevo\\Chanloom"))
        return settings;
    for (const std::string& name : registry.GetValueNames())
        settings.emplace_back(name, registry.ReadString(name));
    return settings;
}

std::string SettingsHive(const std::vector<Setting>& values)
{
    std::string text = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ardevo\\Chanloom]\n";
    for (const auto& [name, value] : values)
        text += "\"" + name + "\"=\"" + value + "\"\n";
    return text;
}

std::string RaisedMessage(const std::function<void()>& operation)
{
    try {
        operation();
    } catch (const ERegistryException& error) {
        // Only registry exceptions are caught; any other goes on to the test.
        return error.Message();
    }
    return "(nothing raised)";
}

}  // namespace support
