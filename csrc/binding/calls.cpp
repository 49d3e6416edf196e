#include "calls.h"

#include <algorithm>
#include <array>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "conversions.h"
#include "errors.h"
#include "instances.h"

namespace py = pybind11;
namespace pyd = pybind11::detail;

namespace qel::binding {
namespace {

using Dispatch = PyObject* (*)(PyObject*, PyObject* const*, size_t, PyObject*);

// pybind11's dispatcher, which every function it made in this build calls.
struct Pybind11Dispatcher : py::cpp_function {
  static Dispatch get() { return &Pybind11Dispatcher::dispatcher; }
};

Dispatch pybind11_dispatch = nullptr;

// What the guarded call knows of a function beyond its record: the name its messages give it,
// the class it constructs (constructors only), and the names of its parameters, interned once so
// that matching keywords allocates nothing (empty for a function without named parameters).
struct Guarded {
  std::string name;
  PyTypeObject* constructs = nullptr;
  std::vector<py::object> parameters;
};

// By function record. Filled once at import and only read afterwards: every call holds the
// interpreter lock.
std::unordered_map<PyObject*, Guarded>& guarded() {
  static auto& functions = *new std::unordered_map<PyObject*, Guarded>();
  return functions;
}

const Guarded* guarded_of(PyObject* record) {
  auto found = guarded().find(record);
  return found != guarded().end() ? &found->second : nullptr;
}

// The constructors' records, so that the common call tells them apart without a lookup: one per
// bound class.
std::array<PyObject*, 2> constructor_records{};

void remember_constructor(PyObject* record) {
  auto slot = std::find(constructor_records.begin(), constructor_records.end(), nullptr);
  // A bound class added without room for its constructor here would write past the array.
  if (slot == constructor_records.end())
    throw std::logic_error("qel_core: more bound constructors than constructor_records holds");
  *slot = record;
}

bool is_constructor(PyObject* record) {
  return record == constructor_records[0] || record == constructor_records[1];
}

bool has_keywords(PyObject* kwnames) {
  return kwnames != nullptr && PyTuple_GET_SIZE(kwnames) > 0;
}

// The index of the named parameter that keyword `name` stands for, or -1.
Py_ssize_t parameter_named(const Guarded& g, PyObject* name) {
  for (size_t j = 0; j < g.parameters.size(); ++j) {
    PyObject* p = g.parameters[j].ptr();
    // CPython passes keywords as strs only, so comparing them cannot fail.
    if (p != nullptr && (p == name || PyUnicode_Compare(p, name) == 0))
      return static_cast<Py_ssize_t>(j);
  }
  return -1;
}

// Every argument of a call by position, the keyword ones at their parameters' places and
// defaults in the places left; false when the keywords do not fit the parameters (an unknown or
// repeated one, a required parameter left out, or any keyword for a function without names).
bool arguments_by_position(const pyd::function_record& rec, const Guarded& g, PyObject* const* args,
                           size_t nargs, PyObject* kwnames, std::vector<PyObject*>& by_position) {
  if (g.parameters.empty() || nargs > rec.args.size()) return false;
  by_position.assign(rec.args.size(), nullptr);
  for (size_t i = 0; i < nargs; ++i) by_position[i] = args[i];
  const size_t first_keyword = rec.is_method ? 1 : 0;  // self is never a keyword
  for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
    const Py_ssize_t j = parameter_named(g, PyTuple_GET_ITEM(kwnames, k));
    if (j < static_cast<Py_ssize_t>(first_keyword) || by_position[j] != nullptr) return false;
    by_position[j] = args[nargs + k];
  }
  for (size_t j = 0; j < by_position.size(); ++j) {
    if (by_position[j] == nullptr) by_position[j] = rec.args[j].value.ptr();
    if (by_position[j] == nullptr) return false;
  }
  return true;
}

// The dispatcher's refusal of a call whose keywords fit no parameter, without its matching of
// keywords: the call's positional arguments and one more than the function takes, which no
// signature accepts. explain_failure rebuilds the message from the call's own arguments.
PyObject* refuse_keywords(PyObject* record, const pyd::function_record& rec, PyObject* const* args,
                          size_t nargs) {
  std::vector<PyObject*> too_many(args, args + nargs);
  too_many.resize(std::max<size_t>(nargs, rec.nargs) + 1, Py_None);
  return pybind11_dispatch(record, too_many.data(), too_many.size(), nullptr);
}

// A constructor's or a keyword call: the checks and matching that the dispatcher's own would
// crash on. Kept out of guarded_call, whose common path is then a few instructions.
[[gnu::noinline]] PyObject* careful_call(PyObject* record, PyObject* const* args, size_t nargsf,
                                         PyObject* kwnames) {
  try {
    const Guarded& g = *guarded_of(record);  // every function routed here is guarded
    const size_t nargs = PyVectorcall_NARGS(nargsf);
    if (g.constructs != nullptr && !may_construct(nargs > 0 ? args[0] : nullptr, g.constructs))
      return nullptr;
    if (!has_keywords(kwnames)) return pybind11_dispatch(record, args, nargsf, kwnames);
    std::vector<PyObject*> by_position;
    const pyd::function_record& rec = *pyd::function_record_ptr_from_PyObject(record);
    if (!arguments_by_position(rec, g, args, nargs, kwnames, by_position))
      return refuse_keywords(record, rec, args, nargs);
    return pybind11_dispatch(record, by_position.data(), by_position.size(), nullptr);
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  }
  return nullptr;
}

// After a failed call: an argument mismatch gets its bounded message, and the ordinary error set
// aside during its conversions (`own_error`, taken over) as its __context__.
[[gnu::noinline]] void explain_failure(PyObject* record, PyObject* const* args, size_t nargsf,
                                       PyObject* kwnames, PyObject* own_error) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) {
    Py_XDECREF(own_error);
    return;
  }
  PyObject* raised = PyErr_GetRaisedException();
  bool mismatch = false;
  if (Py_IS_TYPE(raised, reinterpret_cast<PyTypeObject*>(PyExc_TypeError))) {
    try {
      mismatch =
          bound_the_mismatch(raised, *pyd::function_record_ptr_from_PyObject(record),
                             guarded_of(record)->name, args, PyVectorcall_NARGS(nargsf), kwnames);
    } catch (...) {
      // The message could not be rebuilt (memory ran out): the original one stands.
    }
  }
  if (mismatch && own_error != nullptr) {
    PyException_SetContext(raised, own_error);
  } else {
    Py_XDECREF(own_error);
  }
  PyErr_SetRaisedException(raised);
}

