// Immutable, reference-counted column storage.
//
// SharedArray<T> is a contiguous array shared by every clone of a table: a
// copy shares the buffer, nothing is ever written after construction.
// BitArray stores booleans one bit per row, least significant bit first, in
// 64-bit words (the same bytes as a little-endian bit-packed boolean array);
// bits past the length are zero.
// Both are safe to read from many threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace kestrune {

template <class T>
class SharedArray {
public:
    SharedArray() : data_(std::make_shared<const std::vector<T>>()) {}
    explicit SharedArray(std::vector<T> values)
        : data_(std::make_shared<const std::vector<T>>(std::move(values))) {}

    std::size_t size() const { return data_->size(); }
    bool empty() const { return data_->empty(); }
    const T& operator[](std::size_t i) const { return (*data_)[i]; }
    const T* data() const { return data_->data(); }
    std::span<const T> span() const { return {data_->data(), data_->size()}; }
    auto begin() const { return data_->begin(); }
    auto end() const { return data_->end(); }

    // True when both share one buffer (clones do).
    bool shares_buffer_with(const SharedArray& other) const { return data_ == other.data_; }

private:
    std::shared_ptr<const std::vector<T>> data_;
};

class BitArray {
public:
    BitArray() = default;

    template <class Predicate>
    static BitArray from_predicate(std::size_t length, Predicate&& is_set) {
        std::vector<std::uint64_t> words((length + 63) / 64, 0);
        for (std::size_t i = 0; i < length; ++i) {
            if (is_set(i)) words[i >> 6] |= std::uint64_t{1} << (i & 63);
        }
        BitArray out;
        out.words_ = SharedArray<std::uint64_t>(std::move(words));
        out.length_ = length;
        return out;
    }

    std::size_t size() const { return length_; }
    bool operator[](std::size_t i) const { return (words_[i >> 6] >> (i & 63)) & 1u; }
    std::span<const std::uint64_t> words() const { return words_.span(); }
    std::size_t count_ones() const;
    bool shares_buffer_with(const BitArray& other) const { return words_.shares_buffer_with(other.words_); }

private:
    SharedArray<std::uint64_t> words_;
    std::size_t length_ = 0;
};

inline std::size_t BitArray::count_ones() const {
    std::size_t total = 0;
    for (std::uint64_t w : words_) total += static_cast<std::size_t>(__builtin_popcountll(w));
    return total;
}

}  // namespace kestrune
