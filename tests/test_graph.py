"""QelGraph: run order, accuracy counters, reset and clear, builder arguments, and how a
failing operator stops a run."""

import gc

import pytest

from harness import BUILDER_CALLS, NOT_A_TENSOR, exactly, tensor
from qel_core import QelGraph, QelTensor
from reference import assert_same, bits, ref_matmul, ref_relu


def scores(correct, total):
    """Logits and targets for `total` two-class rows of which `correct` are right."""
    logits = tensor([0.0, 1.0] * total, [total, 2])  # every row predicts class 1
    targets = tensor([1.0] * correct + [0.0] * (total - correct), [total])
    return logits, targets


# ---------------------------------------------------------------------------
# Empty graph and run order
# ---------------------------------------------------------------------------


def test_empty_graph():
    g = QelGraph()
    assert g.run() is None
    g.run()
    acc = g.get_accuracy()
    assert type(acc) is float
    assert bits(acc) == 0
    assert g.reset_metrics() is None
    assert g.clear() is None
    g.run()
    assert bits(g.get_accuracy()) == 0


def test_builders_return_none_and_touch_nothing():
    x = tensor([-1.0, 2.0], [2])
    y = tensor([5.0, 5.0], [2])
    logits, targets = scores(1, 1)
    g = QelGraph()
    assert g.add_relu(x, y) is None
    assert g.add_binary(x, x, y, "+") is None
    assert g.add_accuracy(logits, targets) is None
    assert y.data == [5.0, 5.0]
    assert x.data == [-1.0, 2.0]
    assert bits(g.get_accuracy()) == 0  # nothing is counted before a run


def test_forward_chain():
    # A linear layer: matmul, bias add, ReLU, with the intermediates pre-made.
    x = tensor([1.0, -2.0, 0.5, 3.0, 0.25, -1.0], [2, 3])
    w = tensor([0.5, -1.0, 2.0, 0.125, -0.75, 1.5], [3, 2])
    bias = tensor([0.1, -0.2], [2])
    h = QelTensor.zeros([2, 2])
    hb = QelTensor.zeros([2, 2])
    y = QelTensor.zeros([2, 2])
    g = QelGraph()
    g.add_matmul(x, w, h)
    g.add_binary(h, bias, hb, "+")
    g.add_relu(hb, y)
    g.run()
    ref_h = ref_matmul([2, 3], x.data, [3, 2], w.data)
    ref_hb = [ref_h[i] + bias.data[i % 2] for i in range(4)]
    assert_same(h.data, ref_h)
    assert_same(hb.data, ref_hb)
    assert_same(y.data, ref_relu(ref_hb))


def test_insertion_order_runs_against_data_flow():
    x = tensor([1.0, -2.0], [2])
    t = tensor([5.0, -6.0], [2])
    u = QelTensor.zeros([2])
    g = QelGraph()
    g.add_relu(t, u)  # reads t before the next operator rewrites it
    g.add_binary(x, x, t, "*")
    g.run()
    assert_same(u.data, [5.0, 0.0])
    assert_same(t.data, [1.0, 4.0])
    g.run()
    assert_same(u.data, [1.0, 4.0])
    x.data = [3.0, 0.5]
    g.run()
    assert_same(u.data, [1.0, 4.0])  # still one run behind
    assert_same(t.data, [9.0, 0.25])
    g.run()
    assert_same(u.data, [9.0, 0.25])


def test_operators_appended_later_run_after_the_others():
    x = tensor([2.0], [1])
    y = tensor([0.0], [1])
    g = QelGraph()
    g.add_binary(x, x, y, "+")  # y = 2x
    g.run()
    assert y.data == [4.0]
    g.add_binary(y, y, x, "*")  # then x = y * y
    g.run()
    assert y.data == [4.0]
    assert x.data == [16.0]
    g.run()
    assert y.data == [32.0]
    assert x.data == [1024.0]


def test_outputs_are_recomputed_not_accumulated():
    x = tensor([1.5, -3.0], [2])
    y = tensor([100.0, 100.0], [2])
    g = QelGraph()
    g.add_binary(x, x, y, "+")
    for _ in range(3):
        g.run()
        assert_same(y.data, [3.0, -6.0])


