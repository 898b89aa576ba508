// libFuzzer entry for the frame receiver; scripts/fuzz.sh builds and runs it.
// The first input octet chooses how the rest is cut into reads. Every stream must be read
// exactly as the reference reading says, and every UIH frame handed on must carry a good FCS by
// the bitwise check.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "mux/Deframer.h"
#include "tests/codec/CodecTestPeers.h"

namespace {

void Require(bool holds)
{
    if (!holds)
        std::abort();
}

void CheckUih(const codec_test::Received& frame)
{
    Require(frame.octets.size() >= 3);
    const std::size_t header = codec_test::UihHeaderLength(frame.octets);
    Require(frame.octets.size() >= header);
    Require(frame.octets.size() == header + codec_test::InfoLength(frame.octets));
    Require(frame.octets.size() + 1 <= 128);
    Require(codec_test::ReferenceFcs(std::span(frame.octets).first(header)) == frame.fcs);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t readSize = 1 + data[0];
    const std::span<const std::uint8_t> stream(data + 1, size - 1);

    codec_test::RecordingHandler handler;
    Deframer deframer(handler);
    deframer.ResetDeframer();
    for (std::size_t at = 0; at < stream.size(); at += readSize) {
        const std::size_t n = stream.size() - at < readSize ? stream.size() - at : readSize;
        deframer.OnSerialData(stream.data() + at, static_cast<int>(n));
    }

    Require(handler.frames == codec_test::ReferenceReceive(stream));
    for (const codec_test::Received& frame : handler.frames) {
        if (!frame.isUa)
            CheckUih(frame);
    }
    return 0;
}
