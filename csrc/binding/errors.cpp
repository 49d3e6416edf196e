#include "errors.h"

#include <algorithm>
#include <string>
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

}  // namespace

bool bound_the_mismatch(PyObject* raised, const pyd::function_record& rec, const std::string& name,
                        PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto exc_args = py::reinterpret_steal<py::object>(PyException_GetArgs(raised));
  if (!exc_args || PyTuple_GET_SIZE(exc_args.ptr()) != 1) return false;
  py::handle message = PyTuple_GET_ITEM(exc_args.ptr(), 0);
  if (!PyUnicode_Check(message.ptr())) return false;
  const std::string own_name = rec.name;
  const py::str start(own_name + "(): incompatible ");
  const py::str marker("\nInvoked with: ");
  const Py_ssize_t length = PyUnicode_GetLength(message.ptr());
  if (PyUnicode_Tailmatch(message.ptr(), start.ptr(), 0, length, -1) != 1) return false;
  const Py_ssize_t at = PyUnicode_Find(message.ptr(), marker.ptr(), 0, length, 1);
  if (at < 0) {
    PyErr_Clear();
    return false;
  }
  const Py_ssize_t signatures_end = at + PyUnicode_GetLength(marker.ptr());
  const std::string bounded =
      name + substring(message, static_cast<Py_ssize_t>(own_name.size()), signatures_end) +
      invoked_with(rec, args, nargs, kwnames);
  PyException_SetArgs(raised, py::make_tuple(py::str(bounded)).ptr());
  return true;
}

}  // namespace qel::binding
