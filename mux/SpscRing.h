#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

// The index arithmetic of the byte rings with one producer and one consumer (a DLC's transmit
// ring, the serial reader's ring, a port's writer ring). Each ring keeps its own bytes and
// indices; this is a view on them. Size places hold at most Size - 1 bytes, so that equal
// indices mean empty. One memory-order convention for every ring: each side loads its own index
// relaxed and the other side's with acquire, and stores its own index with release once the
// bytes it covers are in place (producer) or taken (consumer).
template <int Size>
class SpscRing {
public:
    SpscRing(std::uint8_t (&bytes)[static_cast<std::size_t>(Size)], std::atomic<int>& read, std::atomic<int>& write)
        : bytes_(bytes), read_(read), write_(write)
    {
    }

    // Bytes waiting; any thread.
    static int Fill(const std::atomic<int>& read, const std::atomic<int>& write)
    {
        return Between(read.load(std::memory_order_acquire), write.load(std::memory_order_acquire));
    }
    int Fill() const { return Fill(read_, write_); }

    // Producer: copies what fits of data and publishes it; answers the count copied.
    int Put(const std::uint8_t* data, int length)
    {
        const int write = write_.load(std::memory_order_relaxed);
        const int count = std::min(length, Size - 1 - Between(read_.load(std::memory_order_acquire), write));
        const int first = std::min(count, Size - write);
        std::copy_n(data, first, bytes_ + write);
        std::copy_n(data + first, count - first, bytes_);
        write_.store(Next(write, count), std::memory_order_release);
        return count;
    }

    // Consumer: copies up to most waiting bytes out and frees their places; answers the count.
    int Take(std::uint8_t* destination, int most)
    {
        const int read = read_.load(std::memory_order_relaxed);
        const int count = std::min(most, Between(read, write_.load(std::memory_order_acquire)));
        const int first = std::min(count, Size - read);
        std::copy_n(bytes_ + read, first, destination);
        std::copy_n(bytes_, count - first, destination + first);
        read_.store(Next(read, count), std::memory_order_release);
        return count;
    }

    // Consumer: the waiting bytes from the read index on, up to the ring's end at most.
    std::span<const std::uint8_t> Piece() const
    {
        const int read = read_.load(std::memory_order_relaxed);
        const int write = write_.load(std::memory_order_acquire);
        return {bytes_ + read, static_cast<std::size_t>((read <= write ? write : Size) - read)};
    }

    // Consumer: frees the first count waiting bytes.
    void Advance(int count)
    {
        read_.store(Next(read_.load(std::memory_order_relaxed), count), std::memory_order_release);
    }

private:
    static int Between(int read, int write) { return write >= read ? write - read : Size - read + write; }
    static int Next(int index, int count) { return (index + count) % Size; }

    std::uint8_t* const bytes_;
    std::atomic<int>& read_;
    std::atomic<int>& write_;
};
