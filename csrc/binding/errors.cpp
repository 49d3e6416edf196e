#include "errors.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

namespace py = pybind11;
namespace pyd = pybind11::detail;

namespace qel::binding {
namespace {

// How much of an argument a message repeats: a repr of up to kWholeRepr characters whole, a
// longer one as its first kReprHead and last kReprTail characters around an ellipsis. A list or
// tuple is summarised item by item instead, its first items up to about kReprHead characters and
// its last up to about kReprTail, nested ones down to kSummaryDepth levels, so that its full repr
// is never made a second time.
constexpr Py_ssize_t kWholeRepr = 160;
constexpr Py_ssize_t kReprHead = 120;
constexpr Py_ssize_t kReprTail = 40;
constexpr int kSummaryDepth = 2;

// What pybind11 writes for an argument whose repr raised.
constexpr const char* kReprRaised = "<repr raised Error>";

using FastCall = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// pybind11's dispatcher, which every function it made in this build calls.
struct Pybind11Dispatcher : py::cpp_function {
  static PyCFunction get() {
    return reinterpret_cast<PyCFunction>(
        reinterpret_cast<void (*)()>(&Pybind11Dispatcher::dispatcher));
  }
};

// The names that messages give the accessors of properties, by the accessor's function record.
std::unordered_map<PyObject*, std::string>& accessor_names() {
  static std::unordered_map<PyObject*, std::string> names;
  return names;
}

std::string utf8(py::handle text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (data == nullptr) throw py::error_already_set();
  return std::string(data, static_cast<size_t>(size));
}

std::string substring(py::handle text, Py_ssize_t begin, Py_ssize_t end) {
  auto part = py::reinterpret_steal<py::object>(PyUnicode_Substring(text.ptr(), begin, end));
  if (!part) throw py::error_already_set();
  return utf8(part);
}

// "(list of length 1000001)", or the length of the repr for an object that has none.
std::string size_note(py::handle obj, Py_ssize_t repr_length) {
  const std::string type = Py_TYPE(obj.ptr())->tp_name;
  const Py_ssize_t length = PyObject_Size(obj.ptr());
  if (length >= 0) return " (" + type + " of length " + std::to_string(length) + ")";
  PyErr_Clear();
  return " (" + type + " with a repr of " + std::to_string(repr_length) + " characters)";
}

std::string bounded_repr(py::handle obj, int depth);

// A list or tuple as its first and last items around an ellipsis, each bounded in turn:
// "[0.5, 0.5, ..., 0.5, 'x'] (list of length 1000001)". The items' own repr may run Python code
// that changes a list, so its size is read again before every item.
std::string summarised_sequence(py::handle seq, int depth) {
  PyObject* s = seq.ptr();
  const bool is_list = PyList_CheckExact(s);
  const auto size = [&] { return is_list ? PyList_GET_SIZE(s) : PyTuple_GET_SIZE(s); };
  const auto item_repr = [&](Py_ssize_t i) {
    auto item = py::reinterpret_borrow<py::object>(is_list ? PyList_GET_ITEM(s, i)
                                                           : PyTuple_GET_ITEM(s, i));
    return bounded_repr(item, depth + 1);
  };
  std::vector<std::string> head, tail;
  Py_ssize_t head_chars = 0, tail_chars = 0, front = 0;
  for (; front < size() && head_chars < kReprHead; ++front) {
    head.push_back(item_repr(front));
    head_chars += static_cast<Py_ssize_t>(head.back().size()) + 2;
  }
  Py_ssize_t back = size();
  while (back > front && tail_chars < kReprTail) {
    tail.push_back(item_repr(--back));
    tail_chars += static_cast<Py_ssize_t>(tail.back().size()) + 2;
    back = std::min(back, size());
  }
  std::reverse(tail.begin(), tail.end());
  const bool cut = back > front;
  std::string text = is_list ? "[" : "(";
  for (size_t i = 0; i < head.size(); ++i) text += (i > 0 ? ", " : "") + head[i];
  if (cut) text += ", ...";
  for (const std::string& t : tail) text += ", " + t;
  if (!is_list && head.size() + tail.size() == 1 && !cut) text += ",";
  text += is_list ? "]" : ")";
  return cut ? text + size_note(seq, -1) : text;
}

std::string bounded_repr(py::handle obj, int depth) {
  try {
    if (depth < kSummaryDepth && (PyList_CheckExact(obj.ptr()) || PyTuple_CheckExact(obj.ptr())))
      return summarised_sequence(obj, depth);
    const py::str repr = py::repr(obj);
    const Py_ssize_t length = PyUnicode_GetLength(repr.ptr());
    if (length <= kWholeRepr) return utf8(repr);
    return substring(repr, 0, kReprHead) + " ... " + substring(repr, length - kReprTail, length) +
           size_note(obj, length);
  } catch (py::error_already_set&) {
    return kReprRaised;
  }
}

// What follows "Invoked with: ": every argument as pybind11 lists them (a constructor's instance
// left out), the keyword arguments after a semicolon, each repr bounded.
std::string invoked_with(const pyd::function_record& rec, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  std::string text;
  for (Py_ssize_t i = rec.is_constructor ? 1 : 0; i < nargs; ++i) {
    text += (text.empty() ? "" : ", ") + bounded_repr(args[i], 0);
  }
  const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  if (nkw > 0) {
    text += text.empty() ? "kwargs: " : "; kwargs: ";
    for (Py_ssize_t i = 0; i < nkw; ++i) {
      text += (i > 0 ? ", " : "") + utf8(PyTuple_GET_ITEM(kwnames, i)) + "=" +
              bounded_repr(args[nargs + i], 0);
    }
  }
  return text;
}

// The mismatch message of `raised` with its arguments bounded, or nothing when `raised` is not
// the mismatch of this function (any other TypeError passes unchanged).
void bound_the_mismatch(PyObject* raised, PyObject* record, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  const pyd::function_record* rec = pyd::function_record_ptr_from_PyObject(record);
  auto exc_args = py::reinterpret_steal<py::object>(PyException_GetArgs(raised));
  if (rec == nullptr || !exc_args || PyTuple_GET_SIZE(exc_args.ptr()) != 1) return;
  py::handle message = PyTuple_GET_ITEM(exc_args.ptr(), 0);
  if (!PyUnicode_Check(message.ptr())) return;
  const std::string name = rec->name;
  const py::str start(name + "(): incompatible ");
  const py::str marker("\nInvoked with: ");
  const Py_ssize_t length = PyUnicode_GetLength(message.ptr());
  if (PyUnicode_Tailmatch(message.ptr(), start.ptr(), 0, length, -1) != 1) return;
  const Py_ssize_t at = PyUnicode_Find(message.ptr(), marker.ptr(), 0, length, 1);
  if (at < 0) {
    PyErr_Clear();
    return;
  }
  const auto renamed = accessor_names().find(record);
  const std::string shown_name = renamed != accessor_names().end() ? renamed->second : name;
  const Py_ssize_t signatures_end = at + PyUnicode_GetLength(marker.ptr());
  const std::string bounded =
      shown_name + substring(message, static_cast<Py_ssize_t>(name.size()), signatures_end) +
      invoked_with(*rec, args, nargs, kwnames);
  PyException_SetArgs(raised, py::make_tuple(py::str(bounded)).ptr());
}

PyCFunction pybind11_dispatch = nullptr;

extern "C" PyObject* dispatch_with_bounded_errors(PyObject* record, PyObject* const* args,
                                                  Py_ssize_t nargsf, PyObject* kwnames) {
  PyObject* result = reinterpret_cast<FastCall>(reinterpret_cast<void (*)()>(pybind11_dispatch))(
      record, args, nargsf, kwnames);
  if (result != nullptr || !PyErr_ExceptionMatches(PyExc_TypeError)) return result;
  PyObject* raised = PyErr_GetRaisedException();
  if (Py_IS_TYPE(raised, reinterpret_cast<PyTypeObject*>(PyExc_TypeError))) {
    try {
      bound_the_mismatch(raised, record, args, PyVectorcall_NARGS(nargsf), kwnames);
    } catch (py::error_already_set&) {
      // The message could not be rebuilt (memory ran out): the original one stands.
    } catch (...) {
    }
  }
  PyErr_SetRaisedException(raised);
  return nullptr;
}

// Points `fn` at dispatch_with_bounded_errors when it is a function that pybind11 made here;
// `path` names it in messages when pybind11 gave it no name.
void bound(py::handle fn, const std::string& path) {
  if (!fn || !PyCFunction_Check(fn.ptr())) return;
  PyObject* record = PyCFunction_GET_SELF(fn.ptr());
  const pyd::function_record* rec =
      record != nullptr ? pyd::function_record_ptr_from_PyObject(record) : nullptr;
  PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(fn.ptr())->m_ml;
  if (rec == nullptr || def->ml_meth != pybind11_dispatch) return;
  def->ml_meth =
      reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&dispatch_with_bounded_errors));
  if (rec->name == nullptr || rec->name[0] == '\0') accessor_names()[record] = path;
}