# ---------------------------------------------------------------------------
# Reset and clear (the counters themselves: test_accuracy.py)
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(("action", "keeps_operators"), [("reset_metrics", True), ("clear", False)])
def test_reset_and_clear_zero_the_counters_and_touch_no_tensor(action, keeps_operators):
    x = tensor([-1.0, 2.0], [2])
    y = QelTensor.zeros([2])
    logits, targets = scores(1, 2)
    g = QelGraph()
    g.add_relu(x, y)
    g.add_accuracy(logits, targets)
    g.run()
    assert g.get_accuracy() == 0.5
    getattr(g, action)()
    assert bits(g.get_accuracy()) == 0
    assert_same(y.data, [0.0, 2.0])
    assert x.shape == [2]
    assert logits.shape == [2, 2]
    assert_same(targets.data, [1.0, 0.0])
    # reset_metrics keeps the operators, and only runs after it count; clear drops them all.
    x.data = [3.0, -4.0]
    targets.data = [1.0, 1.0]
    g.run()
    assert_same(y.data, [3.0, 0.0] if keeps_operators else [0.0, 2.0])
    assert bits(g.get_accuracy()) == bits(1.0 if keeps_operators else 0.0)
    # The graph takes operators again, and doing it twice is the same as once.
    g.add_relu(x, y)
    g.add_accuracy(logits, targets)
    targets.data = [1.0, 0.0]
    g.run()
    assert_same(y.data, [3.0, 0.0])
    assert bits(g.get_accuracy()) == bits(4.0 / 6.0 if keeps_operators else 1.0 / 2.0)
    getattr(g, action)()
    getattr(g, action)()
    g.run()
    assert bits(g.get_accuracy()) == bits(2.0 / 4.0 if keeps_operators else 0.0)


# ---------------------------------------------------------------------------
# None where a tensor is expected
# ---------------------------------------------------------------------------


def snapshot(args):
    tensors = []
    for a in args:
        if isinstance(a, QelTensor):
            tensors.append(a)
        elif isinstance(a, list):
            tensors.extend(t for t in a if isinstance(t, QelTensor))
    return tensors, [t.data for t in tensors]


@pytest.mark.parametrize("name", list(BUILDER_CALLS))
def test_builder_arguments_are_valid(name):
    # The valid form of every call used below runs and writes its output (or counts).
    make, _ = BUILDER_CALLS[name]
    args = make()
    tensors, before = snapshot(args)
    g = QelGraph()
    getattr(g, name)(*args)
    g.run()
    changed = [t.data for t in tensors] != before
    assert changed or g.get_accuracy() == 1.0


@pytest.mark.parametrize("case", list(NOT_A_TENSOR))
def test_a_non_tensor_is_rejected_at_the_builder(case):
    name, args = NOT_A_TENSOR[case]()
    tensors, before = snapshot(args)
    g = QelGraph()
    with pytest.raises(TypeError):
        getattr(g, name)(*args)
    g.run()  # nothing was appended
    assert [t.data for t in tensors] == before
    assert bits(g.get_accuracy()) == 0
    # The graph is still usable, and runs only what is appended now.
    x, y = tensor([-1.0, 3.0], [2]), tensor([7.0, 7.0], [2])
    g.add_relu(x, y)
    g.run()
    assert_same(y.data, [0.0, 3.0])
    assert [t.data for t in tensors] == before


def test_empty_cat_input_list_is_accepted():
    out = tensor([9.0, 9.0], [2])
    g = QelGraph()
    g.add_cat([], out, 0)
    g.run()
    assert out.data == [9.0, 9.0]


# ---------------------------------------------------------------------------
# Builders validate nothing; errors come from run()
# ---------------------------------------------------------------------------


