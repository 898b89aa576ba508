#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "mux/Deframer.h"
#include "tests/codec/CodecTestPeers.h"
#include "tests/support/Bytes.h"

namespace {

using codec_test::Bytes;
using codec_test::Received;
using codec_test::RecordingHandler;
using support::Join;

// Header octets and information of a UIH frame; two length octets when asked.
Bytes UihOctets(int dlci, const Bytes& info, bool twoLengths = false, std::uint8_t control = 0xEF)
{
    const std::size_t n = info.size();
    Bytes octets = {static_cast<std::uint8_t>((dlci << 2) | 3), control};
    if (twoLengths) {
        octets.push_back(static_cast<std::uint8_t>((n & 0x7F) << 1));
        octets.push_back(static_cast<std::uint8_t>(n >> 7));
    } else {
        octets.push_back(static_cast<std::uint8_t>((n << 1) | 1));
    }
    octets.insert(octets.end(), info.begin(), info.end());
    return octets;
}

std::uint8_t UihFcs(const Bytes& octets) { return codec_test::ReferenceFcs(std::span(octets).first(codec_test::UihHeaderLength(octets))); }

Bytes OnWire(const Bytes& octets, std::uint8_t fcs) { return Join({{0xF9}, octets, {fcs, 0xF9}}); }

Bytes UihWire(int dlci, const Bytes& info, bool twoLengths = false)
{
    const Bytes octets = UihOctets(dlci, info, twoLengths);
    return OnWire(octets, UihFcs(octets));
}

Received UihSeen(int dlci, const Bytes& info, bool twoLengths = false)
{
    const Bytes octets = UihOctets(dlci, info, twoLengths);
    return {false, dlci, octets, UihFcs(octets)};
}

Received UaSeen(int dlci) { return {true, dlci, {}, 0}; }

Bytes Filled(std::size_t n, std::uint8_t from = 0)
{
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<std::uint8_t>(from + i);
    return bytes;
}

const Bytes kUa0 = {0xF9, 0x03, 0x73, 0x01, 0xD7, 0xF9};
const Bytes kUa1 = {0xF9, 0x07, 0x73, 0x01, 0x15, 0xF9};

std::vector<Received> Receive(const Bytes& stream, const std::vector<std::size_t>& cuts)
{
    RecordingHandler handler;
    Deframer deframer(handler);
    deframer.ResetDeframer();
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        deframer.OnSerialData(stream.data() + from, static_cast<int>(cut - from));
        from = cut;
    }
    deframer.OnSerialData(stream.data() + from, static_cast<int>(stream.size() - from));
    return handler.frames;
}

// Whole, one octet at a time, in chunks of odd sizes and cut in two at every place: the frames
// seen must not depend on how the reads fall.
void ExpectReceivedAnyHowFed(const Bytes& stream, const std::vector<Received>& expected)
{
    EXPECT_EQ(Receive(stream, {}), expected) << "whole";

    std::vector<std::size_t> everyOctet;
    for (std::size_t i = 1; i < stream.size(); ++i)
        everyOctet.push_back(i);
    EXPECT_EQ(Receive(stream, everyOctet), expected) << "one octet at a time";

    std::vector<std::size_t> oddChunks;
    const std::size_t sizes[] = {3, 1, 5, 2, 7};
    for (std::size_t at = 0, k = 0; (at += sizes[k % 5]) < stream.size(); ++k)
        oddChunks.push_back(at);
    EXPECT_EQ(Receive(stream, oddChunks), expected) << "odd chunks";

    for (std::size_t cut = 1; cut < stream.size(); ++cut)
        EXPECT_EQ(Receive(stream, {cut}), expected) << "cut at " << cut;

    EXPECT_EQ(codec_test::ReferenceReceive(stream), expected) << "reference reading";
}

struct StreamRow {
    const char* name;
    Bytes stream;
    std::vector<Received> expected;
};

