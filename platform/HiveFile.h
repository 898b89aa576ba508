#pragma once

#include "platform/HiveText.h"

#include <functional>
#include <string>
#include <vector>

// The hive file system.reg in the prefix, and the Serialcomm view of dosdevices/. Every call works
// on the files as they are now; nothing is kept in memory.
namespace hive {

// The hive as stored; a missing file is an empty hive. Raises ERegistryException when the file
// cannot be read or parsed.
Hive Load();

// Whether the hive may be created or replaced: the prefix and an existing file are writable.
bool Writable();

// Reads the hive afresh under an exclusive lock, lets the change edit it and stores the result
// whole, atomically. Raises ERegistryException with the failure given when the hive cannot be
// written or the change declines, and with the lock file and why it cannot be taken added to the
// failure where that is the cause; a file that does not parse raises and is left as it is.
void Update(const std::function<bool(Hive&)>& change, const std::string& failure);

// Whether dosdevices/ exists, so that the Serialcomm view can be opened.
bool HasDosDevices();

// The COM entries of dosdevices/ in name order: one REG_SZ per link named "COM" and a number,
// named after its target and holding its name. Raises ERegistryException when the directory
// cannot be read.
std::vector<Value> SerialcommValues();

}  // namespace hive
