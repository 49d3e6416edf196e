#include "instances.h"

#include <algorithm>
#include <new>
#include <string>
#include <unordered_map>

namespace py = pybind11;
namespace pyd = pybind11::detail;

namespace qel::binding {
namespace {

extern "C" PyObject* new_instance_slot(PyTypeObject* type, PyObject*, PyObject*) {
  return new_instance(type);
}

extern "C" PyObject* refuse_instances(PyTypeObject* type, PyObject*, PyObject*) {
  PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", type->tp_name);
  return nullptr;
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

PyCFunctionWithKeywords pybind11_reduce_ex = nullptr;

// pybind11's __reduce_ex__ of a function record, which lets bound functions be pickled, with the
// C++ exception that it throws when memory runs out turned into a Python one.
extern "C" PyObject* reduce_ex_or_error(PyObject* self, PyObject* args, PyObject* kwargs) {
  // pybind11 pickles only functions whose scope is a module, and reports every other one as a
  // RuntimeError; Python's own unpicklable objects raise TypeError.
  const pyd::function_record* rec = pyd::function_record_ptr_from_PyObject(self);
  if (rec != nullptr && rec->scope && !PyModule_Check(rec->scope.ptr())) {
    PyErr_Format(PyExc_TypeError, "cannot pickle '%s': only functions of a module pickle",
                 rec->name != nullptr ? rec->name : "function");
    return nullptr;
  }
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

setattrofunc pybind11_meta_setattro = nullptr;

// pybind11's metaclass's attribute setter, except that `__bases__` stays as it is: pybind11 works
// out the bound types of a class once, when it first meets it, so a class given new bases would
// pass CPython's isinstance checks for bound types its instances' storage does not hold (pybind11
// aborts when a constructor of such a type is called).
extern "C" int keep_bases(PyObject* cls, PyObject* name, PyObject* value) {
  if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "__bases__") == 0) {
    PyErr_Format(PyExc_TypeError,
                 "cannot assign __bases__ of '%s': the bound types of a class are fixed when it "
                 "is made",
                 reinterpret_cast<PyTypeObject*>(cls)->tp_name);
    return -1;
  }
  return pybind11_meta_setattro(cls, name, value);
}

void guard_metaclass() {
  PyTypeObject* meta = pyd::get_internals().default_metaclass;
  if (meta->tp_setattro == keep_bases) return;
  pybind11_meta_setattro = meta->tp_setattro;
  meta->tp_setattro = keep_bases;
}

extern "C" void release_instance(PyObject* self);

bool is_bound_class(PyTypeObject* type) {
  return type->tp_dealloc == release_instance;
}

// The deallocator CPython gives classes made by a class statement; it calls their first base's.
destructor python_class_dealloc = nullptr;

// Whether instances of `type` are released by release_instance, through the deallocators of
// Python subclasses: only then is the class they were allocated as forgotten when they go.
bool released_here(PyTypeObject* type) {
  while (type != nullptr && type->tp_dealloc == python_class_dealloc) type = type->tp_base;
  return type != nullptr && is_bound_class(type);
}

// The class each live instance of a Python subclass was allocated as (a strong reference). Never
// destroyed: instances may still be released while the interpreter shuts down.
auto& allocated_classes = *new std::unordered_map<PyObject*, PyTypeObject*>();

void remember_allocated_class(PyObject* self, PyTypeObject* type) {
  auto [entry, fresh] = allocated_classes.try_emplace(self, type);
  Py_INCREF(type);
  if (!fresh) {
    // Only an instance that another deallocator released can leave an entry behind.
    PyTypeObject* stale = entry->second;
    entry->second = type;
    Py_DECREF(stale);
  }
}

// The class self was allocated as, handed over with its reference, or nullptr.
PyTypeObject* forget_allocated_class(PyObject* self) noexcept {
  auto entry = allocated_classes.find(self);
  if (entry == allocated_classes.end()) return nullptr;
  PyTypeObject* type = entry->second;
  allocated_classes.erase(entry);
  return type;
}

// Releases self as the class it was allocated as, so that pybind11's deallocator reads the
// storage with the bound types it was laid out for and destroys exactly what was constructed in
// it. CPython allows a `__class__` assignment only between classes whose instances have the same
// size, slots and tp_free, so the deallocator of the old class fits the object as well.
extern "C" void release_instance(PyObject* self) {
  PyTypeObject* current = Py_TYPE(self);
  PyTypeObject* allocated = is_bound_class(current) ? nullptr : forget_allocated_class(self);
  PyTypeObject* spare = allocated;  // the reference left over once self is gone
  if (allocated != nullptr && allocated != current) {
    Py_SET_TYPE(self, allocated);  // self now holds the reference that the table held
    spare = current;
  }
  try {
    pyd::pybind11_object_dealloc(self);
  } catch (...) {
    // pybind11 found its registry of instances inconsistent; the object stays allocated, since
    // freeing storage that cannot be read is worse than keeping it.
    py::error_scope keep_pending_exception;
    PyErr_SetString(PyExc_SystemError, "an instance of a bound class could not be released");
    PyErr_WriteUnraisable(nullptr);
  }
  Py_XDECREF(spare);
}

// Frees an instance whose layout could not be made, or could be made but not remembered.
// pybind11's deallocator would read that layout, so it is bypassed; nothing else has been
// attached to the object yet.
void discard_unfinished(PyObject* self, bool has_layout) {
  if (has_layout) reinterpret_cast<pyd::instance*>(self)->deallocate_layout();
  PyTypeObject* type = Py_TYPE(self);
  if (PyType_IS_GC(type)) PyObject_GC_UnTrack(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// Whether CPython and pybind11 see the same bound classes in `type`: CPython's instance checks
// follow its method resolution order, which a metaclass may compute as it likes, while pybind11
// lays out and reads an instance's storage for the bound types it finds through __bases__. An
// instance of a class where the two disagree would pass isinstance for a bound class whose
// object its storage does not hold, and pybind11 aborts or reads the wrong storage on its way to
// our checks. May throw pybind11::error_already_set.
bool mro_names_the_bound_types_of_bases(PyTypeObject* type) {
  const std::vector<pyd::type_info*>& laid_out = pyd::all_type_info(type);
  PyObject* mro = type->tp_mro;
  size_t named = 0;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    auto* entry = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
    if (!is_bound_class(entry)) continue;
    auto holds_entry = [entry](const pyd::type_info* info) { return info->type == entry; };
    if (std::none_of(laid_out.begin(), laid_out.end(), holds_entry)) return false;
    ++named;
  }
  return named == laid_out.size();  // an MRO names each class once
}

// Whether instances of a Python subclass `type` can be made: CPython and pybind11 agree on its
// bound classes, and its instances are released by release_instance. Otherwise sets TypeError,
// saying why. May throw pybind11::error_already_set.
bool subclass_can_have_instances(PyTypeObject* type) {
  if (!mro_names_the_bound_types_of_bases(type)) {
    PyErr_Format(PyExc_TypeError,
                 "cannot create '%s' instances: its method resolution order and its bases name "
                 "different bound classes (a metaclass's mro() must keep the classes of "
                 "__bases__)",
                 type->tp_name);
    return false;
  }
  if (!pyd::all_type_info(type).empty() && !released_here(type)) {
    // CPython releases an instance through the deallocator of its first base with a layout, here
    // a Python subclass of the common base that bypasses ours.
    PyErr_Format(PyExc_TypeError,
                 "cannot create '%s' instances: among its bases, a subclass of QelTensor or "
                 "QelGraph must come before other subclasses of their common base",
                 type->tp_name);
    return false;
  }
  return true;
}

[[noreturn]] void refuse_construction(const pyd::value_and_holder& found, const char* why) {
  throw py::type_error(std::string(found.type->type->tp_name) + ".__init__(): " + why);
}

}  // namespace

PyObject* new_instance(PyTypeObject* type) {
  try {
    if (!is_bound_class(type) && !subclass_can_have_instances(type)) return nullptr;
  } catch (...) {
    report_allocation_failure(type);
    return nullptr;
  }
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  bool has_layout = false;
  try {
    reinterpret_cast<pyd::instance*>(self)->allocate_layout();
    has_layout = true;
    if (!is_bound_class(type)) remember_allocated_class(self, type);
  } catch (...) {
    discard_unfinished(self, has_layout);
    report_allocation_failure(type);
    return nullptr;
  }
  return self;
}

void guard_instance_allocation() {
  auto* base = reinterpret_cast<PyTypeObject*>(pyd::get_internals().instance_base);
  // The internals are this module's own (see CMakeLists.txt), so no class derives from the base
  // yet, and none of another library ever will.
  base->tp_new = new_instance_slot;
  guard_function_records();
  guard_metaclass();
  py::object probe = py::module_::import("builtins").attr("type")("probe", py::tuple(), py::dict());
  python_class_dealloc = reinterpret_cast<PyTypeObject*>(probe.ptr())->tp_dealloc;
}

bool storage_matches_class(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // A bound class's own instances never change class, so their storage is the one made for it.
  if (is_bound_class(type)) return true;
  auto entry = allocated_classes.find(self);
  if (entry == allocated_classes.end()) return false;  // not allocated here: its layout is unknown
  if (entry->second == type) return true;
  // pybind11 reads the storage with the bound types of the current class, in their order.
  return pyd::all_type_info(entry->second) == pyd::all_type_info(type);
}

bool may_construct(PyObject* self, PyTypeObject* cls) {
  if (self == nullptr || !PyObject_TypeCheck(self, cls)) return true;
  const char* why = nullptr;
  if (!storage_matches_class(self)) {
    why = "the object's storage was made for a class with other bound types";
  } else if (reinterpret_cast<pyd::instance*>(self)
                 ->get_value_and_holder(pyd::get_type_info(cls), false)
                 .inst == nullptr) {
    why =
        "the object's storage holds no place for it (its class's method resolution order "
        "changed after the object was made)";
  }
  if (why == nullptr) return true;
  PyErr_Format(PyExc_TypeError, "%s.__init__(): %s", cls->tp_name, why);
  return false;
}

pyd::value_and_holder place_for_construction(const pyd::value_and_holder& found) {
  PyObject* self = reinterpret_cast<PyObject*>(found.inst);
  if (!storage_matches_class(self)) {
    refuse_construction(found, "the object's storage was made for a class with other bound types");
  }
  pyd::value_and_holder place = found.inst->get_value_and_holder(found.type, false);
  if (place.inst == nullptr || place.vh != found.vh || place.index != found.index) {
    refuse_construction(found, "the object changed class while the arguments were converted");
  }
  if (place.instance_registered() || place.holder_constructed() || place.value_ptr() != nullptr) {
    refuse_construction(found, "the object was initialised while the arguments were converted");
  }
  return place;
}

namespace detail {

void give_own_deallocator(PyTypeObject* type, freefunc free) {
  type->tp_free = free;
  type->tp_dealloc = release_instance;
}

}  // namespace detail
}  // namespace qel::binding
