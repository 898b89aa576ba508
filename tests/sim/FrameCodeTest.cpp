/*
 * Checks the simulator's frame builder and FrameParser against a table of known frames. Each row's
 * address, control and information must build exactly its wire bytes and parse back to the same
 * fields, wire included. Further tests cover a two-octet length, and streams with junk, fill
 * flags, a shared flag and damaged frames, counting good and dropped outcomes. ParseAll feeds the
 * bytes one at a time to a new parser, with the time fixed at 0.
 */
#include "FrameParser.h"
#include "sim/ModuleSimulator.h"

#include <gtest/gtest.h>

#include "tests/support/Bytes.h"

#include <string>
#include <vector>

namespace modulesim {
namespace {

using support::Bytes;
using support::BytesOf;
using support::Join;

// wire is the whole frame as sent, opening and closing flag included.
struct FrameRow {
    const char* name;
    std::uint8_t address;
    std::uint8_t control;
    Bytes info;
    Bytes wire;
};

// The frames that pass between engine and module.
const std::vector<FrameRow> kFrames = {
    {"dlci0_sabm", 0x03, 0x3F, {}, {0xF9, 0x03, 0x3F, 0x01, 0x1C, 0xF9}},
    {"dlci1_sabm", 0x07, 0x3F, {}, {0xF9, 0x07, 0x3F, 0x01, 0xDE, 0xF9}},
    {"dlci1_disc", 0x07, 0x53, {}, {0xF9, 0x07, 0x53, 0x01, 0x3F, 0xF9}},
    {"dlci0_ua", 0x03, 0x73, {}, {0xF9, 0x03, 0x73, 0x01, 0xD7, 0xF9}},
    {"dlci1_ua", 0x07, 0x73, {}, {0xF9, 0x07, 0x73, 0x01, 0x15, 0xF9}},
    {"dlci1_dm", 0x07, 0x1F, {}, {0xF9, 0x07, 0x1F, 0x01, 0xF4, 0xF9}},
    // UIH: the FCS covers the three header octets only.
    {"dlci1_uih_at", 0x07, 0xEF, BytesOf("AT"), {0xF9, 0x07, 0xEF, 0x05, 0x41, 0x54, 0x30, 0xF9}},
    {"close_down", 0x03, 0xEF, {0xC1}, {0xF9, 0x03, 0xEF, 0x03, 0xC1, 0x16, 0xF9}},
    // MSC for DLCI 1 (address 07) with RTR|RTC (0C).
    {"msc_dlci1", 0x03, 0xEF, {0xE1, 0x05, 0x07, 0x0C}, {0xF9, 0x03, 0xEF, 0x09, 0xE1, 0x05, 0x07, 0x0C, 0xFB, 0xF9}},
    {"msc_break_dlci1", 0x03, 0xEF, {0xE1, 0x07, 0x07, 0x0C, 0x01},
     {0xF9, 0x03, 0xEF, 0x0B, 0xE1, 0x07, 0x07, 0x0C, 0x01, 0x18, 0xF9}},
    {"test_command", 0x03, 0xEF, Join({{0x23, 0x19}, BytesOf("KIVARVERSION")}),
     Join({{0xF9, 0x03, 0xEF, 0x1D, 0x23, 0x19}, BytesOf("KIVARVERSION"), {0xE0, 0xF9}})},
    {"power_saving", 0x03, 0xEF, {0x41, 0x00}, {0xF9, 0x03, 0xEF, 0x05, 0x41, 0x00, 0xF2, 0xF9}},
};

// A new parser per call keeps state from carrying over between rows. dropped is reset on entry, so
// callers need not zero it.
std::vector<Frame> ParseAll(const Bytes& bytes, std::size_t& dropped)
{
    FrameParser parser;
    std::vector<Frame> frames;
    dropped = 0;
    for (std::uint8_t octet : bytes) {
        Frame frame;
        // The time is 0 because no test here checks it; the fresh Frame is read only on Good.
        switch (parser.Feed(octet, 0, frame)) {
        case FrameParser::Outcome::None:
            break;
        case FrameParser::Outcome::Good:
            frames.push_back(frame);
            break;
        case FrameParser::Outcome::Dropped:
            ++dropped;
            break;
        }
    }
    return frames;
}

TEST(SimFrameCode, BuildsFramesByteForByte)
{
    for (const auto& row : kFrames)
        EXPECT_EQ(BuildFrame(row.address, row.control, row.info), row.wire) << row.name;
}

TEST(SimFrameCode, ParsesEveryFrameBack)
{
    for (const auto& row : kFrames) {
        std::size_t dropped = 0;
        const auto frames = ParseAll(row.wire, dropped);
        ASSERT_EQ(frames.size(), 1u) << row.name;
        EXPECT_EQ(dropped, 0u) << row.name;
        EXPECT_EQ(frames[0].address, row.address) << row.name;
        EXPECT_EQ(frames[0].control, row.control) << row.name;
        EXPECT_EQ(frames[0].info, row.info) << row.name;
        // Comparing wire checks that the parser rebuilds the frame exactly, flags included.
        EXPECT_EQ(frames[0].wire, row.wire) << row.name;
    }
}

// 300 needs both octets: wire[3] = (300 & 0x7F) << 1 = 88 and wire[4] = 300 >> 7 = 2. The parser
// reassembles 88 >> 1 | 2 << 7 = 44 + 256 = 300.
TEST(SimFrameCode, LongInformationTakesTwoLengthOctets)
{
    const Bytes info(300, 0xF9);  // flags inside the information field are data
    const auto wire = BuildUih(2, info);
    // The 7 extra octets are the opening flag, address, control, two length octets, FCS and
    // closing flag.
    ASSERT_EQ(wire.size(), 300u + 7u);
    EXPECT_EQ(wire[3], (300 & 0x7F) << 1);  // EA clear: a second octet follows
    EXPECT_EQ(wire[4], 300 >> 7);
    // The information starts at index 5, so the FCS sits at 5 + 300. It covers the four header
    // octets, both length octets included.
    EXPECT_EQ(wire[5 + 300], Fcs(Bytes{0x0B, 0xEF, wire[3], wire[4]}));
    std::size_t dropped = 0;
    const auto frames = ParseAll(wire, dropped);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].info, info);
}

