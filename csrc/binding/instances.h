// How instances of the bound classes are allocated, checked, constructed and released. pybind11
// 3.1 leaves holes that plain Python code can reach, and this is where they are closed:
//
// - Its allocator for instances throws a C++ exception through the C API (abort) when asked for
//   an instance of a class with no bound C++ type (its common base, which the old pickle
//   protocols call), and does not check the allocation it makes (segfault when memory runs
//   out). Its function-record type aborts when Python calls it. (pybind/pybind11#3745)
// - Every bound class inherits the same deallocator and layout, so CPython lets `__class__` move
//   a tensor into the graph class and back, and the engine then reads one as the other.
// - Python subclasses of the bound classes are all compatible for `__class__` assignment as far
//   as CPython can see, although an instance's storage is laid out for the bound types of the
//   class it was made as, in the order pybind11 found them for that class; pybind11 reads it with
//   the bound types of the class the object has now.
// - It works out the bound types of a class once, so a class whose __bases__ are assigned later
//   passes isinstance checks for types its instances do not hold, and pybind11 aborts.
// - Its constructors check whether an object is already initialised before the arguments are
//   converted, and never again, while converting them may run Python code that initialises it.
//
// So every instance of a Python subclass remembers the class it was allocated as: its storage
// is trusted only where the bound types of its class now are the same, type by type, and it is
// always released as that class.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <utility>

namespace qel_instances {

// Makes the allocation of instances report every failure as a Python exception: TypeError for a
// class with no bound C++ type, MemoryError when memory runs out; and refuses the assignment of
// __bases__ to classes of pybind11's metaclass. Call before any class of this module is
// registered.
void guard_instance_allocation();

// A new, empty instance of `type` (a class derived from pybind11's common base), or nullptr with
// a Python exception set.
PyObject* new_instance(PyTypeObject* type);

// Whether self's storage is laid out for the bound types of the class it has now: false for an
// object that a `__class__` assignment moved between Python subclasses whose bound types differ
// (or come in another order). Such an object holds C++ objects of types its class does not tell.
// May throw pybind11::error_already_set (MemoryError).
bool storage_matches_class(PyObject* self);

// The place in self's storage where a constructor of the bound type found.type puts its object.
// `found` is where pybind11 found it when the call began, before the arguments were converted;
// converting them may run Python code. Throws pybind11::type_error when self's storage does not
// match its class, when its class changed the place since the call began, or when self is
// already initialised.
pybind11::detail::value_and_holder place_for_construction(
    const pybind11::detail::value_and_holder& found);

// Constructs the instance that `found` belongs to (see place_for_construction) from `holder`,
// which owns the new C++ object. Bound as a new-style __init__, after the arguments are
// converted.
template <class Holder>
void construct(const pybind11::detail::value_and_holder& found, Holder holder) {
  pybind11::detail::value_and_holder place = place_for_construction(found);
  place.value_ptr() = holder.get();
  try {
    place.type->init_instance(place.inst, &holder);  // registers the object, takes the holder
  } catch (...) {
    // The holder still owns the object: the instance must not delete it again.
    if (!place.holder_constructed()) place.value_ptr() = nullptr;
    throw;
  }
}

namespace detail {
void give_own_deallocator(PyTypeObject* type, freefunc free);

// One function per bound class: CPython refuses a `__class__` assignment between two types
// whose tp_free differs.
template <class T>
void free_instance_of(void* self) {
  PyObject_Free(self);
}
}  // namespace detail

// Gives a just registered class the checked allocator and a deallocator of its own: its
// instances can never change class, and an instance of a Python subclass is released as the class
// it was allocated as, so that exactly the C++ objects that were constructed in it are destroyed.
template <class T>
void guard_bound_class(pybind11::handle cls) {
  detail::give_own_deallocator(reinterpret_cast<PyTypeObject*>(cls.ptr()),
                               &detail::free_instance_of<T>);
}

}  // namespace qel_instances