void bound_members(py::handle cls) {
  const std::string class_name = py::str(cls.attr("__name__"));
  // The class's own namespace: cls.__dict__ is a read-only proxy of it.
  PyObject* members = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict;
  for (auto [key, member] : py::reinterpret_borrow<py::dict>(members)) {
    const std::string path = class_name + "." + std::string(py::str(key));
    if (PyInstanceMethod_Check(member.ptr())) {
      bound(PyInstanceMethod_GET_FUNCTION(member.ptr()), path);
    } else if (Py_IS_TYPE(member.ptr(), &PyStaticMethod_Type)) {
      bound(member.attr("__func__"), path);
    } else if (PyObject_TypeCheck(member.ptr(), &PyProperty_Type)) {
      bound(member.attr("fget"), path + ".fget");
      bound(member.attr("fset"), path + ".fset");
    } else {
      bound(member, path);
    }
  }
}

}  // namespace

void bound_argument_errors(py::module_& m) {
  pybind11_dispatch = Pybind11Dispatcher::get();
  for (auto [key, value] : py::reinterpret_borrow<py::dict>(PyModule_GetDict(m.ptr()))) {
    if (PyType_Check(value.ptr())) {
      bound_members(value);
    } else {
      bound(value, py::str(key));
    }
  }
}

}  // namespace qel::binding
