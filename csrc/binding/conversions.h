// Argument and result conversions for the module definition. Include before any binding code: a
// caster specialisation must be seen by every use of the type it converts.
//
// What is accepted, and the values produced, are exactly those of pybind11's own casters; the fast
// paths only skip work for inputs they recognise. What differs is how failures leave:
// - User code that runs during a conversion (__float__, __index__, __len__, __iter__, a
//   generator) may raise. An ordinary error (an Exception other than MemoryError and
//   RecursionError) means the argument cannot be converted, so the call raises TypeError like
//   every rejected argument, with the user's error as its __context__. Anything else
//   (KeyboardInterrupt, SystemExit, MemoryError, RecursionError, any BaseException that is not an
//   Exception) is the caller's and leaves the call unchanged: running out of memory or stack says
//   nothing about the argument.
// - A conversion that fails is tried again (through float() or int()) only after a TypeError,
//   so user code whose conversion raised has run once when the call fails.
// - A sequence too long to hold, and any result that Python cannot allocate, raise MemoryError;
//   nothing half-built is left behind.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/tensor.h"
#include "instances.h"

namespace qel::binding {

// With a Python exception set by user code during a conversion: when it is an ordinary error,
// clears it, setting it aside for the call's TypeError (conversion_error()), and otherwise
// throws it on (pybind11::error_already_set).
void clear_ordinary_error_or_rethrow();

// Whether an exception caught during a conversion is an ordinary error (see the top of this file).
bool is_ordinary_error(const pybind11::error_already_set& e);

// Sets an ordinary error caught during a conversion aside, as clear_ordinary_error_or_rethrow
// does.
void set_aside_ordinary_error(const pybind11::error_already_set& e);

// The ordinary error that Python code last raised during the conversions of the current call (a
// reference, or nullptr), for the call's TypeError to show as its __context__ (calls.h).
// Arguments are converted only by the thread that holds the interpreter lock, so one slot serves
// the process; a call made from inside a conversion sets its caller's error aside meanwhile.
inline PyObject*& conversion_error() {
  static PyObject* error = nullptr;
  return error;
}

// pybind11's float and 32-bit int conversions, including their second attempt through float()
// and int() in the converting pass (here only after a TypeError).
bool load_double(PyObject* src, bool convert, double& out);
bool load_int32(PyObject* src, bool convert, int32_t& out);

// A str as UTF-8; bytes and bytearray go to pybind11's string caster.
bool load_utf8(PyObject* src, std::string& out);

// Whether text decodes as UTF-8. A string argument given as bytes must, or a device stored from
// it could never be read back as a str.
bool is_utf8(const std::string& text);

// An exact list or tuple of exact floats and ints, or a one-dimensional buffer of native doubles
// from a NumPy array, an array.array or a memoryview. Returns false, leaving `out` unspecified,
// for anything else (including an int too large for a double), so the caller falls back.
// Vector is std::vector<double> or a tensor's Values.
template <class Vector>
bool load_doubles_fast(PyObject* src, Vector& out);

// An exact list or tuple of exact ints within the 32-bit range; false for anything else.
bool load_int32s_fast(PyObject* src, std::vector<int32_t>& out);

// Raises MemoryError for a sequence whose items cannot all be held.
[[noreturn]] void raise_too_long();

// The number of items of a sequence; a length too large to hold raises MemoryError.
size_t sequence_length(pybind11::handle seq);

// Room for `n` items in `out`, or MemoryError.
template <class Vector>
void reserve_items(Vector& out, size_t n) {
  try {
    out.reserve(n);
  } catch (const std::length_error&) {
    raise_too_long();
  } catch (const std::bad_alloc&) {
    raise_too_long();
  }
}

template <class Vector, class LoadItem>
bool load_items(pybind11::handle seq, Vector& out, LoadItem load_item) {
  out.clear();
  reserve_items(out, sequence_length(seq));
  for (pybind11::handle item : seq) {
    typename Vector::value_type v{};
    if (!load_item(item, v)) return false;
    out.push_back(std::move(v));
  }
  return true;
}

// Every argument that pybind11's vector conversion accepts: a sequence other than str and bytes,
// and in the converting pass a generator, set, dict view, map or zip, consumed into a tuple first
// (so a generator is consumed even when an item then fails). Each item goes to `load_item`.
template <class Vector, class LoadItem>
bool load_sequence(pybind11::handle src, bool convert, Vector& out, LoadItem load_item) {
  if (!pybind11::detail::object_is_convertible_to_std_vector(src)) return false;
  try {
    if (pybind11::isinstance<pybind11::sequence>(src)) return load_items(src, out, load_item);
    if (!convert) return false;
    return load_items(pybind11::tuple(pybind11::reinterpret_borrow<pybind11::iterable>(src)), out,
                      load_item);
  } catch (pybind11::error_already_set& e) {
    if (!is_ordinary_error(e)) throw;
    set_aside_ordinary_error(e);
    return false;
  }
}

// New objects for results; each throws pybind11::error_already_set (MemoryError) when Python
// cannot allocate it, so that the call raises that error itself.
PyObject* doubles_to_list(const std::vector<double>& values);
PyObject* doubles_to_list(const qel::engine::Values& values);
PyObject* ints_to_list(const std::vector<int32_t>& values);
inline PyObject* new_result(PyObject* obj) {
  if (obj == nullptr) throw pybind11::error_already_set();
  return obj;
}

}  // namespace qel::binding

