// Throughput of the transmit scheduler against the simulated module draining at a line rate.
// Run in a Release build: engine_bench. Prints each figure with its goal; exits 1 if one is missed.
#include <cstdio>
#include <numeric>

#include "EngineFixture.h"
#include "mux/Frame.h"

using namespace enginetest;

namespace {

constexpr int kWarmUpMs = 1000;
constexpr int kWindowMs = 5000;
constexpr int kPiece = 4096;
constexpr double kNsPerSecond = 1e9;
constexpr int kFrameOverhead = 6;  // octets of a UIH frame around its data: flags, address, control, length, FCS
constexpr double kPassSeconds = 0.010;  // the transmit pass runs every 10 ms
// Data bytes a second that the scheduler's rule gives one busy DLC: 5 chunks in 3 passes.
constexpr double kOneDlcRuleRate = 5.0 * frame::kMaxData / (3 * kPassSeconds);

struct Throughput {
    double total = 0;              // data bytes a second, all DLCs
    std::vector<double> perDlc;    // data bytes a second, each DLC
};

// The most data bytes a second that a line of this rate carries in full chunks: 100 data bytes in
// frames of 106 octets, 10 bits an octet.
double WireLimit(std::uint32_t baud)
{
    const double data = frame::kMaxData;
    return baud / 10.0 * data / (data + kFrameOverhead);
}

// Data bytes a second of each DLC over the span in which the line carried the data.
Throughput Carried(const modulesim::ModuleSimulator::CarriedData& carried, const std::vector<int>& dlcis)
{
    Throughput result;
    const double seconds = static_cast<double>(carried.span.endNs - carried.span.startNs) / kNsPerSecond;
    for (const int dlci : dlcis)
        result.perDlc.push_back(seconds > 0 ? static_cast<double>(carried.bytes[dlci]) / seconds : 0.0);
    result.total = std::accumulate(result.perDlc.begin(), result.perDlc.end(), 0.0);
    return result;
}

// Keeps the DLCs busy and measures the data bytes the module receives on each.
Throughput Measure(std::uint32_t baud, const std::vector<int>& dlcis)
{
    TempPrefix prefix;
    modulesim::Options options;
    options.prefix = prefix.Root();
    options.com = kComNumber;
    options.python = modulesim::PythonStart::AfterAt;
    options.baud = baud;
    options.dlcBehaviour = modulesim::DlcBehaviour::Sink;
    modulesim::ModuleSimulator sim(options);
    sim.Start();

    RecordingLog log(0);
    auto engine = std::make_unique<CMuxProtocol>(&log);
    FeedingPanel panels[5];
    for (const int dlci : dlcis) {
        panels[dlci].Attach(engine->Handlers[dlci]);
        engine->RequestOpen(dlci);
    }
    engine->Start(kComNumber, baud, true);
    for (const int dlci : dlcis) {
        if (!WaitUntil([&] { return engine->IsEstablished(dlci) && !panels[dlci].Signals().empty(); }, 5000)) {
            std::fprintf(stderr, "DLC %d did not come up\n", dlci);
            std::exit(2);
        }
    }

    const Bytes piece(kPiece, 0x5A);
    auto feedFor = [&](int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            for (const int dlci : dlcis)
                panels[dlci].Offer(*engine, dlci, piece.data(), kPiece);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    feedFor(kWarmUpMs);
    const std::int64_t windowStart = modulesim::ModuleSimulator::NowNs();
    feedFor(kWindowMs);
    const Throughput result = Carried(sim.DataCarriedSince(windowStart), dlcis);
    engine.reset();
    sim.Stop();
    return result;
}

// A figure in per cent of `unit` bytes a second, and in bytes a second beside the wire's limit.
bool Report(const char* what, double rate, double unit, std::uint32_t baud, double goal)
{
    const double percent = 100.0 * rate / unit;
    const bool met = percent >= goal;
    std::printf("%-58s %6.2f %%  (%.0f B/s, wire limit %.0f B/s; goal >= %.0f %%)  %s\n", what, percent, rate,
                WireLimit(baud), goal, met ? "met" : "MISSED");
    return met;
}

}  // namespace

int main()
{
    bool met = true;
    std::printf("The limits: the wire carries %d data bytes in a frame of %d octets, 10 bits an octet; the\n"
                "scheduler runs a pass every 10 ms and ends it at its fifth visit that sent nothing, so one\n"
                "busy DLC alone gets 5 chunks in 3 passes, %.0f B/s.\n",
                frame::kMaxData, frame::kMaxData + kFrameOverhead, kOneDlcRuleRate);

    const Throughput one115 = Measure(115200, {1});
    met &= Report("one DLC at 115200, share of the line's byte rate", one115.total, 11520.0, 115200, 93);

    const Throughput four460 = Measure(460800, {1, 2, 3, 4});
    met &= Report("four DLCs at 460800, share of the line's byte rate", four460.total, 46080.0, 460800, 93);
    for (std::size_t i = 0; i < four460.perDlc.size(); ++i) {
        const double share = 100.0 * four460.perDlc[i] / four460.total;
        const bool fair = share >= 22 && share <= 28;
        std::printf("  DLC %zu share of the total %6.1f %%  (goal 22 to 28 %%)  %s\n", i + 1, share, fair ? "met" : "MISSED");
        met &= fair;
    }

    // One DLC at 460800 is held by the scheduler, not the line: a pass every 10 ms, ended by its
    // fifth visit that sent nothing, so from the cursor's three starting places in turn the passes
    // send 2, 2 and 1 chunks of 100 bytes.
    const Throughput one460 = Measure(460800, {1});
    met &= Report("one DLC at 460800, share of 5 chunks in 3 passes of 10 ms", one460.total, kOneDlcRuleRate, 460800,
                  90);

    return met ? 0 : 1;
}
