/*
 * Benchmarks the frame codec with Google Benchmark. One run feeds the deframer a 4096-octet buffer
 * of repeated 124-octet UIH frames and counts the frames handed on. The other times building UIH
 * frames of 2 and kMaxData octets. Each run reports the line rate of 46080 octets a second beside
 * its own figures.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "mux/Deframer.h"
#include "mux/Frame.h"

namespace {

// What the fastest module line (460800 baud, 10 bits an octet) carries: the codec must keep ahead
// of it. Shown beside each figure as the wire's counter.
constexpr double kWireOctetsPerSecond = 460800 / 10.0;

// Counts every UA and UIH frame the deframer hands on.
class CountingHandler : public FrameHandler {
public:
    void OnUa(int) override { ++frames; }
    void OnUih(int, const std::uint8_t*, int) override { ++frames; }
    std::int64_t frames = 0;
};

// Back-to-back UIH frames with 124 information octets each, read 4096 octets at a time.
void ReceiveLongestUihFrames(benchmark::State& state)
{
    std::uint8_t info[124];
    for (int i = 0; i < 124; ++i)
        info[i] = static_cast<std::uint8_t>(i * 7);
    std::uint8_t wire[frame::kMaxWireOctets];
    const int frameLength = frame::BuildUih(1, info, 124, wire);

    std::vector<std::uint8_t> stream;
    // Only whole copies are added while the total stays within 4096, so no read ends inside a
    // frame.
    while (stream.size() + static_cast<std::size_t>(frameLength) <= 4096)
        stream.insert(stream.end(), wire, wire + frameLength);

    CountingHandler handler;
    Deframer deframer(handler);
    // Reset once before the first feed; later iterations continue on the same state.
    deframer.ResetDeframer();
    for (auto _ : state)
        deframer.OnSerialData(stream.data(), static_cast<int>(stream.size()));
    benchmark::DoNotOptimize(handler.frames);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
    // Reported per second of measured time.
    state.counters["frames"] = benchmark::Counter(static_cast<double>(handler.frames), benchmark::Counter::kIsRate);
    state.counters["wire_bytes_per_second"] = kWireOctetsPerSecond;
    // The frames the line could carry each second: 46080 divided by this frame's wire length.
    state.counters["wire_frames"] = kWireOctetsPerSecond / frameLength;
}
BENCHMARK(ReceiveLongestUihFrames);

void BuildUihFrames(benchmark::State& state)
{
    const int length = static_cast<int>(state.range(0));
    std::vector<std::uint8_t> data(static_cast<std::size_t>(length), 0x41);
    std::uint8_t wire[frame::kMaxWireOctets];
    for (auto _ : state) {
        benchmark::DoNotOptimize(frame::BuildUih(1, data.data(), length, wire));
        benchmark::ClobberMemory();
    }
    // Counts each build as length plus 6 octets.
    state.SetBytesProcessed(state.iterations() * (length + 6));
    state.counters["wire_bytes_per_second"] = kWireOctetsPerSecond;
}
BENCHMARK(BuildUihFrames)->Arg(2)->Arg(frame::kMaxData);

}  // namespace
