// The module definition: registration in its fixed order, argument and result conversion, and
// the two adapters tolist and fast_log_softmax. Everything else lives in the engine; how
// instances are allocated and released lives in instances.h.
#include <memory>
#include <string>
#include <vector>

#include "conversions.h"  // brings pybind11 in with our casters, before any binding code
#include "engine/graph.h"
#include "engine/kernels.h"
#include "engine/tensor.h"
#include "instances.h"

namespace py = pybind11;
namespace pyd = pybind11::detail;
using qel_conversions::OnConstructed;
using ConstructedTensor = qel_conversions::Constructed<QelTensor>;

namespace {

// A positional-only tensor parameter that refuses None with TypeError.
py::arg tensor_arg() {
  return py::arg().none(false);
}

// The constructors, bound as pybind11's own are, except that the checks of the object come after
// the arguments are converted (see qel_instances::construct).
void init_tensor(pyd::value_and_holder& self, Values data, std::vector<int32_t> shape,
                 std::string device) {
  qel_instances::construct(
      self, std::make_shared<QelTensor>(std::move(data), std::move(shape), std::move(device)));
}

void init_graph(pyd::value_and_holder& self) {
  qel_instances::construct(self, std::make_unique<QelGraph>());
}

void register_tensor(py::module_& m) {
  py::class_<QelTensor, std::shared_ptr<QelTensor>> cls(m, "QelTensor");
  qel_instances::guard_bound_class<QelTensor>(cls);
  cls.def("__init__", &init_tensor, pyd::is_new_style_constructor(), py::arg("data"),
          py::arg("shape"), py::arg("device") = "cpu")
      .def_property(
          "data", [](ConstructedTensor t) { return t->data; },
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
  qel_instances::guard_bound_class<QelGraph>(cls);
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
  m.def("fast_matmul", &fast_matmul, "High-performance CPU matrix multiplication");
  m.def("fast_add", &fast_add, "High-performance CPU addition");
  m.def("fast_relu", &fast_relu, "High-performance CPU ReLU");
  m.def("fast_sum", &fast_sum, "High-performance CPU sum");
  m.def("fast_layernorm", &fast_layernorm, "High-performance CPU LayerNorm");
  m.def("fast_embedding", &fast_embedding, "High-performance CPU Embedding lookup");
  m.def("fast_log_softmax", [](const std::vector<double>& in, const std::vector<int32_t>& shape,
                               int32_t axis) { return log_softmax_of(in, shape, axis); });
}

}  // namespace

PYBIND11_MODULE(qel_core, m) {
  qel_instances::guard_instance_allocation();
  m.doc() = "QEL2 C++ core backend";
  register_tensor(m);
  register_graph(m);
  register_kernels(m);
}
