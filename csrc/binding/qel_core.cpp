// The module definition: registration in its fixed order, with the two adapters tolist and
// fast_log_softmax. What arguments convert to, and how results come back, lives in
// conversions.h; which objects may reach the engine as a tensor or a graph, and how instances
// are allocated, constructed and released, in instances.h; what every call passes through on its
// way to pybind11's dispatcher, in calls.h; everything else in the engine.
#include <memory>
#include <string>
#include <vector>

#include "calls.h"
#include "conversions.h"  // brings pybind11 in with our casters, before any binding code
#include "engine/graph.h"
#include "engine/kernels.h"
#include "engine/tensor.h"
#include "instances.h"

namespace py = pybind11;
namespace pyd = pybind11::detail;

namespace qel::binding {
namespace {

using engine::QelGraph;
using engine::QelTensor;
using engine::Values;
using ConstructedTensor = Constructed<QelTensor>;

// A positional-only tensor parameter that refuses None with TypeError.
py::arg tensor_arg() {
  // pybind11 would otherwise turn None into a null pointer or an empty holder, and the engine
  // would receive that instead of a tensor.
  return py::arg().none(false);
}

// The constructors, bound as pybind11's own are, except that the checks of the object come after
// the arguments are converted (see construct).
void init_tensor(pyd::value_and_holder& self, Values data, std::vector<int32_t> shape,
                 std::string device) {
  construct(self,
            std::make_shared<QelTensor>(std::move(data), std::move(shape), std::move(device)));
}

void init_graph(pyd::value_and_holder& self) {
  construct(self, std::make_unique<QelGraph>());
}

void register_tensor(py::module_& m) {
  py::class_<QelTensor, std::shared_ptr<QelTensor>> cls(m, "QelTensor");
  guard_bound_class<QelTensor>(cls);
  cls.def("__init__", &init_tensor, pyd::is_new_style_constructor(), py::arg("data"),
          py::arg("shape"), py::arg("device") = "cpu")
      // The values are read in place, not copied: the list is built without running Python code
      // (CPython 3.12 runs its cycle collector only between bytecodes), so nothing can replace
      // them meanwhile, and a 1M-value tensor no longer pays a fresh 8 MB block per read.
      .def_property(
          "data", [](ConstructedTensor t) -> const Values& { return t->data; },
          [](ConstructedTensor t, Values d) { t->data = std::move(d); })
      .def_property(
          "shape", [](ConstructedTensor t) { return t->shape; },
          [](ConstructedTensor t, std::vector<int32_t> s) { t->assign_shape(std::move(s)); })
      .def_property(
          "device", [](ConstructedTensor t) { return t->device; },
          [](ConstructedTensor t, std::string d) { t->device = std::move(d); })
      .def("size", &OnConstructed<&QelTensor::size>::call)
      .def_static("zeros", &QelTensor::zeros, py::arg("shape"), py::arg("device") = "cpu")
      .def_static("randn", &QelTensor::randn, py::arg("shape"), py::arg("scale") = 1.0,
                  py::arg("device") = "cpu")
      .def("tolist", [](ConstructedTensor t) { return t->data; });
}

void register_graph(py::module_& m) {
  const py::arg t = tensor_arg();
  const py::arg v = py::arg();
  py::class_<QelGraph> cls(m, "QelGraph");
  guard_bound_class<QelGraph>(cls);
  cls.def("__init__", &init_graph, pyd::is_new_style_constructor())
      .def("add_matmul", &OnConstructed<&QelGraph::add_matmul>::call, t, t, t)
      .def("add_binary", &OnConstructed<&QelGraph::add_binary>::call, t, t, t, v)
      .def("add_relu", &OnConstructed<&QelGraph::add_relu>::call, t, t)
      .def("add_cat", &OnConstructed<&QelGraph::add_cat>::call, v, t, v)
      .def("add_transpose", &OnConstructed<&QelGraph::add_transpose>::call, t, t, v, v)
      .def("add_select", &OnConstructed<&QelGraph::add_select>::call, t, t, v, v)
      .def("add_expand", &OnConstructed<&QelGraph::add_expand>::call, t, t)
      .def("add_log_softmax", &OnConstructed<&QelGraph::add_log_softmax>::call, t, t, v)
      .def("add_accuracy", &OnConstructed<&QelGraph::add_accuracy>::call, t, t)
      .def("add_mean", &OnConstructed<&QelGraph::add_mean>::call, t, t, v)
      .def("add_layernorm", &OnConstructed<&QelGraph::add_layernorm>::call, t, t, t, t, v)
      .def("run", &OnConstructed<&QelGraph::run>::call)
      .def("get_accuracy", &OnConstructed<&QelGraph::get_accuracy>::call)
      .def("reset_metrics", &OnConstructed<&QelGraph::reset_metrics>::call)
      .def("clear", &OnConstructed<&QelGraph::clear>::call);
}

void register_kernels(py::module_& m) {
  m.def("fast_matmul", &engine::fast_matmul, "High-performance CPU matrix multiplication");
  m.def("fast_add", &engine::fast_add, "High-performance CPU addition");
  m.def("fast_relu", &engine::fast_relu, "High-performance CPU ReLU");
  m.def("fast_sum", &engine::fast_sum, "High-performance CPU sum");
  m.def("fast_layernorm", &engine::fast_layernorm, "High-performance CPU LayerNorm");
  m.def("fast_embedding", &engine::fast_embedding, "High-performance CPU Embedding lookup");
  m.def("fast_log_softmax", [](const std::vector<double>& in, const std::vector<int32_t>& shape,
                               int32_t axis) { return engine::log_softmax_of(in, shape, axis); });
}

}  // namespace
}  // namespace qel::binding

PYBIND11_MODULE(qel_core, m) {
  using namespace qel::binding;
  guard_instance_allocation();
  m.doc() = "QEL2 C++ core backend";
  register_tensor(m);
  register_graph(m);
  register_kernels(m);
  guard_calls(m);
}
