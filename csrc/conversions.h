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
#include <utility>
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

// An instance of a bound class whose C++ object exists. pybind11 3.1 lets `cls.__new__(cls)`
// make an instance that never ran __init__ and converts it to T& by handing out raw storage
// (pybind/pybind11#6153); a method that takes its instance as Constructed<T> refuses such an
// object with the standard TypeError instead of running on that storage.
template <class T>
struct Constructed {
  T* ptr = nullptr;
  T& operator*() const { return *ptr; }
  T* operator->() const { return ptr; }
};

// A member function of T bound as a method that runs only on a constructed instance.
template <auto Method>
struct OnConstructed;

template <class T, class R, class... A, R (T::*Method)(A...)>
struct OnConstructed<Method> {
  static R call(Constructed<T> self, A... args) { return ((*self).*Method)(std::move(args)...); }
};

template <class T, class R, class... A, R (T::*Method)(A...) const>
struct OnConstructed<Method> {
  static R call(Constructed<T> self, A... args) { return ((*self).*Method)(std::move(args)...); }
};

}  // namespace qel_conversions

namespace pybind11::detail {

// T's C++ object behind src, or nullptr when src is not an instance of T's bound class or its
// C++ object was never constructed.
template <class T>
T* constructed_instance(handle src) {
  const type_info* info = get_type_info(typeid(T));
  if (info == nullptr || !PyObject_TypeCheck(src.ptr(), info->type)) return nullptr;
  value_and_holder v_h = reinterpret_cast<instance*>(src.ptr())->get_value_and_holder(info, false);
  if (!v_h || !v_h.holder_constructed()) return nullptr;
  return v_h.value_ptr<T>();
}

template <class T>
bool is_unconstructed_instance(handle src) {
  const type_info* info = get_type_info(typeid(T));
  return info != nullptr && PyObject_TypeCheck(src.ptr(), info->type) &&
         constructed_instance<T>(src) == nullptr;
}

template <class T>
struct type_caster<qel_conversions::Constructed<T>> {
  PYBIND11_TYPE_CASTER(qel_conversions::Constructed<T>, const_name<T>());

  bool load(handle src, bool) {
    value.ptr = constructed_instance<T>(src);
    return value.ptr != nullptr;
  }
};

// Tensor arguments: pybind11's holder conversion, except that an unconstructed instance fails
// to convert (TypeError) instead of raising RuntimeError from inside the conversion.
template <>
struct type_caster<std::shared_ptr<QelTensor>>
    : copyable_holder_caster<QelTensor, std::shared_ptr<QelTensor>> {
  bool load(handle src, bool convert) {
    return !is_unconstructed_instance<QelTensor>(src) && copyable_holder_caster::load(src, convert);
  }
};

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
