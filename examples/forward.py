"""A forward pass through a qel_core graph: a linear layer, a broadcasting bias add and a ReLU.

Run it with `make demo`, or `python examples/forward.py` once qel_core is installed.
"""

from qel_core import QelGraph, QelTensor

# A batch of two samples with three features each; values are row-major.
x = QelTensor([1.0, -2.0, 3.0, 0.5, 0.0, -1.5], [2, 3])

# Parameters: a 3 x 4 weight matrix and a bias of four values, broadcast over the batch.
w = QelTensor([0.2, -0.1, 0.4, 0.0, 0.3, 0.5, -0.2, 0.1, -0.4, 0.2, 0.1, 0.6], [3, 4])
bias = QelTensor([0.1, -0.3, 0.0, 0.05], [4])

# Outputs are made beforehand with their final shapes; operators overwrite them in place.
h = QelTensor.zeros([2, 4])
y = QelTensor.zeros([2, 4])

graph = QelGraph()
graph.add_matmul(x, w, h)  # h = x @ w
graph.add_binary(h, bias, h, "+")  # h = h + bias, the [4] bias repeated for every row
graph.add_relu(h, y)  # y = max(h, 0), with +0.0 for everything not above zero

graph.run()


def show(name: str, t: QelTensor) -> None:
    rows, cols = t.shape
    print(f"{name} {t.shape}:")
    for r in range(rows):
        print("  " + "  ".join(f"{v:+.3f}" for v in t.data[r * cols : (r + 1) * cols]))


show("x", x)
show("x @ w + bias", h)
show("relu", y)

# Inputs can change between runs: the same graph recomputes every output.
x.data = [0.0, 1.0, 0.0, 1.0, 1.0, 1.0]
graph.run()
show("relu after new inputs", y)
