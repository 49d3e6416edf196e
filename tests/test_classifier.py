"""A two-layer classifier run end to end through one QelGraph.

x -> matmul W1 -> + b1 -> ReLU -> matmul W2 -> + b2 (logits) -> log-softmax over classes
-> mean over the batch, with the accuracy of the logits against integer targets.
"""

import math
import random
from types import SimpleNamespace

import numpy as np
import pytest

from qel_core import QelGraph, QelTensor
from reference import assert_same, ref_log_softmax, ref_matmul, ref_mean, ref_relu

BATCH, FEATURES, HIDDEN, CLASSES = 6, 4, 5, 3


def add_bias(m, bias):
    return [v + bias[p % len(bias)] for p, v in enumerate(m)]


def forward(x, w1, b1, w2, b2):
    """Every stage by the shared references, each sum in one accumulator in ascending order."""
    h = ref_matmul([BATCH, FEATURES], x, [FEATURES, HIDDEN], w1)
    hb = add_bias(h, b1)
    r = ref_relu(hb)
    z = ref_matmul([BATCH, HIDDEN], r, [HIDDEN, CLASSES], w2)
    logits = add_bias(z, b2)
    logp = ref_log_softmax(logits, [BATCH, CLASSES], -1, logits)
    return {"h": h, "hb": hb, "r": r, "z": z, "logits": logits, "logp": logp,
            "mean": ref_mean(logp, [BATCH, CLASSES], 0, CLASSES)}  # fmt: skip


def numpy_forward(x, w1, b1, w2, b2):
    x = np.array(x).reshape(BATCH, FEATURES)
    h = np.matmul(x, np.array(w1).reshape(FEATURES, HIDDEN))
    hb = h + np.array(b1)
    r = np.maximum(hb, 0.0)
    z = np.matmul(r, np.array(w2).reshape(HIDDEN, CLASSES))
    logits = z + np.array(b2)
    shifted = logits - logits.max(axis=1, keepdims=True)
    logp = shifted - np.log(np.exp(shifted).sum(axis=1, keepdims=True))
    return {"h": h, "hb": hb, "r": r, "z": z, "logits": logits, "logp": logp,
            "mean": logp.mean(axis=0)}  # fmt: skip


def hits(logits, targets):
    predictions = np.argmax(np.array(logits).reshape(BATCH, CLASSES), axis=1)
    return int(np.count_nonzero(predictions == np.array(targets, dtype=np.int64)))


@pytest.fixture
def net():
    rng = random.Random(4242)

    def uniform(n, scale):
        return [rng.uniform(-scale, scale) for _ in range(n)]

    params = {
        "x": uniform(BATCH * FEATURES, 2.0),
        "w1": uniform(FEATURES * HIDDEN, 1.0),
        "b1": uniform(HIDDEN, 0.5),
        "w2": uniform(HIDDEN * CLASSES, 1.0),
        "b2": uniform(CLASSES, 0.5),
    }
    t = SimpleNamespace(
        x=QelTensor(params["x"], [BATCH, FEATURES]),
        w1=QelTensor(params["w1"], [FEATURES, HIDDEN]),
        b1=QelTensor(params["b1"], [HIDDEN]),
        w2=QelTensor(params["w2"], [HIDDEN, CLASSES]),
        b2=QelTensor(params["b2"], [CLASSES]),
        h=QelTensor.zeros([BATCH, HIDDEN]),
        hb=QelTensor.zeros([BATCH, HIDDEN]),
        r=QelTensor.zeros([BATCH, HIDDEN]),
        z=QelTensor.zeros([BATCH, CLASSES]),
        logits=QelTensor.zeros([BATCH, CLASSES]),
        logp=QelTensor.zeros([BATCH, CLASSES]),
        mean=QelTensor.zeros([CLASSES]),
    )
    # Every even row is labelled with its predicted class, every odd row with the next class.
    predicted = np.argmax(numpy_forward(**params)["logits"], axis=1)
    labels = [float(p if i % 2 == 0 else (p + 1) % CLASSES) for i, p in enumerate(predicted)]
    t.targets = QelTensor(labels, [BATCH])

    g = QelGraph()
    g.add_matmul(t.x, t.w1, t.h)
    g.add_binary(t.h, t.b1, t.hb, "+")
    g.add_relu(t.hb, t.r)
    g.add_matmul(t.r, t.w2, t.z)
    g.add_binary(t.z, t.b2, t.logits, "+")
    g.add_log_softmax(t.logits, t.logp, -1)
    g.add_mean(t.logp, t.mean, 0)
    g.add_accuracy(t.logits, t.targets)
    t.graph = g
    return t


STAGES = ["h", "hb", "r", "z", "logits", "logp", "mean"]


def check_stages(net):
    inputs = {name: getattr(net, name).data for name in ["x", "w1", "b1", "w2", "b2"]}
    exact = forward(**inputs)
    approx = numpy_forward(**inputs)
    for stage in STAGES:
        actual = getattr(net, stage).data
        assert_same(actual, exact[stage])
        np.testing.assert_allclose(actual, approx[stage].ravel(), rtol=1e-12, atol=1e-14)
    return exact


def test_forward_pass_matches_references(net):
    net.graph.run()
    exact = check_stages(net)
    # The data exercise both sides of the ReLU and a mix of right and wrong predictions.
    assert 0 < sum(v == 0.0 for v in exact["r"]) < BATCH * HIDDEN
    correct = hits(net.logits.data, net.targets.data)
    assert correct == BATCH // 2
    assert net.graph.get_accuracy() == correct / BATCH


def test_runs_overwrite_outputs_and_accumulate_counters(net):
    net.graph.run()
    first = {stage: getattr(net, stage).data for stage in STAGES}
    correct = hits(net.logits.data, net.targets.data)

    net.graph.run()
    for stage in STAGES:
        assert_same(getattr(net, stage).data, first[stage])
    assert net.graph.get_accuracy() == 2 * correct / (2 * BATCH)

    # With every target wrong, a third run adds BATCH to the total and nothing to correct.
    predicted = np.argmax(np.array(first["logits"]).reshape(BATCH, CLASSES), axis=1)
    net.targets.data = [float((p + 1) % CLASSES) for p in predicted]
    net.graph.run()
    assert net.graph.get_accuracy() == 2 * correct / (3 * BATCH)


def test_outputs_follow_new_inputs(net):
    net.graph.run()
    old_logits = net.logits.data
    old_hits = hits(old_logits, net.targets.data)
    net.x.data = [math.sin(3.0 * i) * 2.0 for i in range(BATCH * FEATURES)]
    net.graph.run()
    exact = check_stages(net)
    assert exact["logits"] != old_logits
    new_hits = hits(exact["logits"], net.targets.data)
    assert net.graph.get_accuracy() == (old_hits + new_hits) / (2 * BATCH)
    net.graph.reset_metrics()
    net.graph.run()
    assert net.graph.get_accuracy() == new_hits / BATCH
