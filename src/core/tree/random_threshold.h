// choose_random_threshold: the one threshold a Randomized split tries per
// feature.
//
//   1. No candidates: nothing.
//   2. h = n ^ ((feature << 32) | salt), n the node's row count and salt the
//      learner's; then h = h * 0x5851F42D4C957F2D + r + 1 for each row r of
//      the node in list order (wrapping).
//   3. A SeededRng made from h draws a bounded index; that candidate wins.
// The choice depends on the feature and the node's row list only, never on
// the learner seed, so trees grown with different seeds agree unless
// max_features samples the candidates.
// The recurrence is affine in h, so h = h0 * M^n + sum_i (r_i + 1) M^(n-1-i):
// the row part (ThresholdRowHash) is hashed once per node and each feature
// costs O(1).
// Pure; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/tree/column_reader.h"
#include "data/seeded_rng.h"

namespace kestrune {

inline constexpr std::uint64_t kClassifierThresholdSalt = 0xC1A551F1;
inline constexpr std::uint64_t kRegressorThresholdSalt = 0xA11CE551;
inline constexpr std::uint64_t kThresholdHashMultiplier = 0x5851F42D4C957F2Dull;

struct ThresholdRowHash {
    std::uint64_t n = 0;
    std::uint64_t power = 1;  // M^n
    std::uint64_t sum = 0;    // sum_i (r_i + 1) M^(n-1-i)
};

inline ThresholdRowHash threshold_row_hash(std::span<const RowIndex> rows) {
    ThresholdRowHash hash;
    hash.n = rows.size();
    for (RowIndex r : rows) {
        hash.sum = hash.sum * kThresholdHashMultiplier + (static_cast<std::uint64_t>(r) + 1);
        hash.power *= kThresholdHashMultiplier;
    }
    return hash;
}

inline std::uint64_t random_threshold_seed(std::size_t feature, std::uint64_t salt, const ThresholdRowHash& rows) {
    const std::uint64_t start = rows.n ^ ((static_cast<std::uint64_t>(feature) << 32) | salt);
    return start * rows.power + rows.sum;
}

inline std::optional<std::uint16_t> choose_random_threshold(std::span<const std::uint16_t> candidates,
                                                            std::size_t feature, std::uint64_t salt,
                                                            const ThresholdRowHash& rows) {
    if (candidates.empty()) return std::nullopt;
    SeededRng rng = SeededRng::from_seed(random_threshold_seed(feature, salt, rows));
    return candidates[rng.bounded_u64(candidates.size())];
}

}  // namespace kestrune
