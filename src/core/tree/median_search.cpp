#include "core/tree/median_search.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <climits>
#include <cmath>

#include "data/total_order.h"

namespace kestrune {

template <>
double ScaledTargets<ExactSum>::to_double(ExactSum sum) const {
    // The conversion rounds once, to nearest; scaling by a power of two is
    // exact for any gain a training set can produce.
    return std::ldexp(static_cast<double>(sum), exponent);
}

template <>
double ScaledTargets<double>::to_double(double sum) const {
    return sum;
}

std::optional<int> exact_sum_exponent(std::span<const double> targets) {
    int lowest = INT_MAX;   // exponent of the lowest set bit over all targets
    int highest = INT_MIN;  // every |y| < 2^highest
    for (double y : targets) {
        const auto bits = std::bit_cast<std::uint64_t>(y);
        const std::uint64_t field = (bits >> 52) & 0x7FF;
        const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
        if (field == 0 && fraction == 0) continue;  // +-0 is 0 at any scale
        const std::uint64_t mantissa = field == 0 ? fraction : (fraction | (std::uint64_t{1} << 52));
        const int exponent = field == 0 ? -1074 : static_cast<int>(field) - 1075;
        lowest = std::min(lowest, exponent + std::countr_zero(mantissa));
        highest = std::max(highest, exponent + static_cast<int>(std::bit_width(mantissa)));
    }
    if (lowest == INT_MAX) return 0;
    // A loss sums at most n magnitudes below 2^(highest - lowest); a gain
    // combines three losses; one more bit holds the sign.
    const int headroom = static_cast<int>(std::bit_width(targets.size())) + 3;
    if (highest - lowest + headroom > 127) return std::nullopt;
    return lowest;
}

namespace {

ExactSum scaled_integer(double y, int exponent) {
    const auto bits = std::bit_cast<std::uint64_t>(y);
    const std::uint64_t field = (bits >> 52) & 0x7FF;
    const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
    if (field == 0 && fraction == 0) return 0;
    const std::uint64_t mantissa = field == 0 ? fraction : (fraction | (std::uint64_t{1} << 52));
    const int shift = (field == 0 ? -1074 : static_cast<int>(field) - 1075) - exponent;
    // exponent is at most the lowest set bit of every target, so a right
    // shift only drops zero bits.
    ExactSum magnitude = shift >= 0 ? static_cast<ExactSum>(mantissa) << shift
                                    : static_cast<ExactSum>(mantissa >> -shift);
    return (bits >> 63) ? -magnitude : magnitude;
}

}  // namespace

MedianTargets scale_targets_for_median_search(std::span<const double> targets) {
    if (const std::optional<int> exponent = exact_sum_exponent(targets)) {
        ScaledTargets<ExactSum> scaled;
        scaled.exponent = *exponent;
        scaled.values.resize(targets.size());
        for (std::size_t r = 0; r < targets.size(); ++r) scaled.values[r] = scaled_integer(targets[r], *exponent);
        return scaled;
    }
    ScaledTargets<double> scaled;
    scaled.values.assign(targets.begin(), targets.end());
    return scaled;
}

template <class Sum>
Sum loss_from_prefix(std::span<const Sum> prefix) {
    const std::size_t n = prefix.size() - 1;
    const std::size_t k = n / 2;
    return (prefix[n] - prefix[n - k]) - prefix[k];
}

template <class Sum>
void RankedSegment<Sum>::assign(std::span<const RowIndex> rows, std::span<const double> targets,
                                const ScaledTargets<Sum>& scaled) {
    const std::size_t n = rows.size();
    keys_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        keys_[i] = {total_order_key(targets[rows[i]]), static_cast<std::uint32_t>(i)};
    }
    // Equal targets are ranked by list position, so ranks are a permutation.
    std::sort(keys_.begin(), keys_.end());
    rank_of_.resize(n);
    values_.resize(n);
    for (std::size_t i = 0; i < n; ++i) values_[i] = scaled.values[rows[i]];
    sorted_.resize(n);
    prefix_.resize(n + 1);
    prefix_[0] = Sum{};
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint32_t position = keys_[k].second;
        rank_of_[position] = static_cast<std::uint32_t>(k);
        sorted_[k] = values_[position];
        prefix_[k + 1] = prefix_[k] + sorted_[k];
    }
    loss_ = loss_from_prefix<Sum>(prefix_);
    if (n == 0) {
        median_ = 0.0;
    } else if (n % 2 == 1) {
        median_ = from_total_order_key(keys_[n / 2].first);
    } else {
        median_ = (from_total_order_key(keys_[n / 2 - 1].first) + from_total_order_key(keys_[n / 2].first)) / 2.0;
    }
}