namespace pybind11::detail {

// Tensor arguments: pybind11's holder conversion, except that an instance constructed_instance
// refuses fails to convert (TypeError) instead of raising RuntimeError from inside the
// conversion or reading storage of another layout. A tensor result gets its Python object from
// qel::binding::new_instance, which reports a failed allocation where pybind11's own does not
// check it.
template <>
struct type_caster<std::shared_ptr<qel::engine::QelTensor>>
    : copyable_holder_caster<qel::engine::QelTensor, std::shared_ptr<qel::engine::QelTensor>> {
  bool load(handle src, bool convert) {
    const type_info* info = qel::binding::bound_class_of<qel::engine::QelTensor>(src);
    if (info != nullptr &&
        qel::binding::constructed_instance<qel::engine::QelTensor>(src, info) == nullptr)
      return false;
    return copyable_holder_caster::load(src, convert);
  }

  static handle cast(const std::shared_ptr<qel::engine::QelTensor>& src, return_value_policy,
                     handle) {
    if (!src) return none().release();
    const type_info* info = get_type_info(typeid(qel::engine::QelTensor));
    if (handle existing = find_registered_python_instance(src.get(), info)) return existing;
    auto obj = reinterpret_steal<object>(qel::binding::new_instance(info->type));
    if (!obj) throw error_already_set();
    auto* inst = reinterpret_cast<instance*>(obj.ptr());
    // Not owned until the holder exists: if registering fails, releasing the object must not
    // delete the tensor that `src` still owns.
    inst->owned = false;
    values_and_holders(inst).begin()->value_ptr() = src.get();
    info->init_instance(inst, &src);  // registers the object and copies the holder
    inst->owned = true;
    return obj.release();
  }
};

template <>
struct type_caster<double> {
  PYBIND11_TYPE_CASTER(double, io_name("typing.SupportsFloat | typing.SupportsIndex", "float"));

  bool load(handle src, bool convert) {
    return qel::binding::load_double(src.ptr(), convert, value);
  }
  static handle cast(double src, return_value_policy, handle) {
    return qel::binding::new_result(PyFloat_FromDouble(src));
  }
};

template <>
struct type_caster<int32_t> {
  PYBIND11_TYPE_CASTER(int32_t, io_name("typing.SupportsInt | typing.SupportsIndex", "int"));

  bool load(handle src, bool convert) {
    return qel::binding::load_int32(src.ptr(), convert, value);
  }
  static handle cast(int32_t src, return_value_policy, handle) {
    return qel::binding::new_result(PyLong_FromLong(src));
  }
};

template <>
struct type_caster<std::string> : string_caster<std::string> {
  bool load(handle src, bool convert) {
    if (src && PyUnicode_Check(src.ptr())) return qel::binding::load_utf8(src.ptr(), value);
    return string_caster::load(src, convert) && qel::binding::is_utf8(value);
  }
};

// Vectors of doubles of either storage: std::vector<double> and a tensor's Values.
template <class Alloc>
struct type_caster<std::vector<double, Alloc>> : list_caster<std::vector<double, Alloc>, double> {
  bool load(handle src, bool convert) {
    return qel::binding::load_doubles_fast(src.ptr(), this->value) ||
           qel::binding::load_sequence(src, convert, this->value,
                                       [convert](handle item, double& v) {
                                         return qel::binding::load_double(item.ptr(), convert, v);
                                       });
  }
  static handle cast(const std::vector<double, Alloc>& src, return_value_policy, handle) {
    return qel::binding::doubles_to_list(src);
  }
};

template <>
struct type_caster<std::vector<int32_t>> : list_caster<std::vector<int32_t>, int32_t> {
  bool load(handle src, bool convert) {
    return qel::binding::load_int32s_fast(src.ptr(), value) ||
           qel::binding::load_sequence(src, convert, value, [convert](handle item, int32_t& v) {
             return qel::binding::load_int32(item.ptr(), convert, v);
           });
  }
  static handle cast(const std::vector<int32_t>& src, return_value_policy, handle) {
    return qel::binding::ints_to_list(src);
  }
};

// A sequence of tensors as the standard list conversion takes it, except that None elements are
// refused: the conversion fails, so the call raises TypeError before anything runs.
template <>
struct type_caster<std::vector<std::shared_ptr<qel::engine::QelTensor>>>
    : list_caster<std::vector<std::shared_ptr<qel::engine::QelTensor>>,
                  std::shared_ptr<qel::engine::QelTensor>> {
  bool load(handle src, bool convert) {
    return qel::binding::load_sequence(
        src, convert, value, [convert](handle item, std::shared_ptr<qel::engine::QelTensor>& t) {
          make_caster<std::shared_ptr<qel::engine::QelTensor>> tensor;
          if (!tensor.load(item, convert)) return false;
          t = cast_op<std::shared_ptr<qel::engine::QelTensor>&&>(std::move(tensor));
          return t != nullptr;
        });
  }
};

}  // namespace pybind11::detail
