// Through the whole program with the simulated module draining at the line rate: host-to-module
// throughput on one DLC at 115200 and on four DLCs at 460800, module-to-client throughput at
// 460800, and the round trip "AT\r" to "OK". Run by hand from a Release build.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ProgramRun.h"
#include "sim/ModuleSimulator.h"

namespace {

using apptest::Client;
using apptest::Program;
using apptest::ProgramSettings;
using apptest::WaitUntil;
using Clock = std::chrono::steady_clock;

constexpr int kSetUpMs = 20000;

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// One run of the program against a module at the given line rate, with one client per port.
struct Rig {
    Rig(unsigned baud, int modemSpeed, int ports, modulesim::DlcBehaviour behaviour)
    {
        modulesim::Options options;
        options.prefix = dir.Path();
        options.baud = baud;
        options.dlcBehaviour = behaviour;
        module = std::make_unique<modulesim::ModuleSimulator>(options);
        module->Start();
        ProgramSettings settings;
        settings.debug = 0;
        settings.modemSpeed = modemSpeed;
        settings.virtualPorts = {6, ports > 1 ? 8 : 0, ports > 2 ? 9 : 0, ports > 3 ? 10 : 0};
        apptest::WriteSettings(dir.Path(), settings);
        program.Start();
        const int numbers[] = {7, 8, 9, 10};
        for (int k = 0; k < ports; ++k) {
            const auto port = dir.Path() / "dosdevices" / ("COM" + std::to_string(numbers[k]));
            ready = ready && WaitUntil([&] { return std::filesystem::exists(port); }, kSetUpMs);
            clients.push_back(std::make_unique<Client>(port));
            ready = ready && clients.back()->IsOpen();
        }
        for (int k = 0; k < ports; ++k)
            ready = ready && module->WaitForDlcOpen(k + 1, true, kSetUpMs);
        // The module's ready status reaches the panels before data is measured.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }

    TempDir dir;
    std::unique_ptr<modulesim::ModuleSimulator> module;
    Program program{ARDEVOCHANLOOM_PATH, dir.Path()};
    std::vector<std::unique_ptr<Client>> clients;
    bool ready = true;
};

void HostToModule(unsigned baud, int modemSpeed, int ports, std::size_t bytesPerPort)
{
    Rig rig(baud, modemSpeed, ports, modulesim::DlcBehaviour::Sink);
    if (!rig.ready) {
        std::printf("host to module, %d DLC at %u: set-up failed\n", ports, baud);
        return;
    }
    const auto start = Clock::now();
    std::vector<std::thread> writers;
    for (int k = 0; k < ports; ++k) {
        writers.emplace_back([&rig, k, bytesPerPort] {
            rig.clients[k]->Write(std::string(bytesPerPort, static_cast<char>('a' + k)), 120000);
        });
    }
    const std::size_t total = bytesPerPort * ports;
    std::vector<double> doneAt(ports, 0.0);
    rig.module->WaitFor(
        [&] {
            std::size_t received = 0;
            for (int k = 0; k < ports; ++k) {
                const std::size_t n = rig.module->ReceivedData(k + 1).size();
                if (n >= bytesPerPort && doneAt[k] == 0.0)
                    doneAt[k] = Seconds(Clock::now() - start);
                received += n;
            }
            return received >= total;
        },
        120000);
    const double elapsed = Seconds(Clock::now() - start);
    for (std::thread& writer : writers)
        writer.join();
    const double lineRate = baud / 10.0;
    std::printf("host to module, %d DLC at %u: %zu bytes in %.2f s = %.0f B/s, %.1f %% of the line's %.0f B/s\n",
                ports, baud, total, elapsed, total / elapsed, 100.0 * total / elapsed / lineRate, lineRate);
    if (ports > 1) {
        // Each DLC's share of the line: its bytes over the time it took to get them all through.
        for (int k = 0; k < ports; ++k) {
            std::printf("  DLC %d: %.1f %% of the line (done after %.2f s)\n", k + 1,
                        100.0 * bytesPerPort / doneAt[k] / lineRate, doneAt[k]);
        }
    }
}

void ModuleToClient(std::size_t bytes)
{
    Rig rig(460800, 7, 1, modulesim::DlcBehaviour::Sink);
    if (!rig.ready) {
        std::printf("module to client at 460800: set-up failed\n");
        return;
    }
    std::string data(bytes, '\0');
    for (std::size_t i = 0; i < bytes; ++i)
        data[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    Client& client = *rig.clients[0];
    const auto start = Clock::now();
    rig.module->SendUih(1, data);
    const auto deadline = start + std::chrono::seconds(120);
    while (client.received.size() < bytes && Clock::now() < deadline)
        client.ReadFor(20);
    const double elapsed = Seconds(Clock::now() - start);
    const bool intact = client.received == data;
    std::printf("module to client at 460800: %zu of %zu bytes in %.2f s = %.0f B/s, %.1f %% of the line; %s\n",
                client.received.size(), bytes, elapsed, client.received.size() / elapsed,
                100.0 * client.received.size() / elapsed / 46080.0, intact ? "nothing dropped" : "DATA LOST OR CHANGED");
}

void RoundTrip(int rounds)
{
    Rig rig(460800, 7, 1, modulesim::DlcBehaviour::AtResponder);
    if (!rig.ready) {
        std::printf("round trip: set-up failed\n");
        return;
    }
    Client& client = *rig.clients[0];
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        client.received.clear();
        const auto start = Clock::now();
        client.Write("AT\r");
        if (!client.ReadUntil("OK\r\n", 5000)) {
            std::printf("round trip: no OK in round %d\n", i);
            return;
        }
        times.push_back(1000.0 * Seconds(Clock::now() - start));
    }
    std::sort(times.begin(), times.end());
    const auto at = [&](double q) { return times[std::min(times.size() - 1, static_cast<std::size_t>(q * times.size()))]; };
    std::printf("round trip \"AT\\r\" to \"OK\" at 460800, %d rounds: median %.1f ms, 99th percentile %.1f ms\n", rounds,
                at(0.5), at(0.99));
}

}  // namespace

int main()
{
    HostToModule(115200, 5, 1, 64 * 1024);
    HostToModule(460800, 7, 4, 64 * 1024);
    ModuleToClient(256 * 1024);
    RoundTrip(200);
    return 0;
}
