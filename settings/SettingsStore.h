#pragma once

#include <string>

// The settings key HKEY_LOCAL_MACHINE\SOFTWARE\Ardevo\<ProductKeyName>. Every operation opens the
// key afresh and keeps nothing; none catches anything. Main thread only.

// "Chanloom": the last component of the key path.
extern const std::string ProductKeyName;

// Creates SOFTWARE, SOFTWARE\Ardevo and the settings key where missing.
// Raises ERegistryException "Failed to create key %s" at the first that fails.
void CreateSettingsKey();

// The stored text, or the default when the value or the key is missing or the text is empty.
// A missing or empty "Debug" is written as "0" and read as "0", whatever the default.
std::string ReadSetting(const std::string& name, const std::string& defaultValue);

// Stores the text as REG_SZ. Raises "Failed to set data for '%s'" when the key is missing or the
// hive cannot be written.
void WriteSetting(const std::string& name, const std::string& value);
