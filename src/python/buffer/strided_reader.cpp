#include "python/buffer/strided_reader.h"

#include <sys/mman.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <iterator>
#include <type_traits>

namespace kestrune::python {
namespace {

template <class T>
double load(const char* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return static_cast<double>(value);
}

// NumPy treats any non-zero byte as True.
template <>
double load<bool>(const char* p) {
    return *reinterpret_cast<const unsigned char*>(p) != 0 ? 1.0 : 0.0;
}

// Calls fn with std::type_identity<T> for the C++ type of a cell: the one
// place where a runtime cell type becomes a compile-time one.
template <class Fn>
decltype(auto) with_cell_type(CellType type, Fn&& fn) {
    switch (type) {
        case CellType::F64: return fn(std::type_identity<double>{});
        case CellType::Bool: return fn(std::type_identity<bool>{});
        case CellType::I64: return fn(std::type_identity<std::int64_t>{});
        case CellType::I32: return fn(std::type_identity<std::int32_t>{});
        case CellType::F32: return fn(std::type_identity<float>{});
        case CellType::I8: return fn(std::type_identity<std::int8_t>{});
        case CellType::I16: return fn(std::type_identity<std::int16_t>{});
        case CellType::U8: return fn(std::type_identity<std::uint8_t>{});
        case CellType::U16: return fn(std::type_identity<std::uint16_t>{});
        case CellType::U32: return fn(std::type_identity<std::uint32_t>{});
        case CellType::U64: return fn(std::type_identity<std::uint64_t>{});
    }
    return fn(std::type_identity<double>{});
}

// The cells base, base + stride, ... as doubles: a random-access iterator,
// so std::vector can size itself once and construct its elements straight
// from the buffer (no zero-filling pass over memory that is then overwritten).
// The stride must not be zero: the distance between two positions is
// measured by it.
template <class T>
class CellIterator {
public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = double;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = double;

    CellIterator(const char* cell, std::ptrdiff_t stride) : cell_(cell), stride_(stride) {}

    double operator*() const { return load<T>(cell_); }
    double operator[](difference_type i) const { return load<T>(cell_ + i * stride_); }
    CellIterator& operator++() {
        cell_ += stride_;
        return *this;
    }
    CellIterator operator++(int) {
        CellIterator before = *this;
        cell_ += stride_;
        return before;
    }
    CellIterator& operator--() {
        cell_ -= stride_;
        return *this;
    }
    CellIterator operator--(int) {
        CellIterator before = *this;
        cell_ -= stride_;
        return before;
    }
    CellIterator& operator+=(difference_type n) {
        cell_ += n * stride_;
        return *this;
    }
    CellIterator& operator-=(difference_type n) {
        cell_ -= n * stride_;
        return *this;
    }
    friend CellIterator operator+(CellIterator it, difference_type n) { return it += n; }
    friend CellIterator operator+(difference_type n, CellIterator it) { return it += n; }
    friend CellIterator operator-(CellIterator it, difference_type n) { return it -= n; }
    // Iterators of one sequence only: the index difference.
    friend difference_type operator-(const CellIterator& a, const CellIterator& b) {
        return (a.cell_ - b.cell_) / a.stride_;
    }
    friend bool operator==(const CellIterator& a, const CellIterator& b) { return a.cell_ == b.cell_; }
    friend auto operator<=>(const CellIterator& a, const CellIterator& b) { return (a - b) <=> 0; }

private:
    const char* cell_;
    std::ptrdiff_t stride_;
};

// Large columns are written once from end to end; backing them with huge
// pages (as NumPy does for its own large arrays) saves most of the page
// faults of that first touch. Only untouched reserved capacity is advised.
void advise_huge_pages(const std::vector<double>& column) {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t kHugePage = std::uintptr_t{1} << 21;
    const auto begin = reinterpret_cast<std::uintptr_t>(column.data() + column.size());
    const auto end = reinterpret_cast<std::uintptr_t>(column.data() + column.capacity());
    const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t last = end & ~(kHugePage - 1);
    // Advice only: a refusal changes nothing but speed.
    if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)column;
#endif
}

// Appends n cells starting at base, stride bytes apart.
template <class T>
void append_cells(std::vector<double>& out, const char* base, std::size_t n, std::ptrdiff_t stride) {
    if constexpr (std::is_same_v<T, double>) {
        const bool aligned = reinterpret_cast<std::uintptr_t>(base) % alignof(double) == 0;
        if (stride == static_cast<std::ptrdiff_t>(sizeof(double)) && aligned) {
            const auto* first = reinterpret_cast<const double*>(base);
            out.insert(out.end(), first, first + n);
            return;
        }
    }
    // A zero stride (a broadcast view) repeats one cell, which the iterator
    // cannot measure, so it is filled directly.
    if (stride == 0) {
        out.insert(out.end(), n, n == 0 ? 0.0 : load<T>(base));
        return;
    }
    const CellIterator<T> first(base, stride);
    out.insert(out.end(), first, first + static_cast<std::ptrdiff_t>(n));
}

template <class T>
void transpose_into_columns(const StridedMatrix& m, std::vector<std::vector<double>>& columns) {
    constexpr std::size_t kTileRows = 256;
    for (auto& column : columns) {
        column.reserve(m.rows);
        advise_huge_pages(column);
    }
    if (m.row_stride == static_cast<std::ptrdiff_t>(sizeof(T)) || m.rows <= kTileRows) {
        for (std::size_t c = 0; c < m.cols; ++c) {
            append_cells<T>(columns[c], m.data + static_cast<std::ptrdiff_t>(c) * m.col_stride, m.rows, m.row_stride);
        }
        return;
    }
    for (std::size_t r0 = 0; r0 < m.rows; r0 += kTileRows) {
        const std::size_t count = std::min(kTileRows, m.rows - r0);
        const char* tile = m.data + static_cast<std::ptrdiff_t>(r0) * m.row_stride;
        for (std::size_t c = 0; c < m.cols; ++c) {
            append_cells<T>(columns[c], tile + static_cast<std::ptrdiff_t>(c) * m.col_stride, count, m.row_stride);
        }
    }
}

}  // namespace

