// Seeds of nodes and levels, the candidate features of a node, and the
// best-candidate rule shared by every learner.
//
// Node seed: h = rotate_left(depth * golden, 11) ^ seed ^ salt, then for each
// row r of the node in list order h = (h * 0xA0761D6478BD642F) ^ (r + 0xE7037ED1A0B428DB).
// Level seed (oblivious trees): rotate_left(level * golden, 11) ^ seed ^ salt.
// Candidates: every binned feature in index order, or, with max_features,
// sample_feature_subset(binned_feature_count, max_features, node seed).
// Best candidate: the largest score in the total order; an equal score from a
// later candidate replaces the earlier one. Reductions walk candidates in
// order, so the winner never depends on how scoring was spread over threads.
// Within one feature, scans that sum scores over leaves pick their threshold
// with largest_positive_last_on_ties.
// Pure; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "data/seeded_rng.h"
#include "data/total_order.h"

namespace kestrune {

// The split one feature offers a node (or a level): the score every learner
// compares (an impurity decrease or a gain) and the threshold bin, 0 for a
// binary feature (false goes left).
struct SplitCandidate {
    std::size_t feature_index;
    double score;
    std::uint16_t threshold_bin;
    bool operator==(const SplitCandidate&) const = default;
};

inline constexpr std::uint64_t kClassifierNodeSalt = 0xC1A55EED;
inline constexpr std::uint64_t kClassifierLevelSalt = 0x0B11A10C;
inline constexpr std::uint64_t kRegressorNodeSalt = 0xA11CE5E1;
// Oblivious regression levels share the classification learner's level salt.
inline constexpr std::uint64_t kRegressorLevelSalt = 0x0B11A10C;

inline std::uint64_t level_seed(std::uint64_t level, std::uint64_t seed, std::uint64_t salt) {
    return mix_index_seed(level, seed ^ salt, kTreeLevelRotation);
}

inline std::uint64_t node_seed(std::uint64_t depth, std::uint64_t seed, std::uint64_t salt,
                               std::span<const std::uint32_t> rows) {
    std::uint64_t h = level_seed(depth, seed, salt);
    for (std::uint32_t r : rows) h = (h * 0xA0761D6478BD642Full) ^ (static_cast<std::uint64_t>(r) + 0xE7037ED1A0B428DBull);
    return h;
}

inline std::vector<std::size_t> candidate_features(std::size_t binned_feature_count,
                                                   std::optional<std::uint64_t> max_features, std::uint64_t seed) {
    if (!max_features) return sample_feature_subset(binned_feature_count, binned_feature_count, seed);
    return sample_feature_subset(binned_feature_count, static_cast<std::size_t>(*max_features), seed);
}

// True when a candidate scored later in candidate order replaces the best so
// far: a larger score, or an equal one (ties go to the later candidate).
inline bool later_candidate_wins(double best_score, double later_score) {
    return total_order_key(later_score) >= total_order_key(best_score);
}

// The winner among per-candidate results listed in candidate order (absent
// entries had no valid split). Candidate needs a `score` member.
template <class Candidate>
std::optional<Candidate> best_candidate(std::vector<std::optional<Candidate>>&& scored) {
    std::optional<Candidate> best;
    for (auto& candidate : scored) {
        if (!candidate) continue;
        if (!best || later_candidate_wins(best->score, candidate->score)) best = std::move(candidate);
    }
    return best;
}

// The index of the largest value > 0, ties to the later (larger) index: the
// threshold rule of scans whose scores are sums over leaves, where the larger
// bin keeps more rows on the left. Nothing when no value is > 0 (a NaN never
// wins).
template <class V>
std::optional<std::size_t> largest_positive_last_on_ties(std::span<const V> values) {
    std::optional<std::size_t> best;
    for (std::size_t j = 0; j < values.size(); ++j) {
        if (values[j] > V{} && (!best || values[j] >= values[*best])) best = j;
    }
    return best;
}

}  // namespace kestrune
