// Impurity of class counts and the score of a binary or multiway split.
//
// Gini: 1 - sum_k p_k^2; Entropy: -sum over non-empty classes of p_k log2 p_k,
// with p_k = c_k / n in doubles, summed in class order. A split's score is the
// parent's impurity minus the size-weighted impurities of its parts, written
// exactly in that order so every learner computes bit-identical scores.
// Pure functions; thread-safe.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>

#include "core/train_config.h"

namespace kestrune {

inline double impurity(std::span<const std::uint64_t> counts, std::uint64_t total, Criterion criterion) {
    if (total == 0) return 0.0;
    const double n = static_cast<double>(total);
    double sum = 0.0;
    if (criterion == Criterion::Entropy) {
        for (std::uint64_t c : counts) {
            if (c == 0) continue;
            const double p = static_cast<double>(c) / n;
            sum += p * std::log2(p);
        }
        return -sum;
    }
    for (std::uint64_t c : counts) {
        const double p = static_cast<double>(c) / n;
        sum += p * p;
    }
    return 1.0 - sum;
}

// impurity(parent) - (n_L / n * impurity(L) + n_R / n * impurity(R)).
inline double binary_split_score(double parent_impurity, std::uint64_t total, std::uint64_t left_total,
                                 double left_impurity, std::uint64_t right_total, double right_impurity) {
    const double n = static_cast<double>(total);
    return parent_impurity - (static_cast<double>(left_total) / n * left_impurity +
                              static_cast<double>(right_total) / n * right_impurity);
}

// The majority class: the largest count, the lowest index among equal counts.
inline std::size_t majority_class(std::span<const std::uint64_t> counts) {
    std::size_t best = 0;
    for (std::size_t k = 1; k < counts.size(); ++k) {
        if (counts[k] > counts[best]) best = k;
    }
    return best;
}

}  // namespace kestrune
