#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace support {

using Bytes = std::vector<std::uint8_t>;

// The octets of a text, as they go on the wire.
Bytes BytesOf(std::string_view text);

// The parts one after the other.
Bytes Join(std::initializer_list<Bytes> parts);

}  // namespace support
