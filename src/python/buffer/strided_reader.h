// Reading a strided array buffer (NumPy's memory model) into doubles: the hot
// loop of input conversion, kept free of Python so that it can be tested and
// benchmarked on plain memory.
//
// A buffer is a base pointer, a cell type and, per axis, a length and a
// stride in bytes. Strides may be anything NumPy produces: C or F order,
// views that skip cells, negative (reversed views), zero (broadcasts), and
// cells need not be aligned.
//
// Algorithm:
//   1. The cell type is resolved once per call (one switch), selecting a
//      loop compiled for that type; no per-cell dispatch or virtual call.
//   2. A cell is loaded with memcpy (any alignment) and converted to double:
//      integers to the nearest double, bool as 1.0 for any non-zero byte
//      (NumPy's truth), float32 exactly.
//   3. Contiguous aligned float64 runs are copied as one block; other runs
//      go through a random-access view of the cells, so vectors are sized
//      once and filled without a zeroing pass.
//   4. read_columns transposes a matrix into one vector per column. Rows are
//      taken in tiles small enough that the tile's source lines stay in cache
//      while every column is extended, so the source is read once and each
//      column written sequentially; a column already contiguous in the
//      source (F order), or a short matrix, is read in one pass per column.
//
// Invariants: the caller guarantees that every addressed cell lies inside
// the buffer and that cell types are native-endian. Results never refer to
// the buffer. Stateless: any number of threads may read (even one buffer)
// at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace kestrune::python {

enum class CellType : std::uint8_t { F64, Bool, I64, I32, F32, I8, I16, U8, U16, U32, U64 };

// The cell type of a native-endian dtype given by NumPy's kind character
// ('b', 'i', 'u', 'f') and item size in bytes; nothing for any other type
// (float16, complex, strings, objects, ...).
std::optional<CellType> cell_type_of(char kind, std::size_t item_size);

// size cells, the first at data, each stride bytes after the previous one.
struct StridedVector {
    const char* data = nullptr;
    CellType type = CellType::F64;
    std::size_t size = 0;
    std::ptrdiff_t stride = 0;
};

// rows x cols cells; cell (r, c) is at data + r * row_stride + c * col_stride.
struct StridedMatrix {
    const char* data = nullptr;
    CellType type = CellType::F64;
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::ptrdiff_t row_stride = 0;
    std::ptrdiff_t col_stride = 0;
};

// Appends the cells of v to out, in order.
void append_values(const StridedVector& v, std::vector<double>& out);

// The cells of m in row-major (logical) order.
std::vector<double> read_row_major(const StridedMatrix& m);

// The columns of m: result[c][r] is cell (r, c); cols vectors of rows values.
std::vector<std::vector<double>> read_columns(const StridedMatrix& m);

// The cells of an integer vector as signed 64-bit values; v's type must be
// an integer type other than U64 (whose values need not fit).
std::vector<std::int64_t> read_integers(const StridedVector& v);

}  // namespace kestrune::python
