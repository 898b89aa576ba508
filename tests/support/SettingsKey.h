#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace support {

using Setting = std::pair<std::string, std::string>;

// The values of the settings key in $ARDEVO_PREFIX, in their stored order.
std::vector<Setting> StoredSettings();

// A hive holding the settings key with these REG_SZ values.
std::string SettingsHive(const std::vector<Setting>& values);

// The message of the registry failure that the operation raises; "(nothing raised)" when none.
std::string RaisedMessage(const std::function<void()>& operation);

}  // namespace support
