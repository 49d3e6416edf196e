"""AccuracyOp and the graph's counters, read back through QelGraph.get_accuracy()."""

import re

import pytest

from harness import exactly, run_and_expect_error, tensor
from qel_core import QelGraph, QelTensor
from reference import INF, NAN, bits, same

# get_accuracy() only shows correct / total. To read both counters, every graph here starts
# with a probe accuracy operator that scores PROBE_ROWS rows per run, exactly one of them
# correct. For counters c <= t <= COUNT_LIMIT of the operators under test, the ratio
# (c + runs) / (t + PROBE_ROWS * runs) then determines c and t uniquely.
PROBE_ROWS = 2001
COUNT_LIMIT = 40


def probed_graph():
    graph = QelGraph()
    logits = QelTensor.zeros([PROBE_ROWS, 1])  # every row predicts class 0
    targets = QelTensor([0.0] + [1.0] * (PROBE_ROWS - 1), [PROBE_ROWS])
    graph.add_accuracy(logits, targets)
    return graph


def counters(graph, runs):
    """(correct, total) added by the graph's operators other than the probe over `runs` runs."""
    accuracy = graph.get_accuracy()
    found = [
        (c, t)
        for t in range(COUNT_LIMIT + 1)
        for c in range(t + 1)
        if (c + runs) / (t + PROBE_ROWS * runs) == accuracy
    ]
    assert len(found) == 1, f"counters not decodable from accuracy {accuracy!r}"
    return found[0]


def accuracy_after(logits, targets, runs=1):
    graph = probed_graph()
    graph.add_accuracy(logits, targets)
    for _ in range(runs):
        graph.run()
    return counters(graph, runs)


@pytest.mark.parametrize(
    ("rows", "targets", "expected"),
    [
        pytest.param([[0.1, 0.9], [0.8, 0.2]], [1, 0], (2, 2), id="both right"),
        pytest.param([[0.1, 0.9], [0.8, 0.2]], [0, 1], (0, 2), id="both wrong"),
        pytest.param([[0.5, 0.5, 0.1]], [1], (0, 1), id="tie goes to the first class"),
        pytest.param([[0.5, 0.5, 0.1]], [0], (1, 1), id="tie, first class is right"),
        pytest.param([[-0.0, 0.0]], [0], (1, 1), id="signed zeros tie"),
        pytest.param([[NAN, 3.0, 1.0]], [0], (1, 1), id="leading NaN predicts class 0"),
        pytest.param([[NAN, 3.0, 1.0]], [1], (0, 1), id="leading NaN is never replaced"),
        pytest.param([[1.0, NAN, 3.0]], [2], (1, 1), id="NaN in the middle is skipped"),
        pytest.param([[-INF, -INF, 1.0]], [2], (1, 1), id="infinite scores"),
        pytest.param([[0.0, 5.0], [5.0, 0.0]], [1.7, -0.3], (2, 2), id="targets truncate"),
        pytest.param([[0, 0, 5]], [2.9], (1, 1), id="2.9 is class 2"),
        pytest.param([[5, 0]], [-0.5], (1, 1), id="-0.5 is class 0"),
        pytest.param([[5, 0]], [-1.0], (0, 1), id="-1 matches no class"),
        pytest.param([[0, 0, 5]], [2147483647.9], (0, 1), id="largest 32-bit target"),
        pytest.param([[0, 0, 5]], [-2147483648.9], (0, 1), id="smallest 32-bit target"),
        pytest.param([[0, 5], [5, 0]], [1, 0, 1, 1, 1], (2, 2), id="extra targets ignored"),
    ],
)
def test_scoring(rows, targets, expected):
    logits = tensor([v for row in rows for v in row], [len(rows), len(rows[0])])
    assert accuracy_after(logits, tensor(targets, [len(targets)])) == expected


def test_rank_1_logits_are_one_row():
    assert accuracy_after(tensor([0, 7, 1], [3]), tensor([1], [1])) == (1, 1)


def test_rank_3_logits_are_flattened_into_rows():
    values = [(5 * i) % 7 for i in range(24)]
    targets = [1, 0, 1, 3, 0, 2, 0, 0]  # predictions are 1, 0, 3, 3, 2, 2
    logits = tensor(values, [2, 3, 4])
    assert accuracy_after(logits, tensor(targets, [8])) == (4, 6)


@pytest.mark.parametrize("targets", [[], [1.0, 2.0]])
def test_empty_batch_counts_nothing(targets):
    assert accuracy_after(QelTensor([], [0, 5]), tensor(targets, [len(targets)])) == (0, 0)


def test_every_run_adds_to_the_counters_with_the_inputs_as_they_are_then():
    logits, targets = tensor([0, 9, 9, 0, 9, 0], [3, 2]), tensor([1, 1, 0], [3])  # 1, 0, 0
    graph = probed_graph()
    graph.add_accuracy(logits, targets)
    graph.run()
    assert counters(graph, 1) == (2, 3)
    graph.run()
    assert counters(graph, 2) == (4, 6)
    targets.data = [0.0, 0.0, 1.0]
    graph.run()
    assert counters(graph, 3) == (5, 9)
    logits.data = [9.0, 0.0, 9.0, 0.0, 0.0, 9.0]  # 0, 0, 1
    graph.run()
    assert counters(graph, 4) == (8, 12)


