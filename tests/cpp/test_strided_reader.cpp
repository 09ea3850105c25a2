// The strided-buffer reader of the Python binding, on plain memory laid out
// the way NumPy lays out arrays: every supported cell type in every memory
// layout must read exactly the values a cell-by-cell reference gives.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "python/buffer/strided_reader.h"

namespace kestrune::python {
namespace {

// A rows x cols matrix of cells of storage type S placed in a byte buffer:
// cell (r, c) sits row_step * r + col_step * c cells from the base, and the
// whole block starts `misalign` bytes past an aligned address.
template <class S>
struct Laid {
    // matrix points into these bytes; a copied Laid gets a new buffer while its matrix still
    // points at the old one.
    std::vector<unsigned char> bytes;
    StridedMatrix matrix;
};

struct Layout {
    std::string name;
    // Steps count cells; lay_out multiplies them by sizeof(S) for the byte strides StridedMatrix
    // takes.
    std::ptrdiff_t row_step;  // in cells
    std::ptrdiff_t col_step;
    std::size_t misalign = 0;  // in bytes
};

template <class S>
Laid<S> lay_out(CellType type, std::size_t rows, std::size_t cols, const Layout& layout,
                const std::function<S(std::size_t, std::size_t)>& value) {
    // Offsets are linear in r and c, so the extremes lie at the four corners; reversed C order 5x3
    // (steps −3, −1) gives corners 0, −2, −12, −14.
    std::ptrdiff_t lowest = 0;
    std::ptrdiff_t highest = 0;
    for (const std::size_t r : {std::size_t{0}, rows == 0 ? 0 : rows - 1}) {
        for (const std::size_t c : {std::size_t{0}, cols == 0 ? 0 : cols - 1}) {
            const std::ptrdiff_t at = layout.row_step * static_cast<std::ptrdiff_t>(r) +
                                      layout.col_step * static_cast<std::ptrdiff_t>(c);
            lowest = std::min(lowest, at);
            highest = std::max(highest, at);
        }
    }
    Laid<S> out;
    // One spare cell of slack on each side keeps every address inside.
    out.bytes.assign(static_cast<std::size_t>(highest - lowest + 2) * sizeof(S) + layout.misalign + 16, 0xAB);
    const std::uintptr_t raw = reinterpret_cast<std::uintptr_t>(out.bytes.data());
    // Rounds up to a multiple of 16, so misalign is measured from a known alignment and the
    // unaligned layouts really are misaligned.
    const std::uintptr_t aligned = (raw + 15) & ~std::uintptr_t{15};
    // Shifting by 1 − lowest cells puts the lowest cell one cell after the aligned start; for
    // lowest −14, base sits 15 cells in.
    char* base = reinterpret_cast<char*>(aligned) + layout.misalign +
                 static_cast<std::ptrdiff_t>(sizeof(S)) * (1 - lowest);
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < cols; ++c) {
            const S cell = value(r, c);
            const std::ptrdiff_t at = layout.row_step * static_cast<std::ptrdiff_t>(r) +
                                      layout.col_step * static_cast<std::ptrdiff_t>(c);
            // memcpy stores cells at any address, misaligned ones included.
            std::memcpy(base + at * static_cast<std::ptrdiff_t>(sizeof(S)), &cell, sizeof cell);
        }
    }
    const auto size = static_cast<std::ptrdiff_t>(sizeof(S));
    out.matrix = StridedMatrix{base, type, rows, cols, layout.row_step * size, layout.col_step * size};
    return out;
}

// The layouts NumPy produces for a rows x cols array.
std::vector<Layout> layouts(std::size_t rows, std::size_t cols) {
    const auto r = static_cast<std::ptrdiff_t>(rows);
    const auto c = static_cast<std::ptrdiff_t>(cols);
    return {
        {"C order", c, 1},
        {"F order", 1, r},
        {"every 2nd row, 3rd column", 2 * 3 * c, 3},
        {"reversed rows and columns", -c, -1},
        {"reversed F order", -1, -r},
        {"transposed view of reversed", -1, r},
        {"unaligned C order", c, 1, 1},
        {"unaligned F order", 1, r, 3},
    };
}

// Checks read_columns and read_row_major against the reference on every
// layout and a few shapes, including ones taller than a transpose tile.
template <class S>
void check_every_layout(CellType type, const std::function<S(std::size_t, std::size_t)>& value,
                        const std::function<double(S)>& expected) {
    const std::pair<std::size_t, std::size_t> shapes[] = {{1, 1}, {5, 3}, {3, 5}, {257, 2}, {700, 4}, {1000, 1}};
    for (const auto& [rows, cols] : shapes) {
        for (const Layout& layout : layouts(rows, cols)) {
            SCOPED_TRACE(layout.name + " " + std::to_string(rows) + "x" + std::to_string(cols));
            const Laid<S> laid = lay_out<S>(type, rows, cols, layout, value);
            // Each reader builds its whole result; both are compared with the same per-cell
            // reference.
            const std::vector<std::vector<double>> columns = read_columns(laid.matrix);
            const std::vector<double> row_major = read_row_major(laid.matrix);
            ASSERT_EQ(columns.size(), cols);
            ASSERT_EQ(row_major.size(), rows * cols);
            for (std::size_t c = 0; c < cols; ++c) {
                ASSERT_EQ(columns[c].size(), rows);
                for (std::size_t r = 0; r < rows; ++r) {
                    const double want = expected(value(r, c));
                    // ASSERT stops the whole check at the first wrong cell rather than reporting
                    // every cell of a large shape.
                    ASSERT_EQ(columns[c][r], want) << "cell " << r << "," << c;
                    ASSERT_EQ(row_major[r * cols + c], want) << "cell " << r << "," << c;
                }
            }
        }
    }
}

