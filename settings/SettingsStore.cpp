/*
 * Keeps the program's settings as text values under one registry key. CreateSettingsKey builds
 * that key's path one level at a time, and ReadSetting and WriteSetting each open it through a
 * TRegistry of their own, so no state is kept between calls.
 */
#include "settings/SettingsStore.h"

#include "platform/Registry.h"

const std::string ProductKeyName = "Chanloom";

namespace {

const std::string kDebugName = "Debug";
const std::string kDebugDefault = "0";

std::string SettingsKeyPath()
{
    // Built on each call, giving "SOFTWARE\\Ardevo\\Chanloom", the same path that
    // CreateSettingsKey creates last.
    return "SOFTWARE\\Ardevo\\" + ProductKeyName;
}

}  // namespace

void CreateSettingsKey()
{
    TRegistry registry;
    registry.CreateKey("SOFTWARE");
    registry.CreateKey("SOFTWARE\\Ardevo");
    registry.CreateKey(SettingsKeyPath());
}

std::string ReadSetting(const std::string& name, const std::string& defaultValue)
{
    TRegistry registry;
    registry.OpenKey(SettingsKeyPath());  // a missing key reads as missing values
    const std::string text = registry.ReadString(name);
    if (name == kDebugName && text.empty()) {
        // Writing the value back means the next read finds "0" stored.
        registry.WriteString(kDebugName, kDebugDefault);
        return kDebugDefault;
    }
    return text.empty() ? defaultValue : text;
}

void WriteSetting(const std::string& name, const std::string& value)
{
    TRegistry registry;
    registry.OpenKey(SettingsKeyPath());  // without a key the write fails and says so
    registry.WriteString(name, value);
}
