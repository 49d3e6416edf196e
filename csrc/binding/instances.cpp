#include "instances.h"

#include <new>

namespace py = pybind11;
namespace pyd = pybind11::detail;

namespace qel_instances {
namespace {

extern "C" PyObject* new_instance_slot(PyTypeObject* type, PyObject*, PyObject*) {
  return new_instance(type);
}

extern "C" PyObject* refuse_instances(PyTypeObject* type, PyObject*, PyObject*) {
  PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", type->tp_name);
  return nullptr;
}

// Frees an instance whose layout could not be made. pybind11's deallocator would read that
// layout, so it is bypassed; nothing else has been attached to the object yet.
void discard_unfinished(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  if (PyType_IS_GC(type)) PyObject_GC_UnTrack(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// Sets the Python exception for the C++ exception being handled.
void report_allocation_failure(PyTypeObject* type) {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (...) {
    // The one refusal pybind11 makes: a class with no bound C++ type has no layout.
    PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", type->tp_name);
  }
}

// Points `type` and every descendant that still allocates with `old` at new_instance_slot. The
// descendants matter when another module built on the same pybind11 registered classes before
// this one: CPython copied the base's tp_new into them, and refuses `cls.__new__(cls)` once a
// class's tp_new and its base's differ.
void replace_allocator(PyTypeObject* type, newfunc old) {
  if (type->tp_new == old) type->tp_new = new_instance_slot;
  auto subclasses = py::reinterpret_steal<py::list>(
      PyObject_CallMethod(reinterpret_cast<PyObject*>(type), "__subclasses__", nullptr));
  if (!subclasses) throw py::error_already_set();
  for (py::handle sub : subclasses)
    replace_allocator(reinterpret_cast<PyTypeObject*>(sub.ptr()), old);
}

PyCFunctionWithKeywords pybind11_reduce_ex = nullptr;

// pybind11's __reduce_ex__ of a function record, which lets bound functions be pickled, with the
// C++ exception that it throws when memory runs out turned into a Python one.
extern "C" PyObject* reduce_ex_or_error(PyObject* self, PyObject* args, PyObject* kwargs) {
  try {
    return pybind11_reduce_ex(self, args, kwargs);
  } catch (...) {
    pyd::try_translate_exceptions();
    return nullptr;
  }
}

PyMethodDef reduce_ex_def = {
    "__reduce_ex__", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(reduce_ex_or_error)),
    METH_VARARGS | METH_KEYWORDS, nullptr};

void guard_reduce_ex(PyTypeObject* type) {
  py::handle cls(reinterpret_cast<PyObject*>(type));
  py::object method = cls.attr("__dict__")["__reduce_ex__"];
  if (!Py_IS_TYPE(method.ptr(), &PyMethodDescr_Type)) return;
  PyMethodDef* def = reinterpret_cast<PyMethodDescrObject*>(method.ptr())->d_method;
  if (def == &reduce_ex_def) return;
  pybind11_reduce_ex =
      reinterpret_cast<PyCFunctionWithKeywords>(reinterpret_cast<void*>(def->ml_meth));
  auto guarded = py::reinterpret_steal<py::object>(PyDescr_NewMethod(type, &reduce_ex_def));
  if (!guarded) throw py::error_already_set();
  py::setattr(cls, "__reduce_ex__", guarded);
}

// pybind11's function-record type (the type of a bound function's __self__) aborts when Python
// calls it or its __init__, and when memory runs out in its __reduce_ex__.
void guard_function_records() {
  PyTypeObject* type = pyd::get_function_record_PyTypeObject();
  type->tp_new = refuse_instances;
  py::handle cls(reinterpret_cast<PyObject*>(type));
  // Without an __init__ of its own it takes object's, which does nothing.
  if (cls.attr("__dict__").contains("__init__")) py::delattr(cls, "__init__");
  guard_reduce_ex(type);
}

extern "C" void release_instance(PyObject* self);

bool is_bound_class(PyTypeObject* type) {
  return type->tp_dealloc == release_instance;
}

// Leaks the C++ objects that self holds, whose types its class does not tell: no destructor may
// run on them. pybind11's deallocator then finds nothing to destroy, and the registry of
// instances loses the entries that self's class can name. Storage made for more bound bases can
// hold further objects with entries of their own; those objects stay allocated too, so their
// addresses are never reused and the stale entries are never looked up.
void forget_held_objects(PyObject* self) {
  auto* inst = reinterpret_cast<pyd::instance*>(self);
  for (auto& v_h : pyd::values_and_holders(inst)) {
    if (v_h.instance_registered()) {
      pyd::deregister_instance(inst, v_h.value_ptr(), v_h.type);
      v_h.set_instance_registered(false);
    }
    v_h.set_holder_constructed(false);
    v_h.value_ptr() = nullptr;
  }
}

extern "C" void release_instance(PyObject* self) {
  if (!is_bound_class(Py_TYPE(self))) {
    py::error_scope keep_pending_exception;
    try {
      if (!storage_matches_class(self)) forget_held_objects(self);
    } catch (...) {
      // Only when memory runs out while pybind11 first describes a class that __class__ moved
      // this object into; its deallocator below describes it again.
    }
  }
  pyd::pybind11_object_dealloc(self);
}

}  // namespace

PyObject* new_instance(PyTypeObject* type) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  try {
    reinterpret_cast<pyd::instance*>(self)->allocate_layout();
  } catch (...) {
    discard_unfinished(self);
    report_allocation_failure(type);
    return nullptr;
  }
  return self;
}

void guard_instance_allocation() {
  auto* base = reinterpret_cast<PyTypeObject*>(pyd::get_internals().instance_base);
  if (base->tp_new != new_instance_slot) replace_allocator(base, base->tp_new);
  guard_function_records();
}

bool storage_matches_class(PyObject* self) {
  // A bound class's own instances never change class, so their storage is the one made for it.
  if (is_bound_class(Py_TYPE(self))) return true;
  const auto& bound = pyd::all_type_info(Py_TYPE(self));
  const bool simple = bound.size() == 1 &&
                      bound.front()->holder_size_in_ptrs <= pyd::instance_simple_holder_in_ptrs();
  return reinterpret_cast<pyd::instance*>(self)->simple_layout == simple;
}

namespace detail {

void give_own_deallocator(PyTypeObject* type, freefunc free) {
  type->tp_free = free;
  type->tp_dealloc = release_instance;
}

}  // namespace detail
}  // namespace qel_instances
