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
#include "platform/ComName.h"
#include "sim/ModuleSimulator.h"

namespace {

using apptest::Client;
using apptest::Program;
using apptest::ProgramSettings;
using support::TempDir;
using support::WaitUntil;
using Clock = std::chrono::steady_clock;

constexpr int kSetUpMs = 20000;
constexpr double kNsPerSecond = 1e9;
constexpr double kBitsPerOctet = 10;
constexpr double kFrameOctets = 6;     // flags, address, control, length, FCS around the data
constexpr double kChunk = 100;         // data bytes in a full frame, each way

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

double Seconds(const modulesim::ModuleSimulator::LineSpan& span)
{
    return static_cast<double>(span.endNs - span.startNs) / kNsPerSecond;
}

// Octets a second on a line of this rate, and the most data bytes a second it carries in full
// frames.
double OctetRate(unsigned baud)
{
    return baud / kBitsPerOctet;
}
double WireLimit(unsigned baud)
{
    return OctetRate(baud) * kChunk / (kChunk + kFrameOctets);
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
            const auto port = dir.Path() / "dosdevices" / com::Name(numbers[k]);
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

// Measured over the span in which the line carried the data (ModuleSimulator::DataCarriedSince).
void HostToModule(unsigned baud, int modemSpeed, int ports, std::size_t bytesPerPort)
{
    Rig rig(baud, modemSpeed, ports, modulesim::DlcBehaviour::Sink);
    if (!rig.ready) {
        std::printf("host to module, %d DLC at %u: set-up failed\n", ports, baud);
        return;
    }
    const std::int64_t start = modulesim::ModuleSimulator::NowNs();
    std::vector<std::thread> writers;
    for (int k = 0; k < ports; ++k) {
        writers.emplace_back([&rig, k, bytesPerPort] {
            rig.clients[static_cast<std::size_t>(k)]->Write(std::string(bytesPerPort, static_cast<char>('a' + k)), 120000);
        });
    }
    const std::size_t total = bytesPerPort * static_cast<std::size_t>(ports);
    rig.module->WaitFor(
        [&] {
            std::size_t received = 0;
            for (int k = 0; k < ports; ++k)
                received += rig.module->ReceivedData(k + 1).size();
            return received >= total;
        },
        120000);
    for (std::thread& writer : writers)
        writer.join();
    const modulesim::ModuleSimulator::CarriedData carried = rig.module->DataCarriedSince(start);
    std::size_t bytes = 0;
    for (int k = 0; k < ports; ++k)
        bytes += carried.bytes[k + 1];
    const double seconds = Seconds(carried.span);
    const double sent = static_cast<double>(bytes);
    const double lineRate = OctetRate(baud);
    std::printf("host to module, %d DLC at %u: %zu bytes in %.2f s = %.0f B/s, %.2f %% of the line's %.0f B/s "
                "(wire limit %.2f %%)\n",
                ports, baud, bytes, seconds, sent / seconds, 100.0 * sent / seconds / lineRate, lineRate,
                100.0 * WireLimit(baud) / lineRate);
    if (ports > 1) {
        // Each DLC's share of the line: its bytes over the time the line took to carry them all.
        for (int k = 0; k < ports; ++k) {
            const double done = Seconds({carried.span.startNs, carried.lastFrameNs[k + 1]});
            std::printf("  DLC %d: %.2f %% of the line (done after %.2f s; the %d together at most %.2f %%)\n", k + 1,
                        100.0 * static_cast<double>(carried.bytes[k + 1]) / done / lineRate, done, ports, 100.0 * WireLimit(baud) / lineRate);
        }
    }
}

// Measured over the span in which the line carried the module's frames.
void ModuleToClient(std::size_t bytes)
{
    constexpr unsigned kBaud = 460800;
    Rig rig(kBaud, 7, 1, modulesim::DlcBehaviour::Sink);
    if (!rig.ready) {
        std::printf("module to client at %u: set-up failed\n", kBaud);
        return;
    }
    std::string data(bytes, '\0');
    for (std::size_t i = 0; i < bytes; ++i)
        data[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    Client& client = *rig.clients[0];
    const std::size_t first = rig.module->BytesSent();
    rig.module->SendUih(1, data);
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (client.received.size() < bytes && Clock::now() < deadline)
        client.ReadFor(20);
    const std::size_t octets = rig.module->BytesSent() - first;
    const double seconds = Seconds(rig.module->SentSpan(first, first + octets - 1));
    const bool intact = client.received == data;
    const double received = static_cast<double>(client.received.size());
    std::printf("module to client at %u: %zu of %zu bytes in %.2f s = %.0f B/s, %.2f %% of the line "
                "(wire limit %.2f %%); %s\n",
                kBaud, client.received.size(), bytes, seconds, received / seconds,
                100.0 * received / seconds / OctetRate(kBaud), 100.0 * WireLimit(kBaud) / OctetRate(kBaud),
                intact ? "nothing dropped" : "DATA LOST OR CHANGED");
}

// From the client's "AT\r" to its "OK": the AT responder loops the line back and answers it.
void RoundTrip(int rounds)
{
    constexpr unsigned kBaud = 460800;
    const std::string command = "AT\r";
    const std::string answer = "\r\nOK\r\n";
    Rig rig(kBaud, 7, 1, modulesim::DlcBehaviour::AtResponder);
    if (!rig.ready) {
        std::printf("round trip: set-up failed\n");
        return;
    }
    Client& client = *rig.clients[0];
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        client.received.clear();
        const auto start = Clock::now();
        client.Write(command);
        if (!client.ReadUntil("OK\r\n", 5000)) {
            std::printf("round trip: no OK in round %d\n", i);
            return;
        }
        times.push_back(1000.0 * Seconds(Clock::now() - start));
    }
    std::sort(times.begin(), times.end());
    const auto at = [&](double q) { return times[std::min(times.size() - 1, static_cast<std::size_t>(q * static_cast<double>(times.size())))]; };
    // Up: the command's frame; down: its echo's frame, then the answer's.
    const double up = kFrameOctets + static_cast<double>(command.size());
    const double down = 2 * kFrameOctets + static_cast<double>(command.size() + answer.size());
    std::printf("round trip \"AT\\r\" to \"OK\" at %u, %d rounds: median %.2f ms, 99th percentile %.2f ms "
                "(wire limit %.2f ms: %.0f octets up, %.0f down)\n",
                kBaud, rounds, at(0.5), at(0.99), 1000.0 * (up + down) / OctetRate(kBaud), up, down);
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
