// Every call from Python into a function of this module passes here, around pybind11's
// dispatcher, which the binding layer cannot change:
// - a constructor runs only on an object whose storage has a place for its class's object
//   (may_construct, instances.h): the dispatcher aborts otherwise, before our code runs;
// - keyword arguments are matched to parameters here and passed by position: pybind11 3.1
//   allocates a str for every parameter name while it matches them, and crashes when that
//   allocation fails;
// - the TypeError of arguments that no signature accepts repeats each argument cut to a bounded
//   size (errors.h), names a property accessor by its path ("QelTensor.data.fset"), which
//   pybind11 leaves nameless, and shows the ordinary error that the user's code raised during a
//   conversion as its __context__ (conversions.h).
#pragma once

#include <pybind11/pybind11.h>

namespace qel::binding {

// Points every function of `m` (its functions, and the methods, static methods, constructors and
// property accessors of its classes) at the guarded call. Call once, after everything is
// registered.
void guard_calls(pybind11::module_& m);

}  // namespace qel::binding
