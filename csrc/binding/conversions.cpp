#include "conversions.h"

#include <cstring>

namespace py = pybind11;

namespace qel::binding {

using engine::Values;

namespace {

bool is_ordinary_error_type(PyObject* type) {
  return PyErr_GivenExceptionMatches(type, PyExc_Exception) &&
         !PyErr_GivenExceptionMatches(type, PyExc_MemoryError) &&
         !PyErr_GivenExceptionMatches(type, PyExc_RecursionError);
}

// The items of an exact list or tuple, without new references; nullptr for anything else.
PyObject** exact_sequence_items(PyObject* src, Py_ssize_t& n) {
  if (PyList_CheckExact(src)) {
    n = PyList_GET_SIZE(src);
    return reinterpret_cast<PyListObject*>(src)->ob_item;
  }
  if (PyTuple_CheckExact(src)) {
    n = PyTuple_GET_SIZE(src);
    return reinterpret_cast<PyTupleObject*>(src)->ob_item;
  }
  return nullptr;
}

// Whether src's type is exactly `module`.`name`, looked up among the modules already imported
// (nothing is imported here). The type's printed name is only a cheap first filter, since a
// Python class can take any name.
bool is_exact_type(PyObject* src, const char* module, const char* name, const char* full_name) {
  if (std::strcmp(Py_TYPE(src)->tp_name, full_name) != 0) return false;
  PyObject* modules = PyImport_GetModuleDict();           // borrowed
  PyObject* mod = PyDict_GetItemString(modules, module);  // borrowed
  if (mod == nullptr) return false;
  PyObject* type = PyObject_GetAttrString(mod, name);
  if (type == nullptr) {
    clear_ordinary_error_or_rethrow();
    return false;
  }
  const bool same = type == reinterpret_cast<PyObject*>(Py_TYPE(src));
  Py_DECREF(type);
  return same;
}

// Objects whose buffer holds exactly the values that iterating them yields. Subclasses are left
// to the generic path, since they may iterate differently.
bool is_plain_buffer_type(PyObject* src) {
  return Py_IS_TYPE(src, &PyMemoryView_Type) ||
         is_exact_type(src, "numpy", "ndarray", "numpy.ndarray") ||
         is_exact_type(src, "array", "array", "array.array");
}

// A buffer export, released however the scope ends.
class BufferView {
 public:
  // Asks src for its buffer; false when it has none (ordinary errors cleared, others thrown).
  bool acquire(PyObject* src, int flags) {
    if (PyObject_GetBuffer(src, &view_, flags) != 0) {
      clear_ordinary_error_or_rethrow();
      return false;
    }
    held_ = true;
    return true;
  }
  ~BufferView() {
    if (held_) PyBuffer_Release(&view_);
  }
  BufferView() = default;
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;
  const Py_buffer& operator*() const { return view_; }
  const Py_buffer* operator->() const { return &view_; }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

template <class Vector>
bool load_double_buffer(PyObject* src, Vector& out) {
  if (!is_plain_buffer_type(src)) return false;
  BufferView view;
  if (!view.acquire(src, PyBUF_STRIDES | PyBUF_FORMAT)) return false;
  const bool usable = view->ndim == 1 && view->itemsize == sizeof(double) &&
                      view->format != nullptr && std::strcmp(view->format, "d") == 0;
  if (!usable) return false;
  const Py_ssize_t n = view->shape[0], stride = view->strides[0];
  out.resize(static_cast<size_t>(n));  // may throw std::bad_alloc with the buffer held
  const char* base = static_cast<const char*>(view->buf);
  // A contiguous buffer in one copy: the loop's speed moves by 2x with where its code and its
  // operands happen to land.
  if (stride == sizeof(double) && n > 0) {
    std::memcpy(out.data(), base, static_cast<size_t>(n) * sizeof(double));
  } else {
    for (Py_ssize_t i = 0; i < n; ++i) std::memcpy(&out[i], base + i * stride, sizeof(double));
  }
  return true;
}

}  // namespace

template <class Vector>
bool load_doubles_fast(PyObject* src, Vector& out) {
  Py_ssize_t n = 0;
  PyObject** items = exact_sequence_items(src, n);
  if (items == nullptr) return load_double_buffer(src, out);
  out.resize(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = items[i];
    if (PyFloat_CheckExact(item)) {
      out[i] = PyFloat_AS_DOUBLE(item);
    } else if (PyLong_CheckExact(item)) {
      // The same conversion as int.__float__, including its overflow for huge ints.
      const double v = PyLong_AsDouble(item);
      if (v == -1.0 && PyErr_Occurred()) {
        clear_ordinary_error_or_rethrow();
        return false;
      }
      out[i] = v;
    } else {
      return false;
    }
  }
  return true;
}

template bool load_doubles_fast(PyObject* src, std::vector<double>& out);
template bool load_doubles_fast(PyObject* src, Values& out);

bool load_int32s_fast(PyObject* src, std::vector<int32_t>& out) {
  Py_ssize_t n = 0;
  PyObject** items = exact_sequence_items(src, n);
  if (items == nullptr) return false;
  out.resize(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = items[i];
    if (!PyLong_CheckExact(item)) return false;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(item, &overflow);
    if (overflow != 0 || v < INT32_MIN || v > INT32_MAX) return false;
    out[i] = static_cast<int32_t>(v);
  }
  return true;
}

namespace {

// A new list of make(v) for every value, or pybind11::error_already_set.
template <class Vector, class Make>
PyObject* list_of(const Vector& values, Make make) {
  auto list = py::reinterpret_steal<py::object>(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) throw py::error_already_set();
  for (size_t i = 0; i < values.size(); ++i) {
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), new_result(make(values[i])));
  }
  return list.release().ptr();
}

}  // namespace