def bad_cases():
    """(builder, arguments, error, message after the builder's name) for operators that fail
    at run."""
    out = lambda n, shape: tensor([9.0] * n, shape)  # noqa: E731
    return {
        "matmul_short_a": (
            "add_matmul",
            [tensor([1, 2, 3, 4, 5], [2, 3]), tensor([1] * 6, [3, 2]), out(4, [2, 2])],
            ValueError,
            "a.data holds 5 values but a.shape [2, 3] @ b.shape [3, 2] (batch 1, M 2 x K 3) "
            "needs 6",
        ),
        "binary_short_out": (
            "add_binary",
            [tensor([1] * 6, [2, 3]), tensor([1] * 6, [2, 3]), tensor([9] * 5, [2, 3]), "+"],
            ValueError,
            "out.data holds 5 values but out.shape [2, 3] needs 6",
        ),
        "binary_mismatched_extent": (
            "add_binary",
            [tensor([1] * 6, [2, 3]), tensor([1, 2], [2]), out(6, [2, 3]), "+"],
            ValueError,
            "b.shape [2] cannot be broadcast to out.shape [2, 3]: extent 2 at dimension 0 is "
            "neither 1 nor 3",
        ),
        "cat_axis": (
            "add_cat",
            [[tensor([1, 2], [1, 2])], out(2, [1, 2]), 2],
            IndexError,
            "axis 2 is out of range for out.shape [1, 2] (expected -2 to 1)",
        ),
        "transpose_dim": (
            "add_transpose",
            [tensor([1] * 6, [2, 3]), out(6, [3, 2]), 0, 5],
            IndexError,
            "dim1 5 is out of range for in.shape [2, 3] (expected -2 to 1)",
        ),
        "select_index": (
            "add_select",
            [tensor([1] * 6, [2, 3]), out(2, [2]), 1, 3],
            IndexError,
            "index 3 is out of range for axis 1 of in.shape [2, 3] (expected 0 to 2)",
        ),
        "expand_short_in": (
            "add_expand",
            [tensor([1, 2], [3]), out(6, [2, 3])],
            ValueError,
            "in.strides [1] reach positions 0 to 2 but in.data holds 2 values",
        ),
        "log_softmax_axis": (
            "add_log_softmax",
            [tensor([1] * 6, [2, 3]), out(6, [2, 3]), 2],
            IndexError,
            "axis 2 is out of range for in.shape [2, 3] (expected -2 to 1)",
        ),
        "accuracy_short_targets": (
            "add_accuracy",
            [tensor([0, 1, 1, 0, 0, 1], [3, 2]), tensor([1, 0], [2])],
            ValueError,
            "targets.data holds 2 values but logits.shape [3, 2] with 3 rows needs 3",
        ),
        "mean_axis": (
            "add_mean",
            [tensor([1] * 6, [2, 3]), out(3, [3]), -3],
            IndexError,
            "axis -3 is out of range for in.shape [2, 3] (expected -2 to 1)",
        ),
        "layernorm_short_gamma": (
            "add_layernorm",
            [
                tensor([1] * 6, [2, 3]),
                tensor([1, 1], [2]),
                tensor([0] * 3, [3]),
                out(6, [2, 3]),
                1e-5,
            ],
            ValueError,
            "gamma.data holds 2 values but x.shape [2, 3] with 3 features needs 3",
        ),
    }


BAD = bad_cases()


@pytest.mark.parametrize("case", list(BAD))
def test_bad_operator_is_appended_and_fails_at_run(case):
    name, args, error, message = BAD[case]
    tensors, before = snapshot(args)
    g = QelGraph()
    getattr(g, name)(*args)  # accepted: nothing is checked while building
    assert [t.data for t in tensors] == before
    full = exactly(f"run(): operator 1 of 1, {name}: {message}")
    with pytest.raises(error, match=full):
        g.run()
    assert [t.data for t in tensors] == before
    assert bits(g.get_accuracy()) == 0
    # The operator stays in the graph: it fails again the same way.
    with pytest.raises(error, match=full):
        g.run()


def test_failing_operator_stops_the_run():
    x = tensor([-1.0, 2.0], [2])
    y = QelTensor.zeros([2])
    z = tensor([9.0, 9.0], [2])
    l1, t1 = scores(1, 2)
    l2, t2 = scores(2, 2)
    a = tensor([1, 2, 3, 4, 5], [2, 3])  # one value short
    b = tensor([1, 0, 0, 1, 1, 1], [3, 2])
    m = tensor([7.0] * 4, [2, 2])
    g = QelGraph()
    g.add_relu(x, y)
    g.add_accuracy(l1, t1)
    g.add_matmul(a, b, m)
    g.add_relu(x, z)
    g.add_accuracy(l2, t2)

    # The message names the operator's position and its builder.
    with pytest.raises(ValueError, match=r"^run\(\): operator 3 of 5, add_matmul: a\.data"):
        g.run()
    assert_same(y.data, [0.0, 2.0])  # before the failure: ran
    assert g.get_accuracy() == 0.5  # only the first accuracy operator counted
    assert m.data == [7.0] * 4  # the failing operator wrote nothing
    assert z.data == [9.0, 9.0]  # after the failure: did not run

    x.data = [3.0, -4.0]
    with pytest.raises(ValueError, match="operator 3 of 5, add_matmul"):
        g.run()
    assert_same(y.data, [3.0, 0.0])
    assert z.data == [9.0, 9.0]
    assert g.get_accuracy() == 0.5  # 2 of 4

    # Once the input is fixed every operator runs, in the original order.
    a.data = [1, 2, 3, 4, 5, 6]
    g.run()
    assert_same(m.data, [1.0 + 3.0, 2.0 + 3.0, 4.0 + 6.0, 5.0 + 6.0])
    assert_same(z.data, [3.0, 0.0])
    assert bits(g.get_accuracy()) == bits(5.0 / 8.0)  # 1 + 1 + 1 + 2 of 8


