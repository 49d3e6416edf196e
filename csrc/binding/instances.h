// How instances of the bound classes are allocated, checked and released. pybind11 3.1 leaves
// three holes that plain Python code can reach, and this is where they are closed:
//
// - Its allocator for instances throws a C++ exception through the C API (abort) when asked for
//   an instance of a class with no bound C++ type (its common base, which the old pickle
//   protocols call), and does not check the allocation it makes (segfault when memory runs
//   out). Its function-record type aborts when Python calls it. (pybind/pybind11#3745)
// - Every bound class inherits the same deallocator and layout, so CPython lets `__class__` move
//   a tensor into the graph class and back, and the engine then reads one as the other.
// - Python subclasses of the bound classes are all compatible for `__class__` assignment as far
//   as CPython can see, although an instance's storage is laid out for the bound classes of the
//   class it was made as.
#pragma once

#include <pybind11/pybind11.h>

namespace qel_instances {

// Makes the allocation of instances report every failure as a Python exception: TypeError for a
// class with no bound C++ type, MemoryError when memory runs out. Call before any class of this
// module is registered, so that they inherit it.
void guard_instance_allocation();

// A new, empty instance of `type` (a class derived from pybind11's common base), or nullptr with
// a Python exception set.
PyObject* new_instance(PyTypeObject* type);

// Whether self's storage is laid out for the bound classes of the class it has now: false for an
// object whose class a `__class__` assignment changed between Python subclasses with different
// bound bases. Such an object holds C++ objects of types its class does not tell.
bool storage_matches_class(PyObject* self);

namespace detail {
void give_own_deallocator(PyTypeObject* type, freefunc free);

// One function per bound class: CPython refuses a `__class__` assignment between two types
// whose tp_free differs.
template <class T>
void free_instance_of(void* self) {
  PyObject_Free(self);
}
}  // namespace detail

// Gives a just registered class a deallocator of its own: its instances can never change class,
// and an instance whose storage does not match its class is released without running the
// destructor of a type it may not hold (its C++ objects are leaked instead).
template <class T>
void guard_bound_class(pybind11::handle cls) {
  detail::give_own_deallocator(reinterpret_cast<PyTypeObject*>(cls.ptr()),
                               &detail::free_instance_of<T>);
}

}  // namespace qel_instances