PyObject* doubles_to_list(const std::vector<double>& values) {
  return list_of(values, PyFloat_FromDouble);
}

PyObject* doubles_to_list(const Values& values) {
  return list_of(values, PyFloat_FromDouble);
}

PyObject* ints_to_list(const std::vector<int32_t>& values) {
  return list_of(values, [](int32_t v) { return PyLong_FromLong(v); });
}

void raise_too_long() {
  PyErr_SetString(PyExc_MemoryError, "the sequence is too long to hold in memory");
  throw py::error_already_set();
}

namespace {

// Keeps exc (a reference) for the current call when Python code raised it, which its traceback
// shows; an error that the C API raised for an object of the wrong kind ("must be real number,
// not str") says nothing the TypeError does not.
void set_aside(PyObject* exc) {
  PyObject* traceback = PyException_GetTraceback(exc);
  if (traceback == nullptr) {
    Py_DECREF(exc);
    return;
  }
  Py_DECREF(traceback);
  Py_XSETREF(conversion_error(), exc);
}

}  // namespace

void clear_ordinary_error_or_rethrow() {
  if (!is_ordinary_error_type(PyErr_Occurred())) throw py::error_already_set();
  set_aside(PyErr_GetRaisedException());
}

void set_aside_ordinary_error(const py::error_already_set& e) {
  set_aside(py::object(e.value()).release().ptr());
}

bool is_ordinary_error(const py::error_already_set& e) {
  return is_ordinary_error_type(e.type().ptr());
}

namespace {

// After a failed conversion of src: whether to try again through float() or int(), as
// pybind11's casters do in the converting pass. pybind11 tries again after any error; here only
// after a TypeError, so that user code whose conversion raised runs once and no failure is
// masked by a second attempt that succeeds. Other ordinary errors are cleared (the argument does
// not convert); anything else is thrown on.
bool retry_after_error(PyObject* src, bool convert) {
  const bool type_error = PyErr_ExceptionMatches(PyExc_TypeError) != 0;
  clear_ordinary_error_or_rethrow();
  return type_error && convert && PyNumber_Check(src);
}

}  // namespace

bool load_double(PyObject* src, bool convert, double& out) {
  if (src == nullptr) return false;
  if (!convert && !PyFloat_Check(src) && !PyLong_Check(src)) return false;
  const double v = PyFloat_AsDouble(src);
  if (PyErr_Occurred() == nullptr) {
    out = v;
    return true;
  }
  if (!retry_after_error(src, convert)) return false;
  auto as_float = py::reinterpret_steal<py::object>(PyNumber_Float(src));
  if (!as_float) {
    clear_ordinary_error_or_rethrow();
    return false;
  }
  return load_double(as_float.ptr(), false, out);
}

bool load_int32(PyObject* src, bool convert, int32_t& out) {
  if (src == nullptr) return false;
  // Floats (and their subclasses) are refused even when converting, as pybind11's int caster
  // refuses them. Other objects with __int__ but no __index__ convert through int() in the
  // converting pass, truncating as int() does: a NumPy float32 scalar 2.7 becomes 2.
  if (PyFloat_Check(src) || !(convert || PyLong_Check(src) || PyIndex_Check(src))) return false;
  const long v = PyLong_AsLong(src);
  if (PyErr_Occurred() == nullptr) {
    if (v < INT32_MIN || v > INT32_MAX) return false;
    out = static_cast<int32_t>(v);
    return true;
  }
  if (!retry_after_error(src, convert)) return false;
  auto as_int = py::reinterpret_steal<py::object>(PyNumber_Long(src));
  if (!as_int) {
    clear_ordinary_error_or_rethrow();
    return false;
  }
  return load_int32(as_int.ptr(), false, out);
}

bool load_utf8(PyObject* src, std::string& out) {
  Py_ssize_t size = -1;
  const char* utf8 = PyUnicode_AsUTF8AndSize(src, &size);
  if (utf8 == nullptr) {
    clear_ordinary_error_or_rethrow();  // a lone surrogate cannot be encoded
    return false;
  }
  out.assign(utf8, static_cast<size_t>(size));
  return true;
}

bool is_utf8(const std::string& text) {
  // CPython's strict decoder decides, so that exactly the bytes that read back as a str pass.
  PyObject* decoded =
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
  if (decoded == nullptr) {
    clear_ordinary_error_or_rethrow();
    return false;
  }
  Py_DECREF(decoded);
  return true;
}

size_t sequence_length(py::handle seq) {
  const Py_ssize_t n = PySequence_Size(seq.ptr());
  if (n >= 0) return static_cast<size_t>(n);
  // The length does not even fit in Py_ssize_t (range(2**63), a __len__ of 2**64).
  if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
    PyErr_Clear();
    raise_too_long();
  }
  throw py::error_already_set();
}

}  // namespace qel::binding
