// The module definition: registration in its fixed order, argument and result conversion, and
// the two adapters tolist and fast_log_softmax. Everything else lives in the engine.
#include <memory>
#include <string>
#include <vector>

#include "conversions.h"  // first: the caster specialisations must precede all binding code
#include "graph.h"
#include "kernels.h"
#include "ops.h"
#include "tensor.h"

namespace py = pybind11;

namespace {

// A positional-only tensor parameter that refuses None with TypeError.
py::arg tensor_arg() {
  // pybind11 would otherwise turn None into an empty shared_ptr and pass it on as a tensor.
  return py::arg().none(false);
}

// The data and shape getters return vectors by value, so changing an element of what Python
// receives does not reach the tensor; the whole property has to be assigned. Assigning shape goes
// through assign_shape, which checks the element count but leaves strides alone. tolist returns
// the flat data without consulting shape.
void register_tensor(py::module_& m) {
  py::class_<QelTensor, std::shared_ptr<QelTensor>>(m, "QelTensor")
      .def(py::init<std::vector<double>, std::vector<int32_t>, std::string>(), py::arg("data"),
           py::arg("shape"), py::arg("device") = "cpu")
      .def_property(
          "data", [](const QelTensor& t) { return t.data; },
          [](QelTensor& t, std::vector<double> d) { t.data = std::move(d); })
      .def_property(
          "shape", [](const QelTensor& t) { return t.shape; },
          [](QelTensor& t, std::vector<int32_t> s) { t.assign_shape(std::move(s)); })
      .def_property(
          "device", [](const QelTensor& t) { return t.device; },
          [](QelTensor& t, std::string d) { t.device = std::move(d); })
      .def("size", &QelTensor::size)
      .def_static("zeros", &QelTensor::zeros, py::arg("shape"), py::arg("device") = "cpu")
      .def_static("randn", &QelTensor::randn, py::arg("shape"), py::arg("scale") = 1.0,
                  py::arg("device") = "cpu")
      .def("tolist", [](const QelTensor& t) { return t.data; });
}

void register_graph(py::module_& m) {
  const py::arg t = tensor_arg();
  // pybind11 wants an annotation for every parameter once one is given, so v fills the remaining
  // positions and adds no None check of its own.
  const py::arg v = py::arg();
  py::class_<QelGraph>(m, "QelGraph")
      .def(py::init<>())
      .def("add_matmul", &QelGraph::add_matmul, t, t, t)
      .def("add_binary", &QelGraph::add_binary, t, t, t, v)
      .def("add_relu", &QelGraph::add_relu, t, t)
      .def("add_cat", &QelGraph::add_cat, v, t, v)
      .def("add_transpose", &QelGraph::add_transpose, t, t, v, v)
      .def("add_select", &QelGraph::add_select, t, t, v, v)
      .def("add_expand", &QelGraph::add_expand, t, t)
      .def("add_log_softmax", &QelGraph::add_log_softmax, t, t, v)
      .def("add_accuracy", &QelGraph::add_accuracy, t, t)
      .def("add_mean", &QelGraph::add_mean, t, t, v)
      .def("add_layernorm", &QelGraph::add_layernorm, t, t, t, t, v)
      .def("run", &QelGraph::run)
      .def("get_accuracy", &QelGraph::get_accuracy)
      .def("reset_metrics", &QelGraph::reset_metrics)
      .def("clear", &QelGraph::clear);
}

void register_kernels(py::module_& m) {
  m.def("fast_matmul", &fast_matmul, "High-performance CPU matrix multiplication");
  m.def("fast_add", &fast_add, "High-performance CPU addition");
  m.def("fast_relu", &fast_relu, "High-performance CPU ReLU");
  m.def("fast_sum", &fast_sum, "High-performance CPU sum");
  m.def("fast_layernorm", &fast_layernorm, "High-performance CPU LayerNorm");
  m.def("fast_embedding", &fast_embedding, "High-performance CPU Embedding lookup");
  m.def("fast_log_softmax",
        [](const std::vector<double>& in, const std::vector<int32_t>& shape, int32_t axis) {
          // Must come before the tensors are built: the QelTensor constructor accepts data of any
          // length, for example 5 values with shape {2, 3}, and would not notice the mismatch.
          check_log_softmax_args(in, shape, axis);
          auto tin = std::make_shared<QelTensor>(in, shape, "cpu");
          // Sized from shape alone: {2, 3} gives 6 zeros, an empty shape gives 1.
          auto tout = QelTensor::zeros(shape, "cpu");
          LogSoftmaxOp(tin, tout, axis).execute();
          // The result goes back flat in row-major order, as a copy, since both tensors are
          // released on return.
          return tout->data;
        });
}

}  // namespace

PYBIND11_MODULE(qel_core, m) {
  m.doc() = "QEL2 C++ core backend";
  // QelTensor is registered before the graph because pybind11 writes signatures as each method is
  // defined, and an unregistered type would appear there under its raw C++ name.
  register_tensor(m);
  register_graph(m);
  register_kernels(m);
}
