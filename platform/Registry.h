#pragma once

#include "platform/Convert.h"

#include <optional>
#include <string>
#include <vector>

// A registry failure: a key that cannot be created, a value that cannot be read or written, a hive
// file that cannot be parsed (the message names the file and the line).
class ERegistryException : public Exception {
public:
    using Exception::Exception;
};

// The registry under HKEY_LOCAL_MACHINE, the only root here: the hive file system.reg in the
// prefix. Key paths are relative to the root, a leading backslash allowed; keys and value names
// match without regard to case. Every call reads the file afresh; every write rewrites it whole,
// atomically and under a lock, so two programs never lose each other's values.
//
// HARDWARE\DEVICEMAP\SERIALCOMM is not stored: opened read-only, it lists the COM entries of
// dosdevices/, one REG_SZ per entry named after the link's target, holding the entry's name.
// It does not open while dosdevices/ is missing.
//
// Not thread-safe: one object per operation, on one thread.
class TRegistry {
public:
    TRegistry();
    ~TRegistry();
    TRegistry(const TRegistry&) = delete;
    TRegistry& operator=(const TRegistry&) = delete;

    // Creates the key where missing, else leaves it; the key is not left open.
    // Raises "Failed to create key %s" when it cannot be created or the hive cannot be written,
    // with the reason added where the lock file is the cause.
    void CreateKey(const std::string& key);

    // Opens an existing key for reading and writing; false when it is missing or the hive cannot
    // be written. The key open before is closed either way.
    bool OpenKey(const std::string& key);

    // Opens an existing key for reading only; false when it is missing.
    bool OpenKeyReadOnly(const std::string& key);

    void CloseKey();

    // The names of the open key's values, in their order.
    std::vector<std::string> GetValueNames() const;

    // The text of a REG_SZ or REG_EXPAND_SZ value up to its first NUL, unexpanded; empty when the
    // value or the open key is missing or the value holds no data.
    // Raises "Invalid data type for '%s'" for a value of any other type that holds data.
    std::string ReadString(const std::string& name) const;

    // Stores the text and one NUL as REG_SZ. Raises "Failed to set data for '%s'" when no key is
    // open, the key is read-only or gone, or the hive cannot be written, with the reason added
    // where the lock file is the cause.
    void WriteString(const std::string& name, const std::string& value);

private:
    struct OpenedKey {
        std::string path;
        bool readOnly;
    };
    std::optional<OpenedKey> current_;
};
