#include "data/value_sort.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <memory>
#include <numeric>

#include "data/total_order.h"

namespace kestrune {
namespace {

constexpr std::size_t kRadixThreshold = 256;

SortedValues comparison_sort(std::span<const double> values) {
    SortedValues out;
    out.rows.resize(values.size());
    std::iota(out.rows.begin(), out.rows.end(), std::uint32_t{0});
    std::vector<std::uint64_t> keys(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) keys[i] = feature_order_key(values[i]);
    std::stable_sort(out.rows.begin(), out.rows.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
    out.keys.resize(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) out.keys[i] = keys[out.rows[i]];
    return out;
}

}  // namespace

namespace {

// Ranges this short are finished by insertion sort.
constexpr std::size_t kInsertionRange = 32;
constexpr int kMaxDigitBits = 11;

void insertion_sort(std::uint64_t* keys, std::uint32_t* rows, std::size_t n) {
    for (std::size_t i = 1; i < n; ++i) {
        const std::uint64_t key = keys[i];
        const std::uint32_t row = rows[i];
        std::size_t j = i;
        for (; j > 0 && keys[j - 1] > key; --j) {
            keys[j] = keys[j - 1];
            rows[j] = rows[j - 1];
        }
        keys[j] = key;
        rows[j] = row;
    }
}

// One digit of the sort of the n pairs at (keys, rows): the up to 11 bits
// below the highest bit on which the range's keys differ, so bits shared by
// every key cost nothing and the digit shrinks with the range (buckets stay a
// handful of pairs). The pairs move stably into (other_keys, other_rows),
// bucket by bucket, and `buckets` receives the bucket starts. A range that
// needs no digit (all keys equal, or short enough for insertion sort, which
// runs here) stays where it is: the result is false. Nothing is allocated,
// so the sort may run inside a parallel region.
struct DigitBuckets {
    std::array<std::uint32_t, (std::size_t{1} << kMaxDigitBits) + 1> starts;  // bucket d: [starts[d], starts[d + 1])
    std::size_t count = 0;
    bool last_digit = false;  // no bits below: every bucket holds equal keys
};

bool scatter_digit(std::uint64_t* keys, std::uint32_t* rows, std::uint64_t* other_keys, std::uint32_t* other_rows,
                   std::size_t n, DigitBuckets& buckets) {
    std::uint64_t any = 0;
    std::uint64_t every = ~std::uint64_t{0};
    for (std::size_t i = 0; i < n; ++i) {
        any |= keys[i];
        every &= keys[i];
    }
    const std::uint64_t differing = any ^ every;
    if (n <= kInsertionRange || differing == 0) {
        if (differing != 0) insertion_sort(keys, rows, n);
        return false;
    }
    const int high = std::bit_width(differing);  // bits [0, high) hold every difference
    const int width = std::clamp(static_cast<int>(std::bit_width(n)) - 2, 1, std::min(kMaxDigitBits, high));
    const int shift = high - width;
    const std::uint64_t mask = (std::uint64_t{1} << width) - 1;
    buckets.last_digit = shift == 0;
    buckets.count = mask + 1;
    std::uint32_t* const start = buckets.starts.data();
    std::fill(start, start + mask + 2, 0);
    for (std::size_t i = 0; i < n; ++i) ++start[((keys[i] >> shift) & mask) + 1];
    for (std::size_t d = 1; d <= mask + 1; ++d) start[d] += start[d - 1];
    std::array<std::uint32_t, std::size_t{1} << kMaxDigitBits> next;
    std::copy(start, start + mask + 1, next.begin());
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t to = next[(keys[i] >> shift) & mask]++;
        other_keys[to] = keys[i];
        other_rows[to] = rows[i];
    }
    return true;
}

void msd_sort(std::uint64_t* keys, std::uint32_t* rows, std::uint64_t* other_keys, std::uint32_t* other_rows,
              std::size_t n, bool result_here);

// Bucket d of a digit scattered from (keys, rows) into `other` ends sorted in
// (keys, rows) when `result_here`, else in `other`.
void finish_bucket(const DigitBuckets& buckets, std::size_t d, std::uint64_t* keys, std::uint32_t* rows,
                   std::uint64_t* other_keys, std::uint32_t* other_rows, bool result_here) {
    const std::size_t b = buckets.starts[d];
    const std::size_t e = buckets.starts[d + 1];
    if (buckets.last_digit || e - b < 2) {
        if (result_here) {
            std::copy(other_keys + b, other_keys + e, keys + b);
            std::copy(other_rows + b, other_rows + e, rows + b);
        }
        return;
    }
    msd_sort(other_keys + b, other_rows + b, keys + b, rows + b, e - b, !result_here);
}

// Sorts the n pairs at (keys, rows) stably by key, leaving the result there
// when `result_here`, else at (other_keys, other_rows); both ranges are
// overwritten. Most significant digit first, each bucket on its own.
void msd_sort(std::uint64_t* keys, std::uint32_t* rows, std::uint64_t* other_keys, std::uint32_t* other_rows,
              std::size_t n, bool result_here) {
    DigitBuckets buckets;
    if (!scatter_digit(keys, rows, other_keys, other_rows, n, buckets)) {
        if (!result_here) {
            std::copy(keys, keys + n, other_keys);
            std::copy(rows, rows + n, other_rows);
        }
        return;
    }
    for (std::size_t d = 0; d < buckets.count; ++d) {
        finish_bucket(buckets, d, keys, rows, other_keys, other_rows, result_here);
    }
}

}  // namespace

struct RadixSortRun::FirstDigit : DigitBuckets {};

RadixSortRun::RadixSortRun(std::span<std::uint64_t> keys, std::span<std::uint32_t> rows,
                           std::span<std::uint64_t> scratch_keys, std::span<std::uint32_t> scratch_rows)
    : keys_(keys),
      rows_(rows),
      scratch_keys_(scratch_keys),
      scratch_rows_(scratch_rows),
      first_(std::make_unique<FirstDigit>()) {
    assert(keys.size() == rows.size() && scratch_keys.size() >= keys.size() && scratch_rows.size() >= keys.size());
}

RadixSortRun::~RadixSortRun() = default;

void RadixSortRun::scatter_first_digit() {
    if (!scatter_digit(keys_.data(), rows_.data(), scratch_keys_.data(), scratch_rows_.data(), keys_.size(),
                       *first_)) {
        first_->count = 0;
    }
}

std::size_t RadixSortRun::bucket_count() const { return first_->count; }

std::size_t RadixSortRun::bucket_start(std::size_t bucket) const { return first_->starts[bucket]; }

void RadixSortRun::finish(std::size_t bucket) {
    finish_bucket(*first_, bucket, keys_.data(), rows_.data(), scratch_keys_.data(), scratch_rows_.data(), true);
}

void radix_sort_by_key(std::span<std::uint64_t> keys, std::span<std::uint32_t> rows,
                       std::span<std::uint64_t> scratch_keys, std::span<std::uint32_t> scratch_rows) {
    RadixSortRun run(keys, rows, scratch_keys, scratch_rows);
    run.scatter_first_digit();
    for (std::size_t b = 0; b < run.bucket_count(); ++b) run.finish(b);
}

void radix_sort_by_key(std::vector<std::uint64_t>& keys, std::vector<std::uint32_t>& rows) {
    std::vector<std::uint64_t> scratch_keys(keys.size());
    std::vector<std::uint32_t> scratch_rows(rows.size());
    radix_sort_by_key(keys, rows, scratch_keys, scratch_rows);
}

SortedValues sort_feature_values(std::span<const double> values) {
    assert(values.size() < (std::size_t{1} << 32));
    if (values.size() < kRadixThreshold) return comparison_sort(values);
    SortedValues out{std::vector<std::uint64_t>(values.size()), std::vector<std::uint32_t>(values.size())};
    for (std::size_t i = 0; i < values.size(); ++i) {
        out.keys[i] = feature_order_key(values[i]);
        out.rows[i] = static_cast<std::uint32_t>(i);
    }
    radix_sort_by_key(out.keys, out.rows);
    return out;
}

}  // namespace kestrune
