// A small module of another library built on the same pybind11, with pybind11's default
// internals: what the tests compare with and without qel_core in the same process.
#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <utility>

namespace py = pybind11;

namespace {

struct Counter {
  explicit Counter(int v) : value(v) {}
  int value;
};

struct Label {
  explicit Label(std::string t) : text(std::move(t)) {}
  std::string text;
};

}  // namespace

PYBIND11_MODULE(neighbour, m) {
  py::class_<Counter>(m, "Counter")
      .def(py::init<int>())
      .def_readwrite("value", &Counter::value)
      .def(py::pickle([](const Counter& c) { return py::make_tuple(c.value); },
                      [](const py::tuple& state) { return Counter(state[0].cast<int>()); }));
  py::class_<Label, std::shared_ptr<Label>>(m, "Label")
      .def(py::init<std::string>())
      .def_readonly("text", &Label::text);
  m.def("twice", [](int x) { return 2 * x; });
}
