#include "mux/Log.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::size_t kCompositionCapacity = 65536;

}  // namespace

TLog::TLog(std::string_view name, LogTarget* form) : Name{}, Form(form)
{
    const std::size_t length = std::min(name.size(), kNameCapacity - 1);
    std::memcpy(Name, name.data(), length);
    Name[length] = '\0';
}

void TLog::Write(const char* text, const std::uint8_t* data, int count) const
{
    if (Form == nullptr)
        return;
    const int level = Form->DebugLevel();
    if (level == 0)
        return;

    char composition[kCompositionCapacity];
    int composed = std::snprintf(composition, sizeof composition, "%s %s", Name, text);
    if (count != 0 && composed >= 0 && static_cast<std::size_t>(composed) < sizeof composition)
        composed += std::snprintf(composition + composed, sizeof composition - static_cast<std::size_t>(composed),
                                  " %d ", count);
    // A composition beyond the buffer is cut at its end.
    const std::size_t head = std::min(static_cast<std::size_t>(std::max(composed, 0)), sizeof composition - 1);

    const std::size_t dataBytes = (level != 1 && data != nullptr && count > 0) ? static_cast<std::size_t>(count) : 0;
    auto line = std::make_unique_for_overwrite<std::uint8_t[]>(head + dataBytes);
    std::memcpy(line.get(), composition, head);
    if (dataBytes != 0)
        std::memcpy(line.get() + head, data, dataBytes);
    Form->HandOver(std::move(line), head + dataBytes);
}
