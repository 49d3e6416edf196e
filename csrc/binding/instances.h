// How instances of the bound classes are allocated, checked, constructed and released, and which
// objects a method may run on (Constructed<T>). The module has pybind11 internals of its own (its
// registry, metaclass, common base and function-record type; see CMakeLists.txt), so everything
// guarded here is qel_core's alone, and no class can mix our classes with another library's.
// pybind11 3.1 leaves holes that plain Python code can reach, and this is where they are closed:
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
// - It works out the bound types of a class once, from __bases__, so a class whose __bases__ are
//   assigned later, or whose metaclass's mro() names other bound classes, passes isinstance
//   checks for types its instances do not hold, and pybind11 aborts.
// - Its constructors check whether an object is already initialised before the arguments are
//   converted, and never again, while converting them may run Python code that initialises it.
//
// So every instance of a Python subclass remembers the class it was allocated as: its storage
// is trusted only where the bound types of its class now are the same, type by type, and it is
// always released as that class; and a class whose MRO and bases disagree gets no instances.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <typeinfo>
#include <utility>

namespace qel::binding {

// Makes the allocation of instances report every failure as a Python exception: TypeError for a
// class with no bound C++ type or whose MRO and bases name different bound classes, MemoryError
// when memory runs out; and refuses the assignment of __bases__ to classes of the module's
// metaclass. Call before any class of this module is registered.
void guard_instance_allocation();

// A new, empty instance of `type` (a class derived from pybind11's common base), or nullptr with
// a Python exception set.
PyObject* new_instance(PyTypeObject* type);

// Whether self's storage is laid out for the bound types of the class it has now: false for an
// object that a `__class__` assignment moved between Python subclasses whose bound types differ
// (or come in another order). Such an object holds C++ objects of types its class does not tell.
// May throw pybind11::error_already_set (MemoryError).
bool storage_matches_class(PyObject* self);

// Whether a constructor of the bound class `cls` may run on self before pybind11's dispatcher
// looks into self's storage for cls's object, which it does, aborting when the object has no
// place there, before any argument is converted: false, with TypeError set, for an object whose
// storage was made for other bound types than its class's (a `__class__` assignment) or holds no
// place for cls (its class's MRO came to name cls after it was made). True for everything else,
// an object that is no instance of cls included (pybind11 refuses that itself). May throw
// pybind11::error_already_set.
bool may_construct(PyObject* self, PyTypeObject* cls);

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

// Gives a just registered class a deallocator of its own (the checked allocator it inherits from
// the common base): its instances can never change class, and an instance of a Python subclass
// is released as the class it was allocated as, so that exactly the C++ objects that were
// constructed in it are destroyed.
template <class T>
void guard_bound_class(pybind11::handle cls) {
  detail::give_own_deallocator(reinterpret_cast<PyTypeObject*>(cls.ptr()),
                               &detail::free_instance_of<T>);
}

// T's bound class when src is an instance of it (or of a subclass), else nullptr.
template <class T>
const pybind11::detail::type_info* bound_class_of(pybind11::handle src) {
  const pybind11::detail::type_info* info = pybind11::detail::get_type_info(typeid(T));
  return info != nullptr && PyObject_TypeCheck(src.ptr(), info->type) ? info : nullptr;
}

// The C++ object behind src, an instance of the bound class `info`, or nullptr when that object
// was never constructed or src's storage is not laid out for its class.
template <class T>
T* constructed_instance(pybind11::handle src, const pybind11::detail::type_info* info) {
  // The bound class's own instances keep their class and so their storage; only an instance of a
  // Python subclass needs looking at.
  if (Py_TYPE(src.ptr()) != info->type && !storage_matches_class(src.ptr())) return nullptr;
  pybind11::detail::value_and_holder v_h =
      reinterpret_cast<pybind11::detail::instance*>(src.ptr())->get_value_and_holder(info, false);
  // An empty value_and_holder (no storage for T) must not be tested with its operator bool,
  // which reads through its instance pointer.
  if (v_h.inst == nullptr || v_h.value_ptr() == nullptr || !v_h.holder_constructed())
    return nullptr;
  return v_h.value_ptr<T>();
}

// An instance of a bound class whose C++ object exists. pybind11 3.1 lets `cls.__new__(cls)`
// make an instance that never ran __init__ and converts it to T& by handing out raw storage
// (pybind/pybind11#6153); a method that takes its instance as Constructed<T> refuses such an
// object with the standard TypeError instead of running on that storage, and so it does an object
// whose storage is not laid out for its class (see storage_matches_class).
template <class T>
struct Constructed {
  T* ptr = nullptr;
  T& operator*() const { return *ptr; }
  T* operator->() const { return ptr; }
};

// A member function of T bound as a method that runs only on a constructed instance.
template <auto Method>
struct OnConstructed;

template <class T, class R, class... A, R (T::*Method)(A...)>
struct OnConstructed<Method> {
  static R call(Constructed<T> self, A... args) { return ((*self).*Method)(std::move(args)...); }
};

template <class T, class R, class... A, R (T::*Method)(A...) const>
struct OnConstructed<Method> {
  static R call(Constructed<T> self, A... args) { return ((*self).*Method)(std::move(args)...); }
};

}  // namespace qel::binding

namespace pybind11::detail {

template <class T>
struct type_caster<qel::binding::Constructed<T>> {
  PYBIND11_TYPE_CASTER(qel::binding::Constructed<T>, const_name<T>());

  bool load(handle src, bool) {
    const type_info* info = qel::binding::bound_class_of<T>(src);
    value.ptr = info != nullptr ? qel::binding::constructed_instance<T>(src, info) : nullptr;
    return value.ptr != nullptr;
  }
};

}  // namespace pybind11::detail
