"""The error contract seen from a graph: a failing operator stops the run and writes nothing."""

import pytest

from exact import assert_same
from qel_core import QelGraph, QelTensor


def run_and_expect_error(build, watched, exc, match):
    """Runs marker operators around the one that `build` appends: the run must raise `exc`
    there, after the marker before it and without the marker after it, and leave every
    tensor in `watched` unchanged."""
    src = QelTensor([6.0], [])
    before = QelTensor([0.0], [1])
    after = QelTensor([0.0], [1])
    g = QelGraph()
    g.add_expand(src, before)
    build(g)  # building validates nothing
    g.add_expand(src, after)
    snapshot = [t.data for t in watched]
    with pytest.raises(exc, match=match):
        g.run()
    assert_same(before.data, [6.0])
    assert_same(after.data, [0.0])
    for t, old in zip(watched, snapshot, strict=True):
        assert_same(t.data, old)