template <class Sum>
void MedianSweep<Sum>::insert(std::uint32_t rank, Sum value) {
    const std::size_t word = rank >> 6;
    words_[word] |= std::uint64_t{1} << (rank & 63);
    for (std::size_t x = word + 1; x <= word_count_; x += x & (~x + 1)) {
        tree_[x].count += 1;
        tree_[x].sum += value;
    }
}

// Sum of the k smallest inserted values: the largest prefix of words holding
// at most k inserted ranks is found bit by bit down the tree; the remaining
// ones are the lowest set bits of the next word.
template <class Sum>
Sum MedianSweep<Sum>::smallest_inserted(std::size_t k, std::span<const Sum> sorted) const {
    std::size_t word = 0;
    std::uint64_t count = 0;
    Sum sum{};
    if (k == 0) return sum;
    for (std::size_t step = top_; step != 0; step >>= 1) {
        const std::size_t next = word + step;
        if (next <= word_count_ && count + tree_[next].count <= k) {
            word = next;
            count += tree_[next].count;
            sum += tree_[next].sum;
        }
    }
    for (std::uint64_t bits = count < k ? words_[word] : 0; count < k; ++count) {
        sum += sorted[word * 64 + static_cast<std::size_t>(std::countr_zero(bits))];
        bits &= bits - 1;
    }
    return sum;
}

// The same over the ranks not inserted. Tree entry `next` covers words
// (word, next], that is ranks [64 word, 64 next) cut at n, so its complement
// holds their number minus its count, and their values sum to the prefix sums'
// difference minus its sum.
template <class Sum>
Sum MedianSweep<Sum>::smallest_missing(std::size_t k, std::span<const Sum> sorted, std::span<const Sum> prefix) const {
    std::size_t word = 0;
    std::uint64_t count = 0;
    Sum sum{};
    if (k == 0) return sum;
    for (std::size_t step = top_; step != 0; step >>= 1) {
        const std::size_t next = word + step;
        if (next > word_count_) continue;
        const std::size_t first = word * 64;
        const std::size_t last = std::min(next * 64, n_);
        const std::uint64_t missing = (last - first) - tree_[next].count;
        if (count + missing <= k) {
            sum += (prefix[last] - prefix[first]) - tree_[next].sum;
            count += missing;
            word = next;
        }
    }
    for (std::uint64_t bits = count < k ? ~words_[word] : 0; count < k; ++count) {
        sum += sorted[word * 64 + static_cast<std::size_t>(std::countr_zero(bits))];
        bits &= bits - 1;
    }
    return sum;
}

// Ranks and values in ascending bin order, each bin's in list order. A
// counting sort when the bins' range is not much larger than the row count;
// otherwise (a deep node over a finely binned column) a sort of (bin,
// position) keys, so that a node never costs O(numeric_bin_cap). Both give
// the same order.
template <class Sum>
void MedianSweep<Sum>::group_by_bin(std::span<const std::uint16_t> bins, std::size_t slots,
                                    std::span<const std::uint32_t> rank_of, std::span<const Sum> values) {
    const std::size_t n = bins.size();
    ranks_by_bin_.resize(n);
    values_by_bin_.resize(n);
    groups_.clear();
    if (slots <= 4 * n) {
        bin_start_.assign(slots + 1, 0);
        for (std::uint16_t b : bins) ++bin_start_[b + 1];
        for (std::size_t b = 0; b < slots; ++b) bin_start_[b + 1] += bin_start_[b];
        for (std::size_t b = 0; b < slots; ++b) {
            if (bin_start_[b] != bin_start_[b + 1]) {
                groups_.push_back({static_cast<std::uint16_t>(b), bin_start_[b], bin_start_[b + 1]});
            }
        }
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t slot = bin_start_[bins[i]]++;
            ranks_by_bin_[slot] = rank_of[i];
            values_by_bin_[slot] = values[i];
        }
        return;
    }
    keys_.resize(n);
    for (std::size_t i = 0; i < n; ++i) keys_[i] = (static_cast<std::uint64_t>(bins[i]) << 32) | i;
    std::sort(keys_.begin(), keys_.end());
    for (std::size_t j = 0; j < n; ++j) {
        const auto position = static_cast<std::uint32_t>(keys_[j]);
        const auto bin = static_cast<std::uint16_t>(keys_[j] >> 32);
        ranks_by_bin_[j] = rank_of[position];
        values_by_bin_[j] = values[position];
        if (groups_.empty() || groups_.back().bin != bin) {
            groups_.push_back({bin, static_cast<std::uint32_t>(j), static_cast<std::uint32_t>(j)});
        }
        groups_.back().end = static_cast<std::uint32_t>(j + 1);
    }
}

