/*
 * Finds the best threshold of one binned feature under the Median criterion over one segment of
 * rows. score_median_split takes one of three paths. A binary feature scores threshold 0. A
 * Randomized tree collects the distinct bins present and scores one threshold chosen from them.
 * Any other case sweeps every distinct bin with MedianSweep and keeps the largest contributing
 * gain. MedianSearch keeps one column view per binned feature, reads a feature's bins for rows_
 * into scratch, and hands them to score_median_split along with segment_. Gains stay in Sum and
 * are converted to double once.
 */
#include "core/tree/median_split.h"

#include <algorithm>


namespace kestrune {

template <class Sum>
std::optional<SplitCandidate> score_median_split(std::size_t feature, bool binary, std::span<const std::uint16_t> bins,
                                                 std::size_t slots, const RankedSegment<Sum>& segment,
                                                 const ScaledTargets<Sum>& scaled, std::uint64_t min_samples_leaf,
                                                 const SplitSearchRules& rules, MedianScratch<Sum>& scratch) {
    const std::size_t n = bins.size();
    const std::uint64_t msl = min_samples_leaf;
    // Builds the left mask (bin <= threshold) and checks min_samples_leaf on both sides before the
    // O(n) gain walk. For example, with n=5 and msl=2, a left count of 4 leaves 1 on the right, so
    // the result is nullopt.
    const auto split_at = [&](std::uint16_t threshold) -> std::optional<SplitCandidate> {
        scratch.left.resize(n);
        std::uint64_t left_count = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const bool left = bins[i] <= threshold;
            scratch.left[i] = left ? 1 : 0;
            left_count += left ? 1 : 0;
        }
        if (left_count < msl || n - left_count < msl) return std::nullopt;
        const Sum gain = fixed_split_gain(segment, scratch.left, scratch.by_rank);
        return SplitCandidate{feature, scaled.to_double(gain), threshold};
    };
    // Bin 0 goes left and the other bin goes right. Whatever `slots` is, this path never reads it.
    if (binary) return split_at(0);

    if (rules.tree_type == TreeType::Randomized) {
        scratch.distinct.clear();
        // Uses the same cost test as group_by_bin. For example, slots=256 with n=40 takes the sort
        // path. Both paths produce the same ascending list of distinct bins.
        if (slots <= 4 * n) {
            scratch.seen.assign(slots, 0);
            for (std::uint16_t b : bins) scratch.seen[b] = 1;
            for (std::size_t b = 0; b < slots; ++b) {
                if (scratch.seen[b] != 0) scratch.distinct.push_back(static_cast<std::uint16_t>(b));
            }
        } else {
            scratch.distinct.assign(bins.begin(), bins.end());
            std::sort(scratch.distinct.begin(), scratch.distinct.end());
            scratch.distinct.erase(std::unique(scratch.distinct.begin(), scratch.distinct.end()),
                                   scratch.distinct.end());
        }
        const std::optional<std::uint16_t> threshold =
            choose_random_threshold(scratch.distinct, feature, rules.threshold_salt, rules.row_hash);
        // If no threshold can be chosen, this feature offers no split.
        if (!threshold) return std::nullopt;
        return split_at(*threshold);
    }

    scratch.sweep.run(segment, bins, slots, msl, scratch.gains);
    const ThresholdGain<Sum>* best = nullptr;
    // The ">=" lets a later entry, meaning a larger bin, win ties. For example, gains of 10 at
    // bins 3 and 7 pick 7. With ExactSum, equal gains really are equal, so this tie rule decides
    // them rather than rounding.
    for (const ThresholdGain<Sum>& candidate : scratch.gains) {
        if (candidate.contributes && (best == nullptr || candidate.gain >= best->gain)) best = &candidate;
    }
    if (best == nullptr) return std::nullopt;
    return SplitCandidate{feature, scaled.to_double(best->gain), best->bin};
}

template std::optional<SplitCandidate> score_median_split<ExactSum>(std::size_t, bool, std::span<const std::uint16_t>,
                                                                    std::size_t, const RankedSegment<ExactSum>&,
                                                                    const ScaledTargets<ExactSum>&, std::uint64_t,
                                                                    const SplitSearchRules&, MedianScratch<ExactSum>&);
template std::optional<SplitCandidate> score_median_split<double>(std::size_t, bool, std::span<const std::uint16_t>,
                                                                  std::size_t, const RankedSegment<double>&,
                                                                  const ScaledTargets<double>&, std::uint64_t,
                                                                  const SplitSearchRules&, MedianScratch<double>&);

template <class Sum>
MedianSearch<Sum>::MedianSearch(const TableAccess& table, std::span<const double> targets,
                                const ScaledTargets<Sum>& scaled)
    : table_(table), targets_(targets), scaled_(scaled) {
    // views_ is indexed by feature number, which is how score_feature reads views_[feature].
    views_.reserve(table.binned_feature_count());
    for (std::size_t f = 0; f < table.binned_feature_count(); ++f) views_.push_back(table.binned_column_view(f));
}

template <class Sum>
std::optional<SplitCandidate> MedianSearch<Sum>::score_feature(std::size_t feature, std::uint64_t min_samples_leaf,
                                                               const SplitSearchRules& rules) {
    const auto scratch = scratch_.borrow();
    scratch->bins.resize(rows_.size());
    visit_column_reader(views_[feature], [&](auto read, auto map) {
        // Position i takes the bin of rows_[i], so the bins line up with segment_'s positions in
        // list order, as the sweep requires.
        for (std::size_t i = 0; i < rows_.size(); ++i) scratch->bins[i] = static_cast<std::uint16_t>(read(map(rows_[i])));
    });
    const bool binary = table_.is_binary_binned_feature(feature);
    // A binary feature counts as two slots, so both selection paths see bins below 2.
    const std::size_t slots = binary ? 2 : table_.bin_slot_count(feature);
    return score_median_split(feature, binary, scratch->bins, slots, segment_, scaled_, min_samples_leaf, rules,
                              *scratch);
}

template class MedianSearch<ExactSum>;
template class MedianSearch<double>;

}  // namespace kestrune
