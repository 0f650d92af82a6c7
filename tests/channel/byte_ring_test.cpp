/*
 * Checks ByteRing from two sides: small hand-worked pushes and pops pin down its capacity and its
 * read and write indexes, and a long random run compares its contents with a std::deque. The byte
 * sequences count upwards, so a lost, repeated or reordered byte shows up as a mismatch. Each test
 * builds its own ring, so the tests can run in any order.
 */
#include "byte_ring.h"

#include <deque>
#include <numeric>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace quorb {
namespace {

// The values wrap from 255 to 0, so 1024 bytes repeat the full range four times.
std::vector<uint8_t> counting(uint8_t first, uint32_t n) {
    std::vector<uint8_t> bytes(n);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

std::vector<uint8_t> popAll(ByteRing &ring) {
    // Asking for 8 bytes more than size() reports lets a pop that returns too many show up as a
    // longer result.
    std::vector<uint8_t> out(ring.size() + 8, 0xEE);
    out.resize(ring.pop(out.data(), uint32_t(out.size())));
    return out;
}

TEST(ByteRing, NewRingIsEmpty) {
    ByteRing ring;
    uint8_t byte = 0x5A;
    EXPECT_EQ(ring.size(), 0u);
    EXPECT_EQ(ring.capacity(), 0u);
    EXPECT_EQ(ring.pop(&byte, 1), 0u);
    EXPECT_EQ(byte, 0x5A);
}

TEST(ByteRing, FirstPushSizesByTheDoublingRule) {
    // From nothing the capacity is the smallest power of two, at least 2, that holds n + 1.
    const struct {
        uint32_t n;
        uint32_t capacity;
    } cases[] = {{0, 2}, {1, 4}, {2, 4}, {3, 8}, {6, 8}, {7, 16}, {1024, 2048}};
    for (const auto &c : cases) {
        ByteRing ring;
        const auto bytes = counting(0, c.n);
        ring.push(bytes.data(), c.n);
        EXPECT_EQ(ring.capacity(), c.capacity) << "first push of " << c.n;
        EXPECT_EQ(popAll(ring), bytes);
    }
}

TEST(ByteRing, KeepsOneFreePositionThenDoubles) {
    ByteRing ring;
    const uint8_t bytes[] = {1, 2, 3, 4};
    ring.push(bytes, 2);
    EXPECT_EQ(ring.capacity(), 4u);
    ring.push(bytes + 2, 1);
    EXPECT_EQ(ring.capacity(), 4u);
    // Three bytes left one of the 4 positions free; a fourth would take it, so the storage
    // doubles.
    ring.push(bytes + 3, 1);
    EXPECT_EQ(ring.capacity(), 8u);
    EXPECT_EQ(popAll(ring), std::vector<uint8_t>(bytes, bytes + 4));
}

TEST(ByteRing, WrappedGrowthKeepsTheOrder) {
    ByteRing ring;
    const auto first = counting(0, 6);
    ring.push(first.data(), 6);  // capacity 8, write index 6
    uint8_t sink[5];
    ASSERT_EQ(ring.pop(sink, 5), 5u);
    const auto second = counting(6, 3);
    ring.push(second.data(), 3);  // wraps: one byte at position 0
    ASSERT_EQ(ring.capacity(), 8u);
    ASSERT_EQ(ring.readIndex(), 5u);
    ASSERT_EQ(ring.writeIndex(), 1u);
    ASSERT_EQ(ring.size(), 4u);

    const auto third = counting(9, 5);
    // 4 held and 5 new bytes exceed 8 positions. The read index stays at 5 and the write index
    // becomes 5 + 9 = 14, so the byte that had wrapped to position 0 must now follow the one at
    // position 7.
    ring.push(third.data(), 5);
    EXPECT_EQ(ring.capacity(), 16u);
    EXPECT_EQ(ring.readIndex(), 5u);
    EXPECT_EQ(ring.writeIndex(), 14u);
    EXPECT_EQ(popAll(ring), counting(5, 9));
}

TEST(ByteRing, PopsAcrossTheEndAndFillsToTheEnd) {
    ByteRing ring;
    const auto bytes = counting(0, 6);
    ring.push(bytes.data(), 6);  // capacity 8
    uint8_t out[8];
    ASSERT_EQ(ring.pop(out, 4), 4u);
    ring.push(bytes.data(), 2);  // fills exactly to the end of the storage
    EXPECT_EQ(ring.writeIndex(), 0u);
    ring.push(bytes.data() + 2, 3);  // continues at the front: wrapped
    EXPECT_EQ(ring.writeIndex(), 3u);

    // A pop that asks for more than is held takes what is there, across the end.
    EXPECT_EQ(ring.pop(out, 8), 7u);
    const uint8_t expected[] = {4, 5, 0, 1, 2, 3, 4};
    EXPECT_EQ(std::vector<uint8_t>(out, out + 7), std::vector<uint8_t>(expected, expected + 7));
    EXPECT_EQ(ring.readIndex(), 3u);
    EXPECT_EQ(ring.size(), 0u);
}

TEST(ByteRing, ClearKeepsTheStorage) {
    ByteRing ring;
    const auto bytes = counting(0, 5);
    ring.push(bytes.data(), 5);
    ring.clear();
    EXPECT_EQ(ring.size(), 0u);
    EXPECT_EQ(ring.capacity(), 8u);
    EXPECT_EQ(ring.readIndex(), 0u);
    EXPECT_EQ(ring.writeIndex(), 0u);
}

TEST(ByteRing, BehavesAsAQueueUnderMixedTraffic) {
    // The fixed seed makes a failing round repeatable.
    std::mt19937 random(7);
    ByteRing ring;
    std::deque<uint8_t> model;
    uint8_t next = 0;
    // Larger than the biggest transfer, 1499 bytes.
    std::vector<uint8_t> buffer(3000);
    for (int round = 0; round < 3000; ++round) {
        const uint32_t n = random() % 1500;
        if (random() % 2) {
            for (uint32_t i = 0; i < n; ++i) buffer[i] = next++;
            ring.push(buffer.data(), n);
            model.insert(model.end(), buffer.begin(), buffer.begin() + n);
        } else {
            const uint32_t got = ring.pop(buffer.data(), n);
            ASSERT_EQ(got, std::min<size_t>(n, model.size()));
            ASSERT_TRUE(std::equal(buffer.begin(), buffer.begin() + got, model.begin()));
            model.erase(model.begin(), model.begin() + got);
        }
        ASSERT_EQ(ring.size(), model.size());
        // Before the first push both values are 0, and the strict comparison would fail.
        if (ring.capacity() != 0) {
            ASSERT_LT(ring.size(), ring.capacity());
        }
        // True for zero and powers of two: 8 & 7 is 0, 12 & 11 is 8.
        ASSERT_EQ(ring.capacity() & (ring.capacity() - 1), 0u);
    }
}

}  // namespace
}  // namespace quorb
