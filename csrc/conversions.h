// Argument conversions for the module definition. Include before any binding code: a caster
// specialisation must be seen by every use of the type it converts.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <vector>

#include "tensor.h"

namespace pybind11::detail {

// A sequence of tensors as the standard list conversion takes it, except that None elements are
// refused: the conversion fails, so the call raises TypeError before anything runs.
template <>
struct type_caster<std::vector<std::shared_ptr<QelTensor>>>
    : list_caster<std::vector<std::shared_ptr<QelTensor>>, std::shared_ptr<QelTensor>> {
  bool load(handle src, bool convert) {
    if (!list_caster::load(src, convert)) return false;
    for (const auto& t : value) {
      if (!t) return false;
    }
    return true;
  }
};

}  // namespace pybind11::detail
