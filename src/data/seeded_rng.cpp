#include "data/seeded_rng.h"

#include <numeric>

namespace kestrune {
namespace {

// One refill computes four consecutive blocks. They are laid out as four lanes
// of one 128-bit vector (lane b = block counter + b), so every quarter-round
// step is a single SIMD operation on four independent words. The vector type is
// a compiler extension rather than intrinsics: it is plain SSE2 on any x86-64
// and NEON on ARM, with no -march flag. Plain arrays of four lanes, left to the
// auto-vectoriser, stay scalar with GCC 12 (it does not vectorise the rotates).
constexpr std::size_t kLanes = 4;
constexpr std::size_t kBlockWords = 16;
constexpr int kDoubleRounds = 6;  // ChaCha12

using Lanes = std::uint32_t __attribute__((vector_size(16)));
static_assert(sizeof(Lanes) == kLanes * sizeof(std::uint32_t));

template <int Bits>
inline Lanes rotl_lanes(Lanes v) {
    return (v << Bits) | (v >> (32 - Bits));
}

inline void quarter_round(Lanes& a, Lanes& b, Lanes& c, Lanes& d) {
    a += b; d = rotl_lanes<16>(d ^ a);
    c += d; b = rotl_lanes<12>(b ^ c);
    a += b; d = rotl_lanes<8>(d ^ a);
    c += d; b = rotl_lanes<7>(b ^ c);
}

std::uint32_t load_le32(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
           (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}

}  // namespace

std::array<std::uint8_t, 32> SeededRng::expand_seed(std::uint64_t seed) {
    // PCG32 (XSH-RR output) run for eight steps, 4 little-endian bytes per step.
    constexpr std::uint64_t kMultiplier = 0x5851F42D4C957F2DULL;
    constexpr std::uint64_t kIncrement = 0xA17654E46FBE17F3ULL;
    std::array<std::uint8_t, 32> key{};
    std::uint64_t state = seed;
    for (std::size_t chunk = 0; chunk < 8; ++chunk) {
        state = state * kMultiplier + kIncrement;
        const auto xorshifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
        const auto rotation = static_cast<int>(state >> 59);
        const std::uint32_t word = std::rotr(xorshifted, rotation);
        for (std::size_t byte = 0; byte < 4; ++byte) {
            key[chunk * 4 + byte] = static_cast<std::uint8_t>(word >> (8 * byte));
        }
    }
    return key;
}

SeededRng SeededRng::from_seed(std::uint64_t seed) {
    const std::array<std::uint8_t, 32> key = expand_seed(seed);
    SeededRng rng;
    for (std::size_t w = 0; w < rng.key_.size(); ++w) {
        rng.key_[w] = load_le32(key.data() + 4 * w);
    }
    return rng;
}

void SeededRng::refill() {
    static_assert(kLanes * kBlockWords == kBufferWords);
    // Initial state per lane: "expand 32-byte k", the key, the 64-bit block
    // counter (low word first) and the 64-bit stream number, which is 0.
    Lanes init[kBlockWords];
    const std::uint32_t constants[4] = {0x61707865, 0x3320646E, 0x79622D32, 0x6B206574};
    for (std::size_t w = 0; w < 4; ++w) init[w] = Lanes{} + constants[w];
    for (std::size_t w = 0; w < 8; ++w) init[4 + w] = Lanes{} + key_[w];
    for (std::size_t l = 0; l < kLanes; ++l) {
        const std::uint64_t block = counter_ + l;
        init[12][l] = static_cast<std::uint32_t>(block);
        init[13][l] = static_cast<std::uint32_t>(block >> 32);
    }
    init[14] = Lanes{};
    init[15] = Lanes{};

    Lanes x[kBlockWords];
    for (std::size_t w = 0; w < kBlockWords; ++w) x[w] = init[w];
    for (int round = 0; round < kDoubleRounds; ++round) {
        quarter_round(x[0], x[4], x[8], x[12]);
        quarter_round(x[1], x[5], x[9], x[13]);
        quarter_round(x[2], x[6], x[10], x[14]);
        quarter_round(x[3], x[7], x[11], x[15]);
        quarter_round(x[0], x[5], x[10], x[15]);
        quarter_round(x[1], x[6], x[11], x[12]);
        quarter_round(x[2], x[7], x[8], x[13]);
        quarter_round(x[3], x[4], x[9], x[14]);
    }

    // Block b owns buffer words 16b .. 16b+15, in state order.
    for (std::size_t w = 0; w < kBlockWords; ++w) {
        const Lanes out = x[w] + init[w];
        for (std::size_t l = 0; l < kLanes; ++l) buffer_[l * kBlockWords + w] = out[l];
    }
    counter_ += kLanes;
    index_ = 0;
}

std::vector<std::size_t> sample_feature_subset(std::size_t n, std::size_t k, std::uint64_t seed) {
    std::vector<std::size_t> features(n);
    std::iota(features.begin(), features.end(), std::size_t{0});
    if (k >= n) {
        return features;
    }
    // The whole list is shuffled before the cut: later swaps can still move
    // entries into the first k positions, so stopping early would change them.
    SeededRng rng = SeededRng::from_seed(seed);
    rng.shuffle(features);
    features.resize(k);
    return features;
}

std::uint64_t mix_index_seed(std::uint64_t index, std::uint64_t base, unsigned rotation) {
    return std::rotl(index * 0x9E3779B97F4A7C15ULL, static_cast<int>(rotation)) ^ base;
}

}  // namespace kestrune
