// Reading the native record behind an instance of one of our classes.
//
// An instance made by a base class's __new__ (object.__new__ on a subclass
// chain, bypassing ours) has storage but no record behind it. Methods take
// the instance as a handle and look the record up here, so such an instance
// is refused with TypeError instead of being read.
#pragma once

#include <pybind11/pybind11.h>

#include <typeinfo>

namespace kestrune::python {

// The record of `obj`, or nullptr when obj is not a fully built T.
template <class T>
const T* built_record(pybind11::handle obj) {
    if (!pybind11::isinstance<T>(obj)) return nullptr;
    auto* instance = reinterpret_cast<pybind11::detail::instance*>(obj.ptr());
    auto record = instance->get_value_and_holder(pybind11::detail::get_type_info(typeid(T)));
    if (!record.holder_constructed()) return nullptr;
    return record.template value_ptr<T>();
}

template <class T>
const T& checked_record(pybind11::handle obj, const char* not_built_message) {
    const T* record = built_record<T>(obj);
    if (record == nullptr) throw pybind11::type_error(not_built_message);
    return *record;
}

}  // namespace kestrune::python