def test_the_operators_of_a_graph_share_its_counters():
    right, wrong = tensor([0, 9, 9, 0], [2, 2]), tensor([9, 0, 0, 9], [2, 2])
    targets = tensor([1, 0], [2])
    graph = probed_graph()
    graph.add_accuracy(right, targets)
    graph.add_accuracy(wrong, targets)
    graph.add_accuracy(right, targets)
    graph.run()
    assert counters(graph, 1) == (4, 6)


def test_each_graph_counts_into_its_own_counters():
    logits, targets = tensor([0, 9, 9, 0], [2, 2]), tensor([1, 0], [2])
    first, second = probed_graph(), probed_graph()
    first.add_accuracy(logits, targets)
    second.add_accuracy(logits, targets)
    first.run()
    assert counters(first, 1) == (2, 2)
    second.run()
    second.run()
    assert counters(first, 1) == (2, 2)
    assert counters(second, 2) == (4, 4)
    first.reset_metrics()
    assert bits(first.get_accuracy()) == 0
    assert counters(second, 2) == (4, 4)


@pytest.mark.parametrize(("correct", "total"), [(0, 1), (0, 3), (1, 3), (3, 4), (5, 5), (2, 7)])
def test_get_accuracy_is_correct_over_total_as_one_division(correct, total):
    logits = tensor([0.0, 1.0] * total, [total, 2])  # every row predicts class 1
    targets = tensor([1.0] * correct + [0.0] * (total - correct), [total])
    graph = QelGraph()
    graph.add_accuracy(logits, targets)
    graph.run()
    assert bits(graph.get_accuracy()) == bits(float(correct) / float(total))


# ---------------------------------------------------------------------------
# Error contract: checked when run() reaches the operator, before anything is counted.

GOOD_LOGITS = [9, 0, 0, 0, 9, 0]  # two rows, both predicting correctly for targets 0, 1

ERROR_CASES = {
    "rank 0 logits": (tensor([1], []), [0], ["logits"]),
    "no classes": (QelTensor([], [2, 0]), [0, 0], ["logits", "0"]),
    "rank 1, no classes": (QelTensor([], [0]), [0], ["logits", "0"]),
    "negative leading extent": (tensor(GOOD_LOGITS, [-2, 3]), [0, 1], ["logits", "-2"]),
    "negative class extent": (tensor(GOOD_LOGITS, [2, -3]), [0, 1], ["logits", "-3"]),
    "short logits": (tensor(GOOD_LOGITS[:5], [2, 3]), [0, 1], ["logits", "5", "6"]),
    "short targets": (tensor(GOOD_LOGITS, [2, 3]), [0], ["targets", "1", "2"]),
    "NaN target": (tensor(GOOD_LOGITS, [2, 3]), [0, NAN], ["targets"]),
    "+inf target": (tensor(GOOD_LOGITS, [2, 3]), [0, INF], ["targets"]),
    "-inf target": (tensor(GOOD_LOGITS, [2, 3]), [0, -INF], ["targets"]),
    "target past the 32-bit range": (tensor(GOOD_LOGITS, [2, 3]), [0, 2147483648.0], ["targets"]),
    "target below the 32-bit range": (tensor(GOOD_LOGITS, [2, 3]), [0, -2147483649.0], ["targets"]),
    "bad first target": (tensor(GOOD_LOGITS, [2, 3]), [INF, 1], ["targets"]),
}


@pytest.mark.parametrize(("logits", "targets", "words"), ERROR_CASES.values(), ids=ERROR_CASES)
def test_invalid_input_raises_and_counts_nothing(logits, targets, words):
    # Every row that the targets give a class for is right, so a row counted before the check
    # would show in the accuracy.
    graph = QelGraph()
    targets_t = tensor(targets, [len(targets)])
    message = run_and_expect_error(
        lambda g: g.add_accuracy(logits, targets_t),
        [logits, targets_t],
        ValueError,
        "^add_accuracy: ",
        graph=graph,
    )
    for word in words:
        assert re.search(rf"(?<![\w-]){re.escape(word)}(?!\w)", message), (word, message)
    assert bits(graph.get_accuracy()) == 0


@pytest.mark.parametrize(
    "target",
    [2147483648.000001, -2147483649.0000005, 2147483648.0000005, 1e300 / 3, -INF, NAN],
    ids=["16 digits", "17 digits", "17 digits, past 2^31", "17 digits, exponent", "-inf", "nan"],
)
def test_a_bad_target_is_printed_as_it_reads_back(target):
    # The fewest digits that read back as the same double, as repr prints it: 2147483648.000001
    # printed with 15 digits would read 2147483648, a target just past the range, and not the
    # one that the data holds.
    logits, targets = tensor(GOOD_LOGITS, [2, 3]), tensor([0, target], [2])
    message = run_and_expect_error(
        lambda g: g.add_accuracy(logits, targets),
        [logits, targets],
        ValueError,
        exactly(
            f"add_accuracy: targets.data[1] is {target!r}, not a finite class number within the "
            "32-bit range"
        ),
    )
    printed = message.split(" is ", 1)[1].split(", not", 1)[0]
    assert same(float(printed), target), printed
