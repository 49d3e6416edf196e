// Argument and result conversions for the module definition. Include before any binding code: a
// caster specialisation must be seen by every use of the type it converts.
//
// The fast paths accept and reject exactly what pybind11's own casters accept and reject, and
// produce the same values; anything they do not recognise goes to those casters unchanged.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "tensor.h"

namespace qel_conversions {

// An exact list or tuple of exact floats and ints, or a one-dimensional buffer of native doubles
// from a NumPy array, an array.array or a memoryview. Returns false, leaving `out` unspecified,
// for anything else (including an int too large for a double), so the caller falls back.
bool load_doubles_fast(PyObject* src, std::vector<double>& out);

// An exact list or tuple of exact ints within the 32-bit range; false for anything else.
bool load_int32s_fast(PyObject* src, std::vector<int32_t>& out);

// A new list of floats, or nullptr with a Python error set.
PyObject* doubles_to_list(const std::vector<double>& values);

}  // namespace qel_conversions

namespace pybind11::detail {

template <>
struct type_caster<std::vector<double>> : list_caster<std::vector<double>, double> {
  bool load(handle src, bool convert) {
    return qel_conversions::load_doubles_fast(src.ptr(), value) || list_caster::load(src, convert);
  }
  static handle cast(const std::vector<double>& src, return_value_policy, handle) {
    return qel_conversions::doubles_to_list(src);
  }
};

template <>
struct type_caster<std::vector<int32_t>> : list_caster<std::vector<int32_t>, int32_t> {
  bool load(handle src, bool convert) {
    return qel_conversions::load_int32s_fast(src.ptr(), value) || list_caster::load(src, convert);
  }
};

// A sequence of tensors as the standard list conversion takes it, except that None elements are
// refused: the conversion fails, so the call raises TypeError before anything runs.
template <>
struct type_caster<std::vector<std::shared_ptr<QelTensor>>>
    : list_caster<std::vector<std::shared_ptr<QelTensor>>, std::shared_ptr<QelTensor>> {
  bool load(handle src, bool convert) {
    if (!list_caster::load(src, convert)) return false;
    for (const auto& t : value) {
      if (!t) return false;
    }
    return true;
  }
};

}  // namespace pybind11::detail
