// NumPy arrays as the strided reader (buffer/strided_reader.h) sees them: the
// bridge between an ndarray object and plain buffer descriptions, shared by
// input conversion and the conversion benchmark so that both read arrays the
// same way.
//
// Every function takes an ndarray (subclasses included) and reads NumPy's
// array struct directly: no Python call, no reference taken. The views are
// valid while the array lives. Needs the interpreter lock.
#pragma once

#include <pybind11/numpy.h>

#include <cstddef>
#include <optional>

#include "python/buffer/strided_reader.h"

namespace kestrune::python {

inline int array_ndim(pybind11::handle a) { return pybind11::detail::array_proxy(a.ptr())->nd; }

inline std::size_t array_dim(pybind11::handle a, int axis) {
    return static_cast<std::size_t>(pybind11::detail::array_proxy(a.ptr())->dimensions[axis]);
}

// a must be one-dimensional.
inline StridedVector vector_view(pybind11::handle a, CellType type) {
    const auto* proxy = pybind11::detail::array_proxy(a.ptr());
    return {proxy->data, type, static_cast<std::size_t>(proxy->dimensions[0]), proxy->strides[0]};
}

// a must be two-dimensional.
inline StridedMatrix matrix_view(pybind11::handle a, CellType type) {
    const auto* proxy = pybind11::detail::array_proxy(a.ptr());
    return {proxy->data,
            type,
            static_cast<std::size_t>(proxy->dimensions[0]),
            static_cast<std::size_t>(proxy->dimensions[1]),
            proxy->strides[0],
            proxy->strides[1]};
}

// The cell type of an array of any native-endian bool, integer, float32 or
// float64 dtype; nothing for other dtypes (byte-swapped, structured, float16,
// complex, text, objects).
inline std::optional<CellType> native_cell_type(pybind11::handle a) {
    const pybind11::dtype dtype = pybind11::reinterpret_borrow<pybind11::array>(a).dtype();
    const char order = dtype.byteorder();
    if ((order != '=' && order != '|') || dtype.has_fields()) return std::nullopt;
    return cell_type_of(dtype.kind(), static_cast<std::size_t>(dtype.itemsize()));
}

}  // namespace kestrune::python
