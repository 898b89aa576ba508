/*
 * Small helpers that turn text into wire octets and join byte vectors in order.
 */
#include "tests/support/Bytes.h"

namespace support {

Bytes BytesOf(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

}  // namespace support
