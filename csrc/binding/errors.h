// Argument errors of a bounded size. When no signature of a function accepts its arguments,
// pybind11 raises TypeError with the accepted signatures and then, after "Invoked with:", the
// repr of every argument in full: five megabytes for a list of a million floats, enough to hang
// a log or a notebook that prints it. Here the message keeps that form, but each argument's
// repr is cut to a few hundred characters, with its type and length, as NumPy summarises a
// large array.
#pragma once

#include <pybind11/pybind11.h>

namespace qel::binding {

// Makes every function of `m` (its functions, and the methods, static methods, constructors and
// property accessors of its classes) bound the arguments it repeats in an argument-mismatch
// TypeError. A property accessor, which pybind11 leaves nameless, is named in that message by
// its path ("QelTensor.data.fset"). Call once, after everything is registered.
void bound_argument_errors(pybind11::module_& m);

}  // namespace qel::binding
