/*
 * Composes debug log lines and passes each to its target, either at once or, while this thread is
 * inside a hold, into a thread-local list. Write builds a line from the source's name, the text,
 * the count and, at a level other than 1, the data bytes. Write asks Held before Keep, and the
 * outermost hold's destructor hands the kept lines over in order. MainThreadWait tells its target
 * when the main thread's wait starts and ends.
 */
#include "mux/Log.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

namespace {

constexpr std::size_t kCompositionCapacity = 65536;

struct KeptLine {
    LogTarget* target;
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t length;
};

// This thread's holds and the lines kept within them.
thread_local int holdDepth = 0;
thread_local std::vector<KeptLine> keptLines;
thread_local std::size_t keptBytes = 0;

}  // namespace

TLog::TLog(std::string_view name, LogTarget* form) : Name{}, Form(form)
{
    // A longer name is cut to 63 bytes, and Name always ends in a NUL.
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
    // With Name "Serial  ", text "m->s" and count 5, this composes "Serial   m->s 5 ", and the raw
    // data bytes follow it.
    int composed = std::snprintf(composition, sizeof composition, "%s %s", Name, text);
    // The count is added only when the first print neither failed nor filled the buffer.
    if (count != 0 && composed >= 0 && static_cast<std::size_t>(composed) < sizeof composition)
        composed += std::snprintf(composition + composed, sizeof composition - static_cast<std::size_t>(composed),
                                  " %d ", count);
    // A composition beyond the buffer is cut at its end.
    const std::size_t head = std::min(static_cast<std::size_t>(std::max(composed, 0)), sizeof composition - 1);

    // A negative count still shows in the text but adds no bytes.
    const std::size_t dataBytes = (level != 1 && data != nullptr && count > 0) ? static_cast<std::size_t>(count) : 0;
    // Both copies fill every byte, and no NUL is copied, as HandOver expects.
    auto line = std::make_unique_for_overwrite<std::uint8_t[]>(head + dataBytes);
    std::memcpy(line.get(), composition, head);
    if (dataBytes != 0)
        std::memcpy(line.get() + head, data, dataBytes);
    if (LogHold::Held())
        LogHold::Keep(Form, std::move(line), head + dataBytes);
    else
        Form->HandOver(std::move(line), head + dataBytes);
}

LogHold::LogHold()
{
    ++holdDepth;
}

LogHold::~LogHold()
{
    if (--holdDepth != 0)
        return;
    // The list is emptied before handing over, so a HandOver that logs on this thread goes
    // straight to its target.
    std::vector<KeptLine> lines = std::exchange(keptLines, {});
    keptBytes = 0;
    for (KeptLine& line : lines)
        line.target->HandOver(std::move(line.bytes), line.length);
}

bool LogHold::Held()
{
    return holdDepth != 0;
}

void LogHold::Keep(LogTarget* target, std::unique_ptr<std::uint8_t[]> line, std::size_t length)
{
    // Comparing against the room left avoids overflow. With 250000 bytes kept, a 20000-byte line
    // is refused because 20000 > 12144, and it is freed on return.
    if (length > kKeptBytes - keptBytes)
        return;
    keptBytes += length;
    keptLines.push_back({target, std::move(line), length});
}

MainThreadWait::MainThreadWait(LogTarget* target) : target_(target)
{
    if (target_ != nullptr)
        target_->MainThreadWaits(true);
}

MainThreadWait::~MainThreadWait()
{
    if (target_ != nullptr)
        target_->MainThreadWaits(false);
}