std::optional<CellType> cell_type_of(char kind, std::size_t item_size) {
    switch (kind) {
        case 'b':
            if (item_size == 1) return CellType::Bool;
            break;
        case 'f':
            if (item_size == 8) return CellType::F64;
            if (item_size == 4) return CellType::F32;
            break;
        case 'i':
        case 'u': {
            const bool is_signed = kind == 'i';
            if (item_size == 8) return is_signed ? CellType::I64 : CellType::U64;
            if (item_size == 4) return is_signed ? CellType::I32 : CellType::U32;
            if (item_size == 2) return is_signed ? CellType::I16 : CellType::U16;
            if (item_size == 1) return is_signed ? CellType::I8 : CellType::U8;
            break;
        }
        default:
            break;
    }
    return std::nullopt;
}

void append_values(const StridedVector& v, std::vector<double>& out) {
    out.reserve(out.size() + v.size);
    advise_huge_pages(out);
    with_cell_type(v.type, [&]<class T>(std::type_identity<T>) { append_cells<T>(out, v.data, v.size, v.stride); });
}

std::vector<double> read_row_major(const StridedMatrix& m) {
    std::vector<double> out;
    out.reserve(m.rows * m.cols);
    with_cell_type(m.type, [&]<class T>(std::type_identity<T>) {
        for (std::size_t r = 0; r < m.rows; ++r) {
            append_cells<T>(out, m.data + static_cast<std::ptrdiff_t>(r) * m.row_stride, m.cols, m.col_stride);
        }
    });
    return out;
}

std::vector<std::vector<double>> read_columns(const StridedMatrix& m) {
    std::vector<std::vector<double>> columns(m.cols);
    with_cell_type(m.type, [&]<class T>(std::type_identity<T>) { transpose_into_columns<T>(m, columns); });
    return columns;
}

std::vector<std::int64_t> read_integers(const StridedVector& v) {
    std::vector<std::int64_t> out(v.size);
    with_cell_type(v.type, [&]<class T>(std::type_identity<T>) {
        if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, std::uint64_t>) {
            for (std::size_t i = 0; i < v.size; ++i) {
                T value;
                std::memcpy(&value, v.data + static_cast<std::ptrdiff_t>(i) * v.stride, sizeof value);
                out[i] = static_cast<std::int64_t>(value);
            }
        } else {
            assert(false && "read_integers needs an integer cell type other than U64");
        }
    });
    return out;
}

}  // namespace kestrune::python
