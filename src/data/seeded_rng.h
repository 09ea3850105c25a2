// SeededRng: the one deterministic random generator behind every random choice
// (canary shuffles, random thresholds, feature subsets, bootstrap and boosting
// row samples).
//
// Algorithm:
//   1. from_seed expands the 64-bit seed into a 32-byte key with the PCG32
//      output function (eight LCG steps, 4 little-endian bytes each).
//   2. The stream is ChaCha with 12 rounds, a 64-bit block counter starting at
//      0 and a 64-bit stream number 0.
//   3. The output buffer holds 64 words: four consecutive blocks, each adding
//      its 16 words in state order; the counter then advances by 4.
//   4. next_u64 joins two consecutive words, low half first, straddling a
//      refill when only one word remains.
//   5. Bounded draws use the multiply-and-reject method on the widening
//      product; shuffle is Fisher-Yates from the last position down.
//
// Invariants: the word sequence depends only on the seed. A generator is owned
// by one computation and never shared between threads (not thread-safe).
// Seeds for items (trees, depths, levels) come from mix_index_seed.
#pragma once

#include <array>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace kestrune {

class SeededRng {
public:
    static SeededRng from_seed(std::uint64_t seed);

    // The 32-byte ChaCha key that `seed` expands to.
    static std::array<std::uint8_t, 32> expand_seed(std::uint64_t seed);

    std::uint32_t next_u32();
    std::uint64_t next_u64();
    std::uint64_t bounded_u64(std::uint64_t n);  // uniform in [0, n), n > 0
    std::uint32_t bounded_u32(std::uint32_t n);  // uniform in [0, n), n > 0

    // Uniform j in [0, i] with the draw width the shuffle uses for position i.
    std::uint64_t shuffle_index(std::uint64_t i);

    template <class T>
    void shuffle(std::span<T> values) {
        // The swap partners depend on the stream alone, so they are drawn a
        // few steps ahead (in the same order) and their entries prefetched:
        // on a large array each swap would otherwise wait on a cache miss.
        constexpr std::size_t kAhead = 16;
        std::size_t ahead[kAhead];
        const std::size_t n = values.size();
        std::size_t drawn = n;  // positions n - 1, n - 2, ... down to `drawn` have their partner
        for (std::size_t i = n; i-- > 1;) {
            while (drawn > 1 && drawn + kAhead > i + 1) {
                --drawn;
                const std::size_t j = shuffle_index(drawn);
                ahead[drawn % kAhead] = j;
                __builtin_prefetch(values.data() + j, 1);
            }
            std::swap(values[i], values[ahead[i % kAhead]]);
        }
    }
    template <class T>
    void shuffle(std::vector<T>& values) { shuffle(std::span<T>(values)); }

    // Number of 32-bit stream words consumed so far. Every refill hands out
    // 64 words and advances the block counter by 4, so the count follows from
    // the counter and the read index; no per-word bookkeeping on the hot path.
    std::uint64_t words_used() const { return counter_ * 16 + index_ - kBufferWords; }

private:
    static constexpr std::size_t kBufferWords = 64;

    // Out of line: runs once per 64 words and holds the vectorised block code.
    void refill();

    std::array<std::uint32_t, 8> key_{};
    std::uint64_t counter_ = 0;
    std::array<std::uint32_t, kBufferWords> buffer_{};
    std::size_t index_ = kBufferWords;  // kBufferWords means "empty": the next read refills
};

// The draw functions are inline: a shuffle of a million-row column calls them a
// million times, and a call per word would cost as much as generating it.

inline std::uint32_t SeededRng::next_u32() {
    if (index_ == kBufferWords) [[unlikely]] {
        refill();
    }
    return buffer_[index_++];
}

// Two single-word reads give the straddle rule for free: with one word left,
// it becomes the low half and the refilled buffer's first word the high half.
inline std::uint64_t SeededRng::next_u64() {
    const std::uint64_t low = next_u32();
    const std::uint64_t high = next_u32();
    return low | (high << 32);
}

inline std::uint64_t SeededRng::bounded_u64(std::uint64_t n) {
    assert(n > 0);
    __extension__ using u128 = unsigned __int128;
    const std::uint64_t zone = (n << std::countl_zero(n)) - 1;
    for (;;) {
        const u128 product = static_cast<u128>(next_u64()) * n;
        if (static_cast<std::uint64_t>(product) <= zone) {
            return static_cast<std::uint64_t>(product >> 64);
        }
    }
}

inline std::uint32_t SeededRng::bounded_u32(std::uint32_t n) {
    assert(n > 0);
    const std::uint32_t zone = (n << std::countl_zero(n)) - 1;
    for (;;) {
        const std::uint64_t product = static_cast<std::uint64_t>(next_u32()) * n;
        if (static_cast<std::uint32_t>(product) <= zone) {
            return static_cast<std::uint32_t>(product >> 32);
        }
    }
}

inline std::uint64_t SeededRng::shuffle_index(std::uint64_t i) {
    // The draw width depends only on the position, never on the element type,
    // so shuffles of 8-bit, 16-bit and wider arrays consume identical words.
    if (i < UINT32_MAX) {
        return bounded_u32(static_cast<std::uint32_t>(i + 1));
    }
    return bounded_u64(i + 1);
}

// The first k entries of 0..n-1 shuffled with a generator made from `seed`,
// in shuffled order; 0..n-1 ascending (no draws) when k >= n.
std::vector<std::size_t> sample_feature_subset(std::size_t n, std::size_t k, std::uint64_t seed);

// Rotations used when mixing an index into a base seed.
inline constexpr unsigned kEnsembleMemberRotation = 17;  // forest trees, boosting iterations
inline constexpr unsigned kTreeLevelRotation = 11;       // node depths, oblivious levels

// rotate_left(index * 0x9E3779B97F4A7C15, rotation) XOR base, wrapping.
std::uint64_t mix_index_seed(std::uint64_t index, std::uint64_t base, unsigned rotation);

}  // namespace kestrune