TEST(Deframer, ReceivesFramesAsTheLinkDeliversThem)
{
    const Bytes uihAt = UihOctets(1, {'A', 'T'});
    const Bytes twoLengthAt = UihOctets(1, {'A', 'T'}, true);
    const Bytes uihPf = UihOctets(1, {'A', 'T'}, false, 0xFF);
    const StreamRow rows[] = {
        {"ua_dlci0", kUa0, {UaSeen(0)}},
        {"ua_dlci1", kUa1, {UaSeen(1)}},
        {"junk_before_the_flag", Join({{0x00, 0x41, 0x0D}, kUa0}), {UaSeen(0)}},
        {"closing_and_opening_flag", Join({kUa0, kUa1}), {UaSeen(0), UaSeen(1)}},
        // the flag that closes the first frame opens the second
        {"shared_flag", {0xF9, 0x03, 0x73, 0x01, 0xD7, 0xF9, 0x07, 0x73, 0x01, 0x15, 0xF9}, {UaSeen(0), UaSeen(1)}},
        // closing, fill and opening flag
        {"fill_flag", Join({kUa0, {0xF9}, kUa1}), {UaSeen(0), UaSeen(1)}},
        {"fill_flags_everywhere", Join({{0xF9, 0xF9}, kUa0, {0xF9, 0xF9, 0xF9}, kUa1, {0xF9}}), {UaSeen(0), UaSeen(1)}},
        // a frame dropped for its FCS still closes with its flag, which opens the next frame
        {"bad_fcs_shares_its_flag", {0xF9, 0x03, 0x73, 0x01, 0xD8, 0xF9, 0x07, 0x73, 0x01, 0x15, 0xF9}, {UaSeen(1)}},
        // line noise, then frames that each bring one flag more than they need
        {"noise_then_frames_with_an_extra_flag",
         Join({{0x00, 0x41, 0x0D, 0x7E, 0x55}, {0xF9}, UihWire(1, {'a'}), {0xF9}, UihWire(2, {'b', 'c'}), {0xF9},
                 UihWire(3, {})}),
         {UihSeen(1, {'a'}), UihSeen(2, {'b', 'c'}), UihSeen(3, {})}},
        // the octets after a closing flag open a frame (UIH, 2 information octets F9 03); the flag
        // among its information is data, and its missing closing flag drops it
        {"octets_after_a_closing_flag_open_a_frame", Join({kUa0, {0x07, 0xEF, 0x05}, kUa0}), {UaSeen(0)}},
        {"bad_fcs_then_next_frame", Join({{0xF9, 0x03, 0x73, 0x01, 0xD8, 0xF9}, kUa1}), {UaSeen(1)}},
        // 41 42 instead of the closing flag; the next flag opens the next frame
        {"missing_closing_flag", Join({{0xF9, 0x03, 0x73, 0x01, 0xD7, 0x41, 0x42}, kUa1}), {UaSeen(1)}},
        {"uih", OnWire(uihAt, 0x30), {{false, 1, uihAt, 0x30}}},
        {"flags_among_information", UihWire(2, {0xF9, 0xF9, 0x41, 0xF9}), {UihSeen(2, {0xF9, 0xF9, 0x41, 0xF9})}},
        {"empty_uih", UihWire(4, {}), {UihSeen(4, {})}},
        // 04 00: two length octets announcing 2; the FCS 79 covers all four header octets
        {"two_length_octets", OnWire(twoLengthAt, 0x79), {{false, 1, twoLengthAt, 0x79}}},
        {"two_length_octets_three_octet_fcs", OnWire(twoLengthAt, 0xA1), {}},
        // length F9 announces 124 information octets, the most that one length octet may say
        {"longest_information", UihWire(1, Filled(124)), {UihSeen(1, Filled(124))}},
        {"longest_with_two_length_octets", UihWire(1, Filled(123), true), {UihSeen(1, Filled(123), true)}},
        // dropped at the length field; the hunt goes on right after it
        {"too_long_then_ua", Join({{0xF9, 0x07, 0xEF, 0xFB}, kUa1}), {UaSeen(1)}},
        {"two_length_octets_too_long_then_ua", Join({{0xF9, 0x07, 0xEF, 0xF8, 0x00}, kUa1}), {UaSeen(1)}},
        // 02 01: 1 + 1 * 128 information octets
        {"second_length_octet_counts_128s", Join({{0xF9, 0x07, 0xEF, 0x02, 0x01}, kUa1}), {UaSeen(1)}},
        {"dm_ignored", {0xF9, 0x07, 0x1F, 0x01, 0xF4, 0xF9}, {}},
        {"ua_without_f_ignored", {0xF9, 0x07, 0x63, 0x01, 0x00, 0xF9}, {}},
        {"sabm_ignored", {0xF9, 0x03, 0x3F, 0x01, 0x1C, 0xF9}, {}},
        {"uih_with_pf_ignored", OnWire(uihPf, UihFcs(uihPf)), {}},
        {"ignored_then_ua", Join({{0xF9, 0x07, 0x1F, 0x01, 0xF4, 0xF9}, kUa1}), {UaSeen(1)}},
    };
    for (const StreamRow& row : rows) {
        SCOPED_TRACE(row.name);
        ExpectReceivedAnyHowFed(row.stream, row.expected);
    }
}