TEST(StridedReader, Float64InEveryLayout) {
    check_every_layout<double>(
        CellType::F64, [](std::size_t r, std::size_t c) { return (static_cast<double>(r) - 3.25) * 10.0 + c * 0.5; },
        [](double v) { return v; });
}

TEST(StridedReader, Float64KeepsSpecialValuesBitForBit) {
    const double specials[] = {-0.0, std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::denorm_min(),
                               std::numeric_limits<double>::quiet_NaN()};
    // A 5x1 column with steps −1 and −5 and one byte of misalignment: rows read backwards from an
    // odd address.
    const Laid<double> laid = lay_out<double>(CellType::F64, 5, 1, {"reversed", -1, -5, 1},
                                              [&](std::size_t r, std::size_t) { return specials[r]; });
    const auto columns = read_columns(laid.matrix);
    for (std::size_t r = 0; r < 5; ++r) {
        // memcmp because NaN never equals itself and −0.0 compares equal to 0.0.
        EXPECT_EQ(std::memcmp(&columns[0][r], &specials[r], sizeof(double)), 0) << r;
    }
}

TEST(StridedReader, Int64InEveryLayoutRoundsToTheNearestDouble) {
    // 2^53 + 1 has no double: it reads as the nearest one, as NumPy's
    // astype(float64) gives.
    check_every_layout<std::int64_t>(
        CellType::I64,
        [](std::size_t r, std::size_t c) -> std::int64_t {
            if (r == 0 && c == 0) return (std::int64_t{1} << 53) + 1;
            // The int64 minimum is a power of two and converts exactly.
            if (r == 1 && c == 0) return std::numeric_limits<std::int64_t>::min();
            return static_cast<std::int64_t>(r * 7 + c * 3) - 40;
        },
        [](std::int64_t v) { return static_cast<double>(v); });
}

TEST(StridedReader, Int32InEveryLayout) {
    check_every_layout<std::int32_t>(
        CellType::I32,
        [](std::size_t r, std::size_t c) -> std::int32_t {
            // The int32 minimum converts exactly to double.
            if (r == 0 && c == 0) return std::numeric_limits<std::int32_t>::min();
            return static_cast<std::int32_t>(r * 1000 + c) - 500;
        },
        [](std::int32_t v) { return static_cast<double>(v); });
}

TEST(StridedReader, BoolInEveryLayoutReadsAnyNonZeroByteAsTrue) {
    check_every_layout<std::uint8_t>(
        CellType::Bool,
        [](std::size_t r, std::size_t c) -> std::uint8_t {
            // Includes 2 and 255, so a reader that only accepts 1 as true fails.
            const std::uint8_t bytes[] = {0, 1, 0, 2, 255, 1, 0};
            return bytes[(r + 2 * c) % 7];
        },
        [](std::uint8_t v) { return v != 0 ? 1.0 : 0.0; });
}

TEST(StridedReader, OtherNativeTypesInEveryLayout) {
    check_every_layout<float>(
        CellType::F32,
        [](std::size_t r, std::size_t c) { return static_cast<float>(r) * 0.1f - static_cast<float>(c); },
        [](float v) { return static_cast<double>(v); });
    check_every_layout<std::uint8_t>(
        CellType::U8, [](std::size_t r, std::size_t c) { return static_cast<std::uint8_t>(r * 3 + c); },
        [](std::uint8_t v) { return static_cast<double>(v); });
    check_every_layout<std::int16_t>(
        CellType::I16,
        [](std::size_t r, std::size_t c) { return static_cast<std::int16_t>(-static_cast<int>(r * 5 + c)); },
        [](std::int16_t v) { return static_cast<double>(v); });
    check_every_layout<std::uint64_t>(
        CellType::U64,
        [](std::size_t r, std::size_t c) -> std::uint64_t {
            // The uint64 maximum rounds up to 2^64 as a double; the expected value uses the same
            // conversion.
            return r == 0 && c == 0 ? std::numeric_limits<std::uint64_t>::max() : r * 11 + c;
        },
        [](std::uint64_t v) { return static_cast<double>(v); });
}