extern "C" PyObject* guarded_call(PyObject* record, PyObject* const* args, size_t nargsf,
                                  PyObject* kwnames) {
  PyObject*& set_aside = conversion_error();
  PyObject* callers_error = std::exchange(set_aside, nullptr);  // when called from a conversion
  PyObject* result = is_constructor(record) || has_keywords(kwnames)
                         ? careful_call(record, args, nargsf, kwnames)
                         : pybind11_dispatch(record, args, nargsf, kwnames);
  PyObject* own_error = std::exchange(set_aside, callers_error);
  if (result != nullptr) {
    Py_XDECREF(own_error);
    return result;
  }
  explain_failure(record, args, nargsf, kwnames, own_error);
  return nullptr;
}

// The names of rec's parameters as interned strs, or none when it declares no name beyond self.
std::vector<py::object> parameter_names(const pyd::function_record& rec) {
  std::vector<py::object> names;
  bool named = false;
  for (size_t j = 0; j < rec.args.size(); ++j) {
    const char* name = rec.args[j].name;
    const bool usable = name != nullptr && name[0] != '\0' && !(rec.is_method && j == 0);
    names.push_back(usable ? py::reinterpret_steal<py::object>(PyUnicode_InternFromString(name))
                           : py::object());
    if (usable && !names.back()) throw py::error_already_set();
    named = named || usable;
  }
  return named ? names : std::vector<py::object>();
}

// Points `fn` at guarded_call when it is a function that pybind11 made here; `path` names it in
// messages when pybind11 gave it no name.
void guard(py::handle fn, const std::string& path, py::handle cls) {
  if (!fn || !PyCFunction_Check(fn.ptr())) return;
  PyObject* record = PyCFunction_GET_SELF(fn.ptr());
  const pyd::function_record* rec =
      record != nullptr ? pyd::function_record_ptr_from_PyObject(record) : nullptr;
  PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(fn.ptr())->m_ml;
  if (rec == nullptr || def->ml_meth != reinterpret_cast<PyCFunction>(
                                            reinterpret_cast<void (*)()>(pybind11_dispatch)))
    return;
  Guarded g{rec->name != nullptr && rec->name[0] != '\0' ? rec->name : path, nullptr,
            parameter_names(*rec)};
  if (rec->is_constructor) {
    g.constructs = reinterpret_cast<PyTypeObject*>(cls.ptr());
    remember_constructor(record);
  }
  guarded().emplace(record, std::move(g));
  def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&guarded_call));
}

void guard_members(py::handle cls) {
  const std::string class_name = py::str(cls.attr("__name__"));
  // The class's own namespace: cls.__dict__ is a read-only proxy of it.
  PyObject* members = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict;
  for (auto [key, member] : py::reinterpret_borrow<py::dict>(members)) {
    const std::string path = class_name + "." + std::string(py::str(key));
    if (PyInstanceMethod_Check(member.ptr())) {
      guard(PyInstanceMethod_GET_FUNCTION(member.ptr()), path, cls);
    } else if (Py_IS_TYPE(member.ptr(), &PyStaticMethod_Type)) {
      guard(member.attr("__func__"), path, cls);
    } else if (PyObject_TypeCheck(member.ptr(), &PyProperty_Type)) {
      guard(member.attr("fget"), path + ".fget", cls);
      guard(member.attr("fset"), path + ".fset", cls);
    } else {
      guard(member, path, cls);
    }
  }
}

}  // namespace

void guard_calls(py::module_& m) {
  pybind11_dispatch = Pybind11Dispatcher::get();
  for (auto [key, value] : py::reinterpret_borrow<py::dict>(PyModule_GetDict(m.ptr()))) {
    if (PyType_Check(value.ptr())) {
      guard_members(value);
    } else {
      guard(value, py::str(key), py::handle());
    }
  }
}

}  // namespace qel::binding
