#pragma once

#include <termios.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

// The line rates, listed once: every speed termios names, and among them the rates the setup
// windows offer for the module's line.
namespace line_rates {

struct LineRate {
    std::uint32_t baud;
    speed_t speed;
};

// Every termios speed with its rate in bits per second, as an application on a virtual port may
// set it.
inline constexpr std::array<LineRate, 31> kTermiosRates{{
    {0, B0}, {50, B50}, {75, B75}, {110, B110}, {134, B134}, {150, B150}, {200, B200},
    {300, B300}, {600, B600}, {1200, B1200}, {1800, B1800}, {2400, B2400}, {4800, B4800},
    {9600, B9600}, {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200},
    {230400, B230400}, {460800, B460800}, {500000, B500000}, {576000, B576000},
    {921600, B921600}, {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000},
    {4000000, B4000000},
}};

// The rates the setup lists offer for the module's line, in their order: "Modem Speed" stores
// the index into this list.
inline constexpr std::array<std::uint32_t, 8> kOfferedRates{
    4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800,
};

constexpr std::optional<speed_t> TermiosSpeed(std::uint32_t baud)
{
    const auto rate = std::ranges::find(kTermiosRates, baud, &LineRate::baud);
    if (rate == kTermiosRates.end())
        return std::nullopt;
    return rate->speed;
}

// The speed the module's line is set to: offered rates only.
constexpr std::optional<speed_t> OfferedSpeed(std::uint32_t baud)
{
    if (std::ranges::find(kOfferedRates, baud) == kOfferedRates.end())
        return std::nullopt;
    return TermiosSpeed(baud);
}

// The rate of a termios speed; 0 for a speed the table does not name.
constexpr std::uint32_t BaudOf(speed_t speed)
{
    const auto rate = std::ranges::find(kTermiosRates, speed, &LineRate::speed);
    return rate == kTermiosRates.end() ? 0 : rate->baud;
}

// An offered rate without its termios speed would switch the module ("AT+IPR") but not the host's
// line.
static_assert(std::ranges::all_of(kOfferedRates, [](std::uint32_t baud) { return TermiosSpeed(baud).has_value(); }),
              "every offered rate has its termios speed");

}  // namespace line_rates