# ---------------------------------------------------------------------------
# Ownership
# ---------------------------------------------------------------------------


def build_pipeline():
    """A graph whose tensors, apart from the result, are referenced by its operators only."""
    x = tensor([1.0, -2.0, 3.0, -4.0], [2, 2])
    w = tensor([0.5, 1.0, -1.0, 2.0], [2, 2])
    h = QelTensor.zeros([2, 2])
    r = QelTensor.zeros([2, 2])
    out = QelTensor.zeros([2])
    logits, targets = scores(1, 2)
    g = QelGraph()
    g.add_matmul(x, w, h)
    g.add_relu(h, r)
    g.add_mean(r, out, 1)
    g.add_accuracy(logits, targets)
    return g, out


def test_operators_keep_their_tensors_alive():
    g, out = build_pipeline()
    gc.collect()
    # Churn the allocator so that freed tensors would be overwritten.
    junk = [QelTensor([123.0] * 4, [2, 2]) for _ in range(100)]
    del junk
    g.run()
    h = [1.0 * 0.5 + -2.0 * -1.0, 1.0 * 1.0 + -2.0 * 2.0, 3.0 * 0.5 + -4.0 * -1.0]
    h.append(3.0 * 1.0 + -4.0 * 2.0)
    r = [v if v > 0.0 else 0.0 for v in h]
    assert_same(out.data, [0.0 + r[0] / 2 + r[1] / 2, 0.0 + r[2] / 2 + r[3] / 2])
    assert g.get_accuracy() == 0.5
    g.run()
    assert g.get_accuracy() == 0.5


def test_tensor_outlives_a_cleared_or_deleted_graph():
    x = tensor([-3.0, 4.0], [2])
    y = QelTensor.zeros([2])
    g = QelGraph()
    g.add_relu(x, y)
    g.run()
    del g
    gc.collect()
    assert_same(y.data, [0.0, 4.0])
    assert x.data == [-3.0, 4.0]
    g = QelGraph()
    g.add_relu(x, y)
    g.clear()
    del x
    gc.collect()
    assert_same(y.data, [0.0, 4.0])


def test_one_tensor_in_many_roles():
    # The same tensor as both inputs and as the output of one operator, and named by several.
    t = tensor([1.5, -2.0], [2])
    g = QelGraph()
    g.add_binary(t, t, t, "*")
    g.add_relu(t, t)
    g.add_binary(t, t, t, "+")
    g.run()
    assert_same(t.data, [4.5, 8.0])


@pytest.mark.parametrize(
    ("position", "error", "build", "message"),
    [
        (
            3,
            ValueError,
            lambda g: g.add_binary(
                tensor([0] * 640, [64, 10]),
                tensor([0] * 32, [32]),
                tensor([0] * 640, [64, 10]),
                "+",
            ),
            "add_binary: b.shape [32] cannot be broadcast to out.shape [64, 10]: extent 32 at "
            "dimension 0 is neither 1 nor 10",
        ),
        (
            1,
            IndexError,
            lambda g: g.add_mean(tensor([0] * 6, [2, 3]), tensor([0] * 3, [3]), 2),
            "add_mean: axis 2 is out of range for in.shape [2, 3] (expected -2 to 1)",
        ),
    ],
)
def test_a_failing_operator_is_named_by_its_position_and_builder(position, error, build, message):
    # Five operators, the one at `position` (counting from 1) failing: the message points at the
    # builder call that appended it, and keeps the exception type of the check.
    g = QelGraph()
    for p in range(1, 6):
        if p == position:
            build(g)
        else:
            g.add_relu(tensor([1.0], [1]), QelTensor.zeros([1]))
    with pytest.raises(error, match=exactly(f"run(): operator {position} of 5, {message}")):
        g.run()
