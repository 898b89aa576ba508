#pragma once

// An application on a virtual port, in the test's own process: opens the port's path as a raw
// terminal and moves bytes through it. Any one thread at a time.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

class PortClient {
public:
    // Opens path, raw, at 115200 and with CRTSCTS as asked; throws std::runtime_error.
    PortClient(const std::filesystem::path& path, bool rtsCts = false);
    ~PortClient();
    PortClient(const PortClient&) = delete;
    PortClient& operator=(const PortClient&) = delete;

    void Close();
    // Writes all bytes, waiting for room as long as timeoutMs allows; answers whether all went.
    bool Write(const std::vector<std::uint8_t>& bytes, int timeoutMs = 10000);
    bool Write(const std::string& text, int timeoutMs = 10000);
    // Reads until `count` bytes have come in all or timeoutMs passed; answers what came.
    std::vector<std::uint8_t> Read(std::size_t count, int timeoutMs);
    // Writes `out` and reads `inCount` bytes at the same time; false when timeoutMs passed first.
    bool Exchange(const std::vector<std::uint8_t>& out, std::size_t inCount, std::vector<std::uint8_t>& in,
                  int timeoutMs);

private:
    int fd_ = -1;
};
