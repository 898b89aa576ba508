/*
 * Implements TRegistry over the hive module. Key paths are stored whole under HKEY_LOCAL_MACHINE,
 * and an open key is held only as its path plus a read-only flag. Every read loads the hive again
 * through CurrentValues. Writes go through hive::Update with a lambda that works on the loaded
 * hive and answers whether the change stands, together with the failure text to raise.
 */
#include "platform/Registry.h"

#include "platform/Convert.h"
#include "platform/HiveFile.h"

#include <algorithm>

using hive::Hive;
using hive::Key;
using hive::Value;

namespace {

const std::string kRoot = "HKEY_LOCAL_MACHINE";
const std::string kSerialcommKey = "HARDWARE\\DEVICEMAP\\SERIALCOMM";

std::string KeyPath(const std::string& key)
{
    // Strips every leading backslash: "\\SOFTWARE" gives "SOFTWARE". A key of nothing but
    // backslashes gives an empty path, so FullPath yields "HKEY_LOCAL_MACHINE\".
    const std::size_t start = key.find_first_not_of('\\');
    return start == std::string::npos ? std::string() : key.substr(start);
}

std::string FullPath(const std::string& key)
{
    return kRoot + "\\" + KeyPath(key);
}

bool IsSerialcomm(const std::string& key)
{
    return SameText(KeyPath(key), kSerialcommKey);
}

// A key exists when it has a section of its own or a key below it has one.
bool KeyExists(const Hive& hive, const std::string& fullPath)
{
    // The trailing backslash keeps "...\SOFT" from counting "...\SOFTWARE\X" as a key below it.
    // The size test requires at least one character after the backslash.
    const std::string below = fullPath + "\\";
    return std::any_of(hive.begin(), hive.end(), [&](const Key& key) {
        return SameText(key.path, fullPath) ||
               (key.path.size() > below.size() &&
                SameText(std::string_view(key.path).substr(0, below.size()), below));
    });
}

// The values of an open key as they are now; none when the key has gone.
std::vector<Value> CurrentValues(const std::string& key)
{
    // SERIALCOMM is built from dosdevices/ on every call and is never looked up in the hive.
    if (IsSerialcomm(key))
        return hive::SerialcommValues();
    const Hive hive = hive::Load();
    const Key* found = hive::FindKey(hive, FullPath(key));
    return found ? found->values : std::vector<Value>{};
}

}  // namespace

TRegistry::TRegistry() = default;

TRegistry::~TRegistry() = default;

void TRegistry::CreateKey(const std::string& key)
{
    const std::string failure = "Failed to create key " + key;
    const std::string fullPath = FullPath(key);
    if (!hive::Writable())
        throw ERegistryException(failure);
    // Checking first avoids rewriting the hive for a key that is already there. The lambda checks
    // again, because another program may create the key between the Load and the Update.
    if (KeyExists(hive::Load(), fullPath))
        return;
    hive::Update(
        [&](Hive& hive) {
            if (!KeyExists(hive, fullPath))
                hive.push_back(Key{fullPath, {}});
            return true;
        },
        failure);
}

bool TRegistry::OpenKey(const std::string& key)
{
    CloseKey();
    // SERIALCOMM never opens for writing, because it is not stored in the hive.
    if (IsSerialcomm(key) || !hive::Writable() || !KeyExists(hive::Load(), FullPath(key)))
        return false;
    current_ = OpenedKey{key, false};
    return true;
}

bool TRegistry::OpenKeyReadOnly(const std::string& key)
{
    CloseKey();
    // SERIALCOMM counts as present only while dosdevices/ exists.
    const bool present = IsSerialcomm(key) ? hive::HasDosDevices() : KeyExists(hive::Load(), FullPath(key));
    if (present)
        current_ = OpenedKey{key, true};
    return present;
}

void TRegistry::CloseKey()
{
    current_.reset();
}

std::vector<std::string> TRegistry::GetValueNames() const
{
    std::vector<std::string> names;
    if (current_) {
        for (const Value& value : CurrentValues(current_->path))
            names.push_back(value.name);
    }
    return names;
}

std::string TRegistry::ReadString(const std::string& name) const
{
    if (!current_)
        return {};
    const std::vector<Value> values = CurrentValues(current_->path);
    const Value* found = hive::FindValue(values, name);
    // An empty value returns before the type check, so an empty value of another type raises
    // nothing.
    if (found == nullptr || found->data.empty())
        return {};
    if (found->type != hive::kRegSz && found->type != hive::kRegExpandSz)
        throw ERegistryException("Invalid data type for '" + name + "'");
    // Stored strings end in a NUL: "ab\0" gives "ab". Data without a NUL comes back whole.
    return found->data.substr(0, found->data.find('\0'));
}

void TRegistry::WriteString(const std::string& name, const std::string& value)
{
    const std::string failure = "Failed to set data for '" + name + "'";
    if (!current_ || current_->readOnly)
        throw ERegistryException(failure);
    hive::Update(
        [&](Hive& hive) {
            // The check runs on the hive as Update loaded it, so a key deleted since OpenKey
            // answers false.
            const std::string fullPath = FullPath(current_->path);
            if (!KeyExists(hive, fullPath))
                return false;
            // A key may exist only as the parent of deeper keys, with no section of its own; in
            // that case a section is added for it.
            Key* key = hive::FindKey(hive, fullPath);
            if (key == nullptr)
                key = &hive.emplace_back(Key{fullPath, {}});
            // Replacing a value keeps the spelling of the stored name and sets the type to REG_SZ,
            // whatever it was before.
            if (Value* same = hive::FindValue(key->values, name))
                *same = Value{same->name, hive::kRegSz, value + '\0'};
            else
                key->values.push_back(Value{name, hive::kRegSz, value + '\0'});
            return true;
        },
        failure);
}