template <class Sum>
void MedianSweep<Sum>::run(const RankedSegment<Sum>& segment, std::span<const std::uint16_t> bins, std::size_t slots,
                           std::uint64_t min_samples_leaf, std::vector<ThresholdGain<Sum>>& out) {
    const std::size_t n = segment.size();
    assert(bins.size() == n);
    out.clear();
    if (n == 0) return;
    const std::span<const std::uint32_t> rank_of = segment.rank_of();
    const std::span<const Sum> values = segment.values();
    const std::span<const Sum> sorted = segment.sorted_values();
    const std::span<const Sum> prefix = segment.prefix();

    group_by_bin(bins, slots, rank_of, values);
    n_ = n;
    word_count_ = (n + 63) / 64;
    top_ = std::bit_floor(word_count_);
    words_.assign(word_count_, 0);
    tree_.assign(word_count_ + 1, Node{});
    const Sum segment_loss = segment.loss();
    const Sum total = prefix[n];
    Sum left_total{};
    std::uint64_t left = 0;
    for (const BinGroup& group : groups_) {
        const std::uint32_t begin = group.begin;
        const std::uint32_t end = group.end;
        left += end - begin;
        const std::uint64_t right = n - left;
        if (right != 0) {
            for (std::uint32_t j = begin; j < end; ++j) {
                const Sum value = values_by_bin_[j];
                left_total += value;
                insert(ranks_by_bin_[j], value);
            }
        }
        ThresholdGain<Sum> result{group.bin, left, false, Sum{}};
        if (left >= min_samples_leaf && right >= min_samples_leaf) {
            result.contributes = true;
            if (right == 0) {
                // Everything on the left: no change, by definition rather
                // than by a rounding-prone recomputation.
                result.gain = Sum{};
            } else {
                const std::size_t k_left = left / 2;
                const Sum loss_left =
                    (left_total - smallest_inserted(left - k_left, sorted)) - smallest_inserted(k_left, sorted);
                const std::size_t k_right = right / 2;
                const Sum right_total = total - left_total;
                const Sum loss_right = (right_total - smallest_missing(right - k_right, sorted, prefix)) -
                                       smallest_missing(k_right, sorted, prefix);
                result.gain = segment_loss - (loss_left + loss_right);
            }
        }
        out.push_back(result);
    }
}

template <class Sum>
Sum fixed_split_gain(const RankedSegment<Sum>& segment, std::span<const std::uint8_t> left,
                     std::vector<std::uint8_t>& scratch) {
    const std::size_t n = segment.size();
    assert(left.size() == n);
    const std::span<const std::uint32_t> rank_of = segment.rank_of();
    scratch.resize(n);
    std::uint64_t left_count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        scratch[rank_of[i]] = left[i];
        left_count += left[i] != 0 ? 1 : 0;
    }
    const std::uint64_t right_count = n - left_count;
    if (left_count == 0 || right_count == 0) return Sum{};
    // One ascending walk: the j-th member of a side of c rows (0-based)
    // subtracts itself when among the floor(c/2) smallest and adds itself
    // when among the floor(c/2) largest.
    const std::uint64_t k_left = left_count / 2;
    const std::uint64_t k_right = right_count / 2;
    const std::span<const Sum> sorted = segment.sorted_values();
    Sum loss_left{};
    Sum loss_right{};
    std::uint64_t j_left = 0;
    std::uint64_t j_right = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const Sum value = sorted[k];
        if (scratch[k] != 0) {
            if (j_left < k_left) loss_left -= value;
            else if (j_left >= left_count - k_left) loss_left += value;
            ++j_left;
        } else {
            if (j_right < k_right) loss_right -= value;
            else if (j_right >= right_count - k_right) loss_right += value;
            ++j_right;
        }
    }
    return segment.loss() - (loss_left + loss_right);
}

template class RankedSegment<ExactSum>;
template class RankedSegment<double>;
template class MedianSweep<ExactSum>;
template class MedianSweep<double>;
template ExactSum loss_from_prefix<ExactSum>(std::span<const ExactSum>);
template double loss_from_prefix<double>(std::span<const double>);
template ExactSum fixed_split_gain<ExactSum>(const RankedSegment<ExactSum>&, std::span<const std::uint8_t>,
                                             std::vector<std::uint8_t>&);
template double fixed_split_gain<double>(const RankedSegment<double>&, std::span<const std::uint8_t>,
                                         std::vector<std::uint8_t>&);

}  // namespace kestrune