// A frame too long for the store is dropped however it continues; only its tail may open frames.
TEST(Deframer, DropsFramesTooLongToStore)
{
    const StreamRow rows[] = {
        {"125_information_octets", UihWire(1, Bytes(125, 0x00)), {}},
        {"two_length_octets_124", UihWire(1, Bytes(124, 0x00), true), {}},
        {"two_length_octets_huge", UihWire(1, Bytes(300, 0x00), true), {}},
    };
    for (const StreamRow& row : rows) {
        SCOPED_TRACE(row.name);
        ExpectReceivedAnyHowFed(row.stream, row.expected);
    }
}

TEST(Deframer, DlciIsTheAddressWithoutCrAndEa)
{
    // Address 01 (C/R clear) on DLCI 0, address 0B on DLCI 2: F9 01 73 01 FCS F9.
    for (std::uint8_t address : {std::uint8_t{0x01}, std::uint8_t{0x0B}, std::uint8_t{0xFF}}) {
        const Bytes octets = {address, 0x73, 0x01};
        ExpectReceivedAnyHowFed(OnWire(octets, codec_test::ReferenceFcs(octets)), {UaSeen(address >> 2)});
    }
}

TEST(Deframer, ResetDropsTheFrameUnderWay)
{
    RecordingHandler handler;
    Deframer deframer(handler);
    deframer.ResetDeframer();
    const Bytes opened = {0xF9, 0x07, 0xEF, 0x7F};  // 63 information octets announced
    deframer.OnSerialData(opened.data(), static_cast<int>(opened.size()));
    deframer.ResetDeframer();
    deframer.OnSerialData(kUa0.data(), static_cast<int>(kUa0.size()));
    EXPECT_EQ(handler.frames, std::vector<Received>{UaSeen(0)});
}

// Random streams mixing frames, corrupt frames and noise. Frames laid as modules lay them, each
// with its own flags, sharing a flag or with fill flags between them, must all arrive; with any
// noise the receiver must read as the rules say, and every frame it hands on must have a good FCS.
class RandomStreams : public ::testing::Test {
protected:
    std::mt19937 random{20261216};

