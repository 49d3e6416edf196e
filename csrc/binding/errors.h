// Argument errors of a bounded size. When no signature of a function accepts its arguments,
// pybind11 raises TypeError with the accepted signatures and then, after "Invoked with:", the
// repr of every argument in full: five megabytes for a list of a million floats, enough to hang
// a log or a notebook that prints it. Here the message keeps that form, but each argument's
// repr is cut to a few hundred characters, with its type and length, as NumPy summarises a
// large array.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace qel::binding {

// Rebuilds `raised` with each argument's repr bounded when it is the argument-mismatch TypeError
// of the function `rec` (pybind11's dispatcher raised it for `args`, `nargs` of them positional,
// then the keyword arguments of `kwnames`), naming the function `name`; returns whether it was
// (any other exception is left as it is). May throw pybind11::error_already_set.
bool bound_the_mismatch(PyObject* raised, const pybind11::detail::function_record& rec,
                        const std::string& name, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames);

}  // namespace qel::binding