TEST(StridedReader, BroadcastRowsRepeatOneRow) {
    // A zero row stride (np.broadcast_to of one row) repeats the row.
    const Laid<double> laid = lay_out<double>(CellType::F64, 1, 3, {"row", 3, 1},
                                              [](std::size_t, std::size_t c) { return 1.5 + c; });
    StridedMatrix broadcast = laid.matrix;
    broadcast.rows = 600;
    // A zero stride makes every row read the same memory, so 600 rows need only one row of
    // storage.
    broadcast.row_stride = 0;
    const auto columns = read_columns(broadcast);
    ASSERT_EQ(columns.size(), 3u);
    for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(columns[c], std::vector<double>(600, 1.5 + c));
    const auto row_major = read_row_major(broadcast);
    ASSERT_EQ(row_major.size(), 1800u);
    // Index 1797 is row 599, column 0 (599 × 3), so 1.5; 1799 is column 2, so 3.5.
    EXPECT_EQ(row_major[1797], 1.5);
    EXPECT_EQ(row_major[1799], 3.5);
}

TEST(StridedReader, EmptyShapes) {
    const double cell = 1.0;
    // With zero rows the base is never read, yet read_columns still returns one empty vector per
    // column.
    const StridedMatrix no_rows{reinterpret_cast<const char*>(&cell), CellType::F64, 0, 4, 32, 8};
    const auto columns = read_columns(no_rows);
    ASSERT_EQ(columns.size(), 4u);
    for (const auto& column : columns) EXPECT_TRUE(column.empty());
    EXPECT_TRUE(read_row_major(no_rows).empty());

    const StridedMatrix no_columns{reinterpret_cast<const char*>(&cell), CellType::I32, 3, 0, 0, 4};
    EXPECT_TRUE(read_columns(no_columns).empty());
    EXPECT_TRUE(read_row_major(no_columns).empty());
}

TEST(StridedReader, AppendValuesKeepsWhatWasThere) {
    const std::int32_t cells[] = {10, -20, 30, -40, 50, -60};
    std::vector<double> out = {7.0};
    // Every other cell, backwards from the last: -60, -40, -20.
    append_values({reinterpret_cast<const char*>(&cells[5]), CellType::I32, 3, -8}, out);
    EXPECT_EQ(out, (std::vector<double>{7.0, -60.0, -40.0, -20.0}));
    append_values({reinterpret_cast<const char*>(&cells[2]), CellType::I32, 2, 0}, out);  // broadcast
    EXPECT_EQ(out, (std::vector<double>{7.0, -60.0, -40.0, -20.0, 30.0, 30.0}));
    // A zero count appends nothing and leaves the earlier contents untouched.
    append_values({reinterpret_cast<const char*>(&cells[0]), CellType::I32, 0, 4}, out);
    EXPECT_EQ(out.size(), 6u);
}

TEST(StridedReader, IntegersReadExactly) {
    const std::int64_t wide[] = {std::numeric_limits<std::int64_t>::max(), -1, 0, (std::int64_t{1} << 53) + 1};
    // read_integers returns int64 without going through double, so the int64 maximum and 2^53 + 1
    // come back exact.
    EXPECT_EQ(read_integers({reinterpret_cast<const char*>(&wide[0]), CellType::I64, 4, 8}),
              (std::vector<std::int64_t>(std::begin(wide), std::end(wide))));
    const std::int32_t narrow[] = {5, -7, 9, -11};
    // From narrow[3] two cells back each step: −11 then −7, widened to int64.
    EXPECT_EQ(read_integers({reinterpret_cast<const char*>(&narrow[3]), CellType::I32, 2, -8}),
              (std::vector<std::int64_t>{-11, -7}));
    unsigned char unaligned[1 + 3 * sizeof(std::int64_t)];
    const std::int64_t values[] = {3, -4, 5};
    // The values start one byte past the array, so every int64 read is at an odd offset.
    std::memcpy(unaligned + 1, values, sizeof values);
    EXPECT_EQ(read_integers({reinterpret_cast<const char*>(unaligned + 1), CellType::I64, 3, 8}),
              (std::vector<std::int64_t>{3, -4, 5}));
}

TEST(StridedReader, CellTypesOfNumpyDtypes) {
    // NumPy dtype kind letter and item size; half floats, 16-byte floats, complex, object,
    // unicode, datetime and void have no cell type.
    const std::tuple<char, std::size_t, std::optional<CellType>> cases[] = {
        {'f', 8, CellType::F64}, {'f', 4, CellType::F32}, {'f', 2, std::nullopt},  {'f', 16, std::nullopt},
        {'b', 1, CellType::Bool}, {'i', 8, CellType::I64}, {'i', 4, CellType::I32}, {'i', 2, CellType::I16},
        {'i', 1, CellType::I8},  {'u', 8, CellType::U64}, {'u', 4, CellType::U32}, {'u', 2, CellType::U16},
        {'u', 1, CellType::U8},  {'c', 16, std::nullopt}, {'c', 8, std::nullopt},  {'O', 8, std::nullopt},
        {'U', 4, std::nullopt},  {'M', 8, std::nullopt},  {'V', 8, std::nullopt},
    };
    for (const auto& [kind, size, expected] : cases) {
        // Kind and size are streamed into the message to name the failing case.
        EXPECT_EQ(cell_type_of(kind, size), expected) << kind << size;
    }
}

}  // namespace
}  // namespace kestrune::python
