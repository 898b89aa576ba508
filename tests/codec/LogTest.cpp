/*
 * Checks how TLog composes each line and hands it to a RecordingLog target, whose level decides
 * whether a line goes at all and whether data bytes follow it. A line is the name, a space and the
 * text, then the count and a space when count is nonzero, then the raw data bytes at any level
 * other than 0 or 1. LogHold makes a thread's lines wait until its outermost hold ends, up to a
 * byte bound.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "mux/Log.h"
#include "tests/support/RecordingLog.h"

namespace {

using Lines = std::vector<std::string>;

// The expected lines carry these octets as they are, with no escaping or hex form.
const std::uint8_t kFrameBytes[] = {0xF9, 0x00, 0x0A};

struct LineRow {
    const char* name;
    int level;
    const char* source;
    const char* text;
    const std::uint8_t* data;
    int count;
    std::string line;
};

// The rows show that a nonzero count is printed even when data is null, and that data with count 0
// adds nothing. Level 1 prints only the count, while 2, 7 and -1 also append the bytes. For
// example, "Filler 3", "" and 40 give "Filler 3", a space, the empty text, then " 40 ".
const LineRow kLineRows[] = {
    {"text_alone", 1, "Protocol", "Power saving enter", nullptr, 0, "Protocol Power saving enter"},
    {"count_without_data_at_1", 1, "Protocol", "Queue", kFrameBytes, 3, "Protocol Queue 3 "},
    {"null_data_with_count", 2, "Protocol", "Queue", nullptr, 12, "Protocol Queue 12 "},
    {"data_with_count_0", 2, "Protocol", "Queue", kFrameBytes, 0, "Protocol Queue"},
    {"frame_at_2", 2, "Serial  ", "s->m", kFrameBytes, 3, std::string("Serial   s->m 3 \xF9\x00\x0A", 19)},
    {"frame_at_1", 1, "Serial  ", "s->m", kFrameBytes, 3, "Serial   s->m 3 "},
    {"frame_at_minus_1", -1, "Serial  ", "s->m", kFrameBytes, 3, std::string("Serial   s->m 3 \xF9\x00\x0A", 19)},
    {"frame_at_7", 7, "Serial  ", "s->m", kFrameBytes, 3, std::string("Serial   s->m 3 \xF9\x00\x0A", 19)},
    {"control_bytes_pass", 1, "Virtual0", "a\nb\r\x01\x7F", nullptr, 0, "Virtual0 a\nb\r\x01\x7F"},
    {"empty_text", 1, "Filler 3", "", nullptr, 0, "Filler 3 "},
    {"empty_text_with_count", 2, "Filler 3", "", nullptr, 40, "Filler 3  40 "},
    {"empty_name", 1, "", "up", nullptr, 0, " up"},
    {"large_count", 2, "Protocol", "Queue", nullptr, 2147483647, "Protocol Queue 2147483647 "},
};

TEST(Log, ComposesEachLineByteForByte)
{
    for (const LineRow& row : kLineRows) {
        SCOPED_TRACE(row.name);
        support::RecordingLog target{0};
        target.level = row.level;
        TLog(row.source, &target).Write(row.text, row.data, row.count);
        EXPECT_EQ(target.Lines(), Lines{row.line});
    }
    // 8 name octets, a space and 18 text octets make 27.
    EXPECT_EQ(std::string("Protocol Power saving enter").size(), 27u);
}

TEST(Log, LevelZeroHandsOverNothing)
{
    support::RecordingLog target{0};
    for (const LineRow& row : kLineRows)
        TLog(row.source, &target).Write(row.text, row.data, row.count);
    EXPECT_TRUE(target.Lines().empty());
}

// The line is 8 name octets + space + "s->m" + " 3 " = 16 at level 1, and 19 at level 2 once the
// three data bytes are appended.
TEST(Log, LevelIsReadAfreshForEveryLine)
{
    support::RecordingLog target{0};
    const TLog log("Serial  ", &target);
    target.level = 1;
    log.Write("s->m", kFrameBytes, 3);
    target.level = 2;
    log.Write("s->m", kFrameBytes, 3);
    target.level = 0;
    log.Write("s->m", kFrameBytes, 3);
    const Lines lines = target.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].size(), 16u);
    EXPECT_EQ(lines[1].size(), 19u);
}

TEST(Log, NameIsCutAt63Characters)
{
    support::RecordingLog target{0};
    target.level = 1;
    const std::string name(100, 'n');
    // 63 name characters, then the space and the text.
    TLog(name, &target).Write("x");
    EXPECT_EQ(target.Lines(), Lines{std::string(63, 'n') + " x"});
}

// The composition of name, text and count is cut to 65535 bytes; data bytes still follow it.
TEST(Log, LongCompositionIsCut)
{
    support::RecordingLog target{0};
    target.level = 2;
    const std::string text(70000, 't');
    TLog("Protocol", &target).Write(text.c_str(), kFrameBytes, 3);
    const Lines lines = target.Lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines[0];
    // 65535 composed bytes, then the 3 data bytes, which are not cut.
    ASSERT_EQ(line.size(), 65535u + 3u);
    EXPECT_EQ(line.substr(0, 9), "Protocol ");
    EXPECT_EQ(line.substr(9, 65535 - 9), std::string(65535 - 9, 't'));
    EXPECT_EQ(line.substr(65535), std::string("\xF9\x00\x0A", 3));
}

// A thread within a hold hands nothing over until its outermost hold ends, then everything it
// made, in order; another thread's lines meanwhile go at once.
TEST(Log, HeldLinesGoWhenTheOutermostHoldEnds)
{
    support::RecordingLog target{1};
    const TLog log("Serial  ", &target);
    {
        const LogHold outer;
        log.Write("a");
        {
            const LogHold inner;
            log.Write("b");
        }
        // The other thread holds nothing, so its line reaches the target before a, b and c.
        std::thread([&log] { log.Write("other"); }).join();
        log.Write("c");
        EXPECT_EQ(target.Lines(), Lines{"Serial   other"});
    }
    EXPECT_EQ(target.Lines(), (Lines{"Serial   other", "Serial   a", "Serial   b", "Serial   c"}));
    log.Write("d");
    EXPECT_EQ(target.Lines().back(), "Serial   d");
}

// What a hold keeps is bounded: a line that would take it beyond the bound is dropped, a shorter
// one after it is still kept.
TEST(Log, AHoldKeepsLinesUpToItsBound)
{
    support::RecordingLog target{2};
    const TLog log("Serial  ", &target);
    const std::vector<std::uint8_t> data(60000, 0x7E);
    const std::string head = "Serial   s->m 60000 ";
    // Each line is 20 head octets + 60000 data octets, so `fitting` lines fit within kKeptBytes.
    // The loop writes one more, which is dropped, and "short" is still kept, giving fitting + 1
    // lines.
    const std::size_t fitting = LogHold::kKeptBytes / (head.size() + data.size());
    {
        const LogHold hold;
        for (std::size_t i = 0; i <= fitting; ++i)
            log.Write("s->m", data.data(), static_cast<int>(data.size()));
        log.Write("short");
    }
    const Lines lines = target.Lines();
    ASSERT_EQ(lines.size(), fitting + 1);
    EXPECT_EQ(lines.front(), head + std::string(data.begin(), data.end()));
    EXPECT_EQ(lines.back(), "Serial   short");
}

// Passes if Write returns without touching anything.
TEST(Log, WithoutTargetNothingHappens)
{
    TLog("Protocol", nullptr).Write("Power saving enter", kFrameBytes, 3);
}

}  // namespace
