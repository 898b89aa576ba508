// Throughput of the transmit scheduler against the simulated module draining at a line rate.
// Run in a Release build: engine_bench. Prints each figure with its goal; exits 1 if one is missed.
#include <cstdio>
#include <numeric>

#include "EngineFixture.h"

using namespace enginetest;

namespace {

constexpr int kWarmUpMs = 1000;
constexpr int kWindowMs = 5000;
constexpr int kPiece = 4096;

struct Throughput {
    double total = 0;              // data bytes a second, all DLCs
    std::vector<double> perDlc;    // data bytes a second, each DLC
};

// Keeps the DLCs busy and measures the data bytes the module receives on each.
Throughput Measure(std::uint32_t baud, const std::vector<int>& dlcis)
{
    TempPrefix prefix;
    modulesim::Options options;
    options.prefix = prefix.Path();
    options.com = kComNumber;
    options.python = modulesim::PythonStart::AfterAt;
    options.baud = baud;
    options.dlcBehaviour = modulesim::DlcBehaviour::Sink;
    modulesim::ModuleSimulator sim(options);
    sim.Start();

    RecordingTarget log(0);
    auto engine = std::make_unique<CMuxProtocol>(&log);
    FeedingPanel panels[5];
    for (const int dlci : dlcis) {
        panels[dlci].Attach(engine->Handlers[dlci]);
        engine->RequestOpen(dlci);
    }
    engine->Start(kComNumber, baud, true);
    for (const int dlci : dlcis) {
        if (!Eventually([&] { return engine->IsEstablished(dlci) && !panels[dlci].Signals().empty(); }, 5000)) {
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
    std::vector<std::size_t> before;
    for (const int dlci : dlcis)
        before.push_back(sim.ReceivedData(dlci).size());
    const auto start = std::chrono::steady_clock::now();
    feedFor(kWindowMs);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    Throughput result;
    for (std::size_t i = 0; i < dlcis.size(); ++i) {
        const double rate = static_cast<double>(sim.ReceivedData(dlcis[i]).size() - before[i]) / seconds;
        result.perDlc.push_back(rate);
        result.total += rate;
    }
    engine.reset();
    sim.Stop();
    return result;
}

bool Report(const char* what, double percent, double goal)
{
    const bool met = percent >= goal;
    std::printf("%-58s %6.1f %%  (goal >= %.0f %%)  %s\n", what, percent, goal, met ? "met" : "MISSED");
    return met;
}

}  // namespace

int main()
{
    bool met = true;

    const Throughput one115 = Measure(115200, {1});
    met &= Report("one DLC at 115200, share of the line's byte rate", 100.0 * one115.total / 11520.0, 93);

    const Throughput four460 = Measure(460800, {1, 2, 3, 4});
    met &= Report("four DLCs at 460800, share of the line's byte rate", 100.0 * four460.total / 46080.0, 93);
    for (std::size_t i = 0; i < four460.perDlc.size(); ++i) {
        const double share = 100.0 * four460.perDlc[i] / four460.total;
        const bool fair = share >= 22 && share <= 28;
        std::printf("  DLC %zu share of the total %6.1f %%  (goal 22 to 28 %%)  %s\n", i + 1, share, fair ? "met" : "MISSED");
        met &= fair;
    }

    // One DLC at 460800 is held by the scheduler, not the line: two chunks of 100 bytes a pass,
    // a pass every 10 ms. The fifth idle visit ends a pass, so from the cursor's three starting
    // places in turn the passes send 2, 2 and 1 chunks: 5 chunks in 3 passes.
    const Throughput one460 = Measure(460800, {1});
    met &= Report("one DLC at 460800, share of two chunks a 10 ms pass", 100.0 * one460.total / 20000.0, 90);
    Report("one DLC at 460800, share of 5 chunks in 3 passes of 10 ms", 100.0 * one460.total / (50000.0 / 3.0), 90);

    return met ? 0 : 1;
}
