#include "conversions.h"

#include <cstring>

namespace qel_conversions {
namespace {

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
    PyErr_Clear();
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

bool load_double_buffer(PyObject* src, std::vector<double>& out) {
  if (!is_plain_buffer_type(src)) return false;
  Py_buffer view;
  if (PyObject_GetBuffer(src, &view, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
    PyErr_Clear();
    return false;
  }
  const bool usable = view.ndim == 1 && view.itemsize == sizeof(double) && view.format != nullptr &&
                      std::strcmp(view.format, "d") == 0;
  if (usable) {
    const Py_ssize_t n = view.shape[0], stride = view.strides[0];
    out.resize(static_cast<size_t>(n));
    const char* base = static_cast<const char*>(view.buf);
    for (Py_ssize_t i = 0; i < n; ++i) std::memcpy(&out[i], base + i * stride, sizeof(double));
  }
  PyBuffer_Release(&view);
  return usable;
}

}  // namespace

bool load_doubles_fast(PyObject* src, std::vector<double>& out) {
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
        PyErr_Clear();
        return false;
      }
      out[i] = v;
    } else {
      return false;
    }
  }
  return true;
}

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

PyObject* doubles_to_list(const std::vector<double>& values) {
  const Py_ssize_t n = static_cast<Py_ssize_t>(values.size());
  PyObject* list = PyList_New(n);
  if (list == nullptr) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyFloat_FromDouble(values[i]);
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, i, item);
  }
  return list;
}

}  // namespace qel_conversions