struct StreamRow {
    const char* name;
    Bytes stream;
    std::size_t good;
    std::size_t dropped;
};

TEST(SimFrameCode, FindsFramesInDamagedStreams)
{
    const Bytes ua0 = {0xF9, 0x03, 0x73, 0x01, 0xD7, 0xF9};
    const Bytes ua1 = {0xF9, 0x07, 0x73, 0x01, 0x15, 0xF9};
    const Bytes badFcs = {0xF9, 0x03, 0x73, 0x01, 0xD8, 0xF9};
    const Bytes noClosingFlag = {0xF9, 0x03, 0x73, 0x01, 0xD7, 0x00};
    // Drops ua1's opening flag, so ua0's closing flag must also open ua1.
    const Bytes ua1SharingFlag(ua1.begin() + 1, ua1.end());
    // Junk and bare AT text are skipped while hunting for a flag and are never counted as drops. A
    // bad FCS, or an octet other than a flag where the closing flag belongs, counts as one drop;
    // the parser then resynchronises on the next flag.
    const std::vector<StreamRow> rows = {
        {"junk_before_flag", Join({BytesOf("garbage\r\n"), ua0}), 1, 0},
        {"fill_flags_between", Join({ua0, {0xF9, 0xF9}, ua1}), 2, 0},
        {"shared_flag", Join({ua0, ua1SharingFlag}), 2, 0},
        {"bad_fcs_then_good", Join({badFcs, ua1}), 1, 1},
        {"missing_closing_flag_then_good", Join({noClosingFlag, ua1}), 1, 1},
        {"at_text_only", BytesOf("ATI3E1V1\r"), 0, 0},
    };
    for (const auto& row : rows) {
        std::size_t dropped = 0;
        EXPECT_EQ(ParseAll(row.stream, dropped).size(), row.good) << row.name;
        EXPECT_EQ(dropped, row.dropped) << row.name;
    }
}

}  // namespace
}  // namespace modulesim
