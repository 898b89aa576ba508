#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "mux/Frame.h"
#include "tests/codec/CodecTestPeers.h"

namespace {

using codec_test::Bytes;

Bytes Octets(std::initializer_list<std::uint8_t> head, const std::string& text = {},
             std::initializer_list<std::uint8_t> tail = {})
{
    Bytes bytes(head);
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.insert(bytes.end(), tail);
    return bytes;
}

Bytes Laid(const std::function<int(std::uint8_t*)>& build)
{
    Bytes out(frame::kMaxWireOctets + 16, 0xAA);
    const int count = build(out.data());
    // Nothing beyond what the builder says it laid.
    for (std::size_t i = static_cast<std::size_t>(count); i < out.size(); ++i)
        EXPECT_EQ(out[i], 0xAA) << "octet " << i << " written past the frame";
    out.resize(static_cast<std::size_t>(count));
    return out;
}

TEST(Fcs, KnownVectors)
{
    const std::uint8_t sabm[] = {0x03, 0x3F, 0x01};
    EXPECT_EQ(frame::ComputeFcs(sabm, 3), 0x1C);

    const std::uint8_t uihAt[] = {0x07, 0xEF, 0x05, 0x41, 0x54};
    EXPECT_EQ(frame::ComputeFcs(uihAt, 5), 0x30);
    EXPECT_EQ(frame::ComputeFcs(uihAt, 3), 0x30);
    // A UIH frame's information is not covered, whatever it holds.
    for (int first = 0; first < 256; first += 17) {
        const std::uint8_t other[] = {0x07, 0xEF, 0x05, static_cast<std::uint8_t>(first), 0xF9};
        EXPECT_EQ(frame::ComputeFcs(other, 5), 0x30) << first;
    }
    // UIH with P/F set is covered the same way; a UI frame is covered whole.
    const std::uint8_t uihPf[] = {0x07, 0xFF, 0x05, 0x41, 0x54};
    EXPECT_EQ(frame::ComputeFcs(uihPf, 5), frame::ComputeFcs(uihPf, 3));
    const std::uint8_t ui[] = {0x07, 0x03, 0x05, 0x41, 0x54};
    EXPECT_NE(frame::ComputeFcs(ui, 5), frame::ComputeFcs(ui, 3));
}

TEST(Fcs, TableAgreesWithBitwiseCrcOnEveryOctet)
{
    for (int a = 0; a < 256; ++a) {
        const std::uint8_t octets[] = {static_cast<std::uint8_t>(a), 0x3F, 0x01, 0x5A};
        EXPECT_EQ(frame::ComputeFcs(octets, 4), codec_test::ReferenceFcs(octets)) << a;
    }
}

TEST(Fcs, CheckAcceptsGoodFramesAndRejectsAnyChangedOctet)
{
    struct Row {
        const char* name;
        Bytes stored;  // address to FCS
    };
    const Row rows[] = {
        {"ua_dlci0", {0x03, 0x73, 0x01, 0xD7}},
        {"dm_dlci1", {0x07, 0x1F, 0x01, 0xF4}},
        {"uih_at", {0x07, 0xEF, 0x05, 0x41, 0x54, 0x30}},
        // two length octets: 04 00 announce 2 octets, and the FCS covers all four header octets
        {"uih_two_lengths", {0x07, 0xEF, 0x04, 0x00, 0x41, 0x54, 0x79}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const int count = static_cast<int>(row.stored.size());
        EXPECT_TRUE(frame::CheckFcs(row.stored.data(), count));
        const bool uih = row.stored[1] == frame::kUih;
        const std::size_t header = uih ? codec_test::UihHeaderLength(row.stored) : row.stored.size() - 1;
        for (std::size_t i = 0; i < row.stored.size(); ++i) {
            Bytes changed = row.stored;
            changed[i] ^= 0x40;
            const bool covered = i < header || i == row.stored.size() - 1;
            EXPECT_EQ(frame::CheckFcs(changed.data(), count), !covered) << "octet " << i;
        }
    }
    // The FCS of the three-octet header does not pass for a frame with two length octets.
    const Bytes threeOctetFcs = {0x07, 0xEF, 0x04, 0x00, 0x41, 0x54, 0xA1};
    EXPECT_FALSE(frame::CheckFcs(threeOctetFcs.data(), 7));
}

struct BuilderRow {
    const char* name;
    std::function<int(std::uint8_t*)> build;
    Bytes wire;
};

const std::uint8_t kAt[] = {'A', 'T'};
const std::uint8_t kCloseDown[] = {frame::kCloseDownType};
const std::uint8_t kPowerSavingEnter[] = {frame::kPowerSavingType, 0x00};  // length 0, EA clear

const BuilderRow kBuilderRows[] = {
    {"dlci0_sabm", [](std::uint8_t* out) { return frame::BuildSabm(0, out); }, {0xF9, 0x03, 0x3F, 0x01, 0x1C, 0xF9}},
    {"dlci1_sabm", [](std::uint8_t* out) { return frame::BuildSabm(1, out); }, {0xF9, 0x07, 0x3F, 0x01, 0xDE, 0xF9}},
    {"dlci4_sabm", [](std::uint8_t* out) { return frame::BuildSabm(4, out); }, {0xF9, 0x13, 0x3F, 0x01, 0x96, 0xF9}},
    {"dlci1_disc", [](std::uint8_t* out) { return frame::BuildDisc(1, out); }, {0xF9, 0x07, 0x53, 0x01, 0x3F, 0xF9}},
    {"dlci1_uih_at", [](std::uint8_t* out) { return frame::BuildUih(1, kAt, 2, out); },
     {0xF9, 0x07, 0xEF, 0x05, 0x41, 0x54, 0x30, 0xF9}},
    {"dlci2_uih_empty", [](std::uint8_t* out) { return frame::BuildUih(2, nullptr, 0, out); },
     {0xF9, 0x0B, 0xEF, 0x01, 0xB0, 0xF9}},
    // E1 modem status, 05 two value octets, 07 DLCI 1, 0C RTC and RTR
    {"dlci1_msc", [](std::uint8_t* out) { return frame::BuildModemStatus(1, 0x0C, out); },
     {0xF9, 0x03, 0xEF, 0x09, 0xE1, 0x05, 0x07, 0x0C, 0xFB, 0xF9}},
    // as above with 07 three value octets, the last 01 a break
    {"dlci1_msc_break", [](std::uint8_t* out) { return frame::BuildBreak(1, 0x0C, out); },
     {0xF9, 0x03, 0xEF, 0x0B, 0xE1, 0x07, 0x07, 0x0C, 0x01, 0x18, 0xF9}},
    // 23 test command (C/R set), 19 twelve octets
    {"test_command", [](std::uint8_t* out) { return frame::BuildTest(out); },
     Octets({0xF9, 0x03, 0xEF, 0x1D, 0x23, 0x19}, "KIVARVERSION", {0xE0, 0xF9})},
    // C1 close-down with no length octet
    {"close_down", [](std::uint8_t* out) { return frame::BuildUih(0, kCloseDown, 1, out); },
     {0xF9, 0x03, 0xEF, 0x03, 0xC1, 0x16, 0xF9}},
    {"power_saving_enter", [](std::uint8_t* out) { return frame::BuildUih(0, kPowerSavingEnter, 2, out); },
     {0xF9, 0x03, 0xEF, 0x05, 0x41, 0x00, 0xF2, 0xF9}},
};

TEST(Builders, LayEveryMessageByteForByte)
{
    for (const BuilderRow& row : kBuilderRows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Laid(row.build), row.wire);
    }
}

// The engine answers a module's test command by clearing C/R in the address and type octets of
// the received frame and writing its header and information again through WriteFrame.
TEST(Builders, TestResponseEchoesTheCommandWithANewFcs)
{
    Bytes received = Octets({0x03, 0xEF, 0x1D, 0x23, 0x19}, "KIVARVERSION");
    received[0] &= static_cast<std::uint8_t>(~frame::kCrBit);
    received[3] &= static_cast<std::uint8_t>(~frame::kCrBit);
    const Bytes wire = Laid([&](std::uint8_t* out) {
        return frame::WriteFrame(received.data(), 3, received.data() + 3, static_cast<int>(received.size()) - 3, out);
    });
    EXPECT_EQ(wire, Octets({0xF9, 0x01, 0xEF, 0x1D, 0x21, 0x19}, "KIVARVERSION", {0x81, 0xF9}));
}

// A command may come with a two-octet length field; its response's FCS then covers all four
// header octets, as the module checks it.
TEST(Builders, TestResponseWithATwoOctetLengthCoversItsFourHeaderOctets)
{
    // length field 0x0A 0x00: EA clear, 5 information octets
    Bytes received = Octets({0x03, 0xEF, 0x0A, 0x00, 0x23, 0x05}, "abc");
    received[0] &= static_cast<std::uint8_t>(~frame::kCrBit);
    received[4] &= static_cast<std::uint8_t>(~frame::kCrBit);
    const Bytes wire = Laid([&](std::uint8_t* out) {
        return frame::WriteFrame(received.data(), 4, received.data() + 4, static_cast<int>(received.size()) - 4, out);
    });
    const std::uint8_t fcs = codec_test::ReferenceFcs(std::span(received).first(4));
    EXPECT_EQ(wire, Octets({0xF9, 0x01, 0xEF, 0x0A, 0x00, 0x21, 0x05}, "abc", {fcs, 0xF9}));
    EXPECT_TRUE(frame::CheckFcs(wire.data() + 1, static_cast<int>(wire.size()) - 2));
}

TEST(Builders, UihCarriesUpToAFullLengthOctetAndNoMore)
{
    Bytes data(frame::kMaxInfo + 1);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(0xF0 + i);

    const Bytes longest = Laid([&](std::uint8_t* out) { return frame::BuildUih(3, data.data(), frame::kMaxInfo, out); });
    ASSERT_EQ(longest.size(), static_cast<std::size_t>(frame::kMaxInfo + 6));
    EXPECT_EQ(Bytes(longest.begin(), longest.begin() + 4), (Bytes{0xF9, 0x0F, 0xEF, 0xFF}));
    EXPECT_EQ(Bytes(longest.begin() + 4, longest.end() - 2), Bytes(data.begin(), data.end() - 1));
    EXPECT_EQ(longest[longest.size() - 2], codec_test::ReferenceFcs(Bytes{0x0F, 0xEF, 0xFF}));
    EXPECT_EQ(longest.back(), 0xF9);

    // A length that one length octet cannot say is not laid at all.
    EXPECT_TRUE(Laid([&](std::uint8_t* out) { return frame::BuildUih(3, data.data(), frame::kMaxInfo + 1, out); }).empty());
    EXPECT_TRUE(Laid([&](std::uint8_t* out) { return frame::BuildUih(3, data.data(), -1, out); }).empty());
}

}  // namespace