    int Below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); }
    std::uint8_t Octet() { return static_cast<std::uint8_t>(Below(256)); }

    Bytes Noise(bool flagsAllowed)
    {
        Bytes noise(static_cast<std::size_t>(Below(6)));
        for (std::uint8_t& b : noise) {
            do
                b = Octet();
            while (!flagsAllowed && b == 0xF9);
        }
        return noise;
    }

    // A frame with its own flags; adds to seen what the receiver must hand on. A hostile frame
    // may also be too long or cut short, and then swallow what follows.
    Bytes Frame(std::vector<Received>& seen, bool hostile)
    {
        const int dlci = Below(64);
        Bytes info(static_cast<std::size_t>(Below(hostile ? 128 : 124)));
        for (std::uint8_t& b : info)
            b = Octet();
        switch (Below(hostile ? 5 : 4)) {
        case 0: {
            const Bytes octets = {static_cast<std::uint8_t>((dlci << 2) | 3), 0x73, 0x01};
            seen.push_back(UaSeen(dlci));
            return OnWire(octets, codec_test::ReferenceFcs(octets));
        }
        case 1: {
            const bool twoLengths = Below(2) == 0;
            if (twoLengths && info.size() > 123)
                info.resize(123);
            if (info.size() <= (twoLengths ? 123u : 124u))
                seen.push_back(UihSeen(dlci, info, twoLengths));
            return UihWire(dlci, info, twoLengths);
        }
        case 2: {
            Bytes wire = UihWire(dlci, info);
            wire[wire.size() - 2] ^= static_cast<std::uint8_t>(1 + Below(255));  // bad FCS
            return wire;
        }
        case 3: {
            const Bytes dm = {static_cast<std::uint8_t>((dlci << 2) | 3), 0x1F, 0x01};
            return OnWire(dm, codec_test::ReferenceFcs(dm));
        }
        default: {
            Bytes wire = UihWire(dlci, info);
            wire.resize(static_cast<std::size_t>(Below(static_cast<int>(wire.size()))));  // cut short
            return wire;
        }
        }
    }

    // Lays a frame after the one before it as a module may: each with its own flags, sharing one
    // flag, or with fill flags between them.
    void Join(Bytes& stream, const Bytes& frame)
    {
        switch (Below(3)) {
        case 0:
            stream.insert(stream.end(), frame.begin(), frame.end());
            return;
        case 1:
            stream.insert(stream.end(), frame.begin() + (frame.empty() ? 0 : 1), frame.end());
            return;
        default:
            stream.insert(stream.end(), static_cast<std::size_t>(1 + Below(3)), 0xF9);
            stream.insert(stream.end(), frame.begin(), frame.end());
            return;
        }
    }

    std::vector<Received> ReceiveInRandomReads(const Bytes& stream)
    {
        RecordingHandler handler;
        Deframer deframer(handler);
        deframer.ResetDeframer();
        for (std::size_t at = 0; at < stream.size();) {
            const std::size_t n = std::min(stream.size() - at, static_cast<std::size_t>(1 + Below(64)));
            deframer.OnSerialData(stream.data() + at, static_cast<int>(n));
            at += n;
        }
        return handler.frames;
    }
};

TEST_F(RandomStreams, EveryFrameLaidAsModulesLayThemArrives)
{
    for (int run = 0; run < 300; ++run) {
        std::vector<Received> expected;
        Bytes stream = Noise(false);
        const Bytes first = Frame(expected, false);
        stream.insert(stream.end(), first.begin(), first.end());
        for (int k = Below(20); k > 0; --k)
            Join(stream, Frame(expected, false));
        ASSERT_EQ(ReceiveInRandomReads(stream), expected) << "run " << run;
    }
}

TEST_F(RandomStreams, AnyStreamIsReadByTheRulesAndOnlyGoodFramesPass)
{
    for (int run = 0; run < 300; ++run) {
        Bytes stream;
        for (int k = Below(20); k > 0; --k) {
            std::vector<Received> unused;
            Join(stream, Frame(unused, true));
            const Bytes noise = Noise(true);
            stream.insert(stream.end(), noise.begin(), noise.end());
        }
        const std::vector<Received> received = ReceiveInRandomReads(stream);
        ASSERT_EQ(received, codec_test::ReferenceReceive(stream)) << "run " << run;
        for (const Received& frame : received) {
            if (frame.isUa)
                continue;
            const std::size_t header = codec_test::UihHeaderLength(frame.octets);
            EXPECT_EQ(frame.octets.size(), header + codec_test::InfoLength(frame.octets));
            EXPECT_EQ(codec_test::ReferenceFcs(std::span(frame.octets).first(header)), frame.fcs);
        }
    }
}

}  // namespace
