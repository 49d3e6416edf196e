"""QelTensor: the record, its element count, zero-filled and random construction."""

import math
import random
import re
import statistics

import numpy as np
import pytest

from qel_core import QelGraph, QelTensor
from reference import assert_same, assert_same_array, bits

NEGATIVE_LENGTH = "cannot create std::vector larger than max_size()"

# ---------------------------------------------------------------------------
# Construction and members
# ---------------------------------------------------------------------------


def test_constructor_stores_fields():
    t = QelTensor([1.5, -0.0, math.inf], [3], "cuda:1")
    assert_same(t.data, [1.5, -0.0, math.inf])
    assert t.shape == [3]
    assert t.device == "cuda:1"
    assert t.size() == 3
    assert t.tolist() == t.data


def test_constructor_keeps_nan_and_signed_zero():
    t = QelTensor([math.nan, -0.0, 0.0, 5e-324, -math.inf], [5])
    d = t.data
    assert math.isnan(d[0])
    assert [bits(v) for v in d[1:]] == [bits(v) for v in (-0.0, 0.0, 5e-324, -math.inf)]


@pytest.mark.parametrize(
    ("shape", "size"),
    [
        ([], 1),
        ([4], 4),
        ([2, 3], 6),
        ([2, 0, 3], 0),
        ([1, 1, 1, 1, 1, 1, 1, 1], 1),
        ([3, -2], -6),
        ([-1], -1),
        ([-1, -1], 1),
        ([2147483647], 2147483647),
        ([-2147483648], -2147483648),
        ([46340, 46340], 46340 * 46340),
        ([65536, 65536, 0], 0),
        ([0, 65536, 65536, 65536, 65536], 0),
    ],
)
def test_size_is_the_product_of_the_shape(shape, size):
    t = QelTensor([], shape)
    assert t.shape == shape
    assert t.size() == size
    t.shape = shape
    assert t.size() == size


def test_data_length_is_independent_of_shape():
    t = QelTensor([1.0, 2.0, 3.0], [2, 2])
    assert t.size() == 4
    assert t.data == [1.0, 2.0, 3.0]
    t.data = [1.0] * 10
    assert t.shape == [2, 2]
    assert t.size() == 4
    assert len(t.data) == 10
    t.data = []
    assert t.data == []
    assert t.size() == 4


def test_shape_setter_changes_only_the_shape():
    t = QelTensor([1.0, 2.0, 3.0, 4.0, 5.0, 6.0], [2, 3])
    t.shape = [3, 2]
    assert t.shape == [3, 2]
    assert t.data == [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]
    assert t.size() == 6
    t.shape = [7]
    assert t.size() == 7
    assert len(t.data) == 6
    t.shape = []
    assert t.shape == []
    assert t.size() == 1


def test_device_setter():
    t = QelTensor.zeros([1])
    t.device = "tpu"
    assert t.device == "tpu"
    t.device = ""
    assert t.device == ""
    assert t.data == [0.0]


def test_tensors_are_independent():
    a = QelTensor([1.0], [1])
    b = QelTensor([1.0], [1])
    a.data = [2.0]
    assert b.data == [1.0]


# ---------------------------------------------------------------------------
# Stale strides after a shape assignment, seen through operators that read strides
# ---------------------------------------------------------------------------


def test_stale_strides_are_rejected_by_binary_op():
    # Built as [2, 3] (strides [3, 1]); after the reshape the row-major strides of [3, 2]
    # would be [2, 1], so the operand's strides no longer match its shape.
    a = QelTensor([1.0, 2.0, 3.0, 4.0, 5.0, 6.0], [2, 3])
    a.shape = [3, 2]
    b = QelTensor([1.0] * 6, [3, 2])
    out = QelTensor([7.0] * 6, [3, 2])
    g = QelGraph()
    g.add_binary(a, b, out, "+")
    with pytest.raises(ValueError, match="strides") as err:
        g.run()
    assert "add_binary" in str(err.value)
    assert out.data == [7.0] * 6


def test_fresh_strides_after_reshape_to_compatible_shape():
    # A tensor built with the shape it ends up with has matching strides again.
    a = QelTensor([1.0, 2.0, 3.0, 4.0, 5.0, 6.0], [3, 2])
    b = QelTensor([10.0, 20.0], [2])
    out = QelTensor.zeros([3, 2])
    g = QelGraph()
    g.add_binary(a, b, out, "+")
    g.run()
    assert_same(out.data, [11.0, 22.0, 13.0, 24.0, 15.0, 26.0])


def test_expand_reads_through_stale_strides():
    rng = random.Random(11)
    values = [rng.uniform(-10.0, 10.0) for _ in range(8)]
    t = QelTensor(values, [2, 3])  # strides [3, 1]
    t.shape = [3, 2]  # strides stay [3, 1]
    out = QelTensor.zeros([3, 2])
    g = QelGraph()
    g.add_expand(t, out)
    g.run()
    assert_same(out.data, [values[i * 3 + j] for i in range(3) for j in range(2)])


def test_expand_with_stale_strides_out_of_bounds_is_rejected():
    t = QelTensor([1.0, 2.0, 3.0, 4.0, 5.0, 6.0], [2, 3])
    t.shape = [3, 2]  # the last element would be read at 2 * 3 + 1 = 7
    out = QelTensor([9.0] * 6, [3, 2])
    g = QelGraph()
    g.add_expand(t, out)
    with pytest.raises(ValueError, match="add_expand"):
        g.run()
    assert out.data == [9.0] * 6


# ---------------------------------------------------------------------------
# Element counts outside the 32-bit range
# ---------------------------------------------------------------------------

HUGE_SHAPES = [
    [2147483648 // 2, 2],
    [46341, 46341],
    [65536, 65536],
    [-65536, 65536],
    [65536, -65536, 1],
    [-2, 1073741825],
    [65536, 65536, 65536, 65536],  # 2**64: wraps to 0 in 64-bit arithmetic
    [-65536, 65536, 65536, 65536],
    [2147483647, 2147483647, 2147483647],
    [4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4],  # 2**32
]


@pytest.mark.parametrize("shape", HUGE_SHAPES, ids=str)
def test_huge_element_counts_are_rejected_everywhere(shape):
    # The message names the operation and the offending shape.
    key = re.escape(str(shape[1]))
    with pytest.raises(ValueError, match=key):
        QelTensor([], shape)
    with pytest.raises(ValueError, match=f"zeros.*{key}"):
        QelTensor.zeros(shape)
    with pytest.raises(ValueError, match=f"randn.*{key}"):
        QelTensor.randn(shape)
    with pytest.raises(ValueError, match=f"randn.*{key}"):
        QelTensor.randn(shape, 0.0, "cpu")
    t = QelTensor([1.0, 2.0], [2])
    with pytest.raises(ValueError, match=f"shape.*{key}"):
        t.shape = shape
    # A rejected assignment leaves the tensor as it was.
    assert t.shape == [2]
    assert t.size() == 2
    assert t.data == [1.0, 2.0]


# ---------------------------------------------------------------------------
# zeros
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("shape", "n"),
    [([], 1), ([1], 1), ([2, 2], 4), ([0, 5], 0), ([5, 0], 0), ([2, 0, 3], 0), ([3, 1, 2], 6)],
)
def test_zeros(shape, n):
    z = QelTensor.zeros(shape)
    assert z.shape == shape
    assert z.device == "cpu"
    assert z.size() == n
    assert [bits(v) for v in z.data] == [0] * n  # every element is +0.0


@pytest.mark.parametrize("shape", [[3, -2], [-1], [-2147483648], [-1, 1, 1]])
def test_zeros_negative_count(shape):
    with pytest.raises(ValueError, match=r"^cannot create std::vector larger than max_size\(\)$"):
        QelTensor.zeros(shape)


@pytest.mark.parametrize("shape", [[-1, 0], [-1, -1], [-2, -3]])
def test_zeros_non_negative_count_from_negative_entries(shape):
    # Only the count decides: negative entries whose product is 0 or positive are accepted.
    z = QelTensor.zeros(shape)
    n = math.prod(shape)
    assert z.size() == n
    assert z.data == [0.0] * n
    assert z.shape == shape


def test_zeros_result_is_writable_and_independent():
    a = QelTensor.zeros([2])
    b = QelTensor.zeros([2])
    a.data = [1.0, 2.0]
    assert b.data == [0.0, 0.0]


# Values from 4 MiB on are stored in blocks that ask for huge pages; around that size, and over
# many blocks made and released in turn, every value comes back as it went in.
HUGE_PAGE_VALUES = (4 << 20) // 8


@pytest.mark.parametrize("n", [HUGE_PAGE_VALUES - 1, HUGE_PAGE_VALUES, 3 * HUGE_PAGE_VALUES + 77])
def test_large_tensors_keep_every_value(n):
    rng = np.random.default_rng(n)
    values = rng.uniform(-1.0, 1.0, n)
    values[::1001] = -0.0
    zeros = QelTensor.zeros([n])
    assert not np.array(zeros.data).view(np.uint64).any()  # every element is +0.0
    tensors = []
    for shift in range(4):
        t = QelTensor(values + shift, [n])
        tensors.append(t)
        assert_same_array(np.array(t.data), values + shift, f"n={n} made with +{shift}")
        t.data = list(values[::-1])
        assert_same_array(np.array(t.tolist()), values[::-1], f"n={n} reassigned")
        if shift % 2:
            tensors.pop(0)  # released between the others


# ---------------------------------------------------------------------------
# randn
# ---------------------------------------------------------------------------


def test_randn_shape_device_size():
    r = QelTensor.randn([2, 3])
    assert r.shape == [2, 3]
    assert r.device == "cpu"
    assert r.size() == 6
    assert len(r.data) == 6
    assert all(math.isfinite(v) for v in r.data)
    assert QelTensor.randn([2], device="gpu:0").device == "gpu:0"


def test_randn_rank0_and_empty():
    r = QelTensor.randn([])
    assert r.shape == []
    assert r.size() == 1
    assert len(r.data) == 1
    assert math.isfinite(r.data[0])
    for shape in ([0, 3], [3, 0], [0]):
        e = QelTensor.randn(shape)
        assert e.data == []
        assert e.shape == shape


@pytest.mark.parametrize("shape", [[3, -2], [-1], [-5, 1]])
def test_randn_negative_count(shape):
    with pytest.raises(ValueError, match=r"^cannot create std::vector larger than max_size\(\)$"):
        QelTensor.randn(shape)


N = 20000


@pytest.mark.parametrize("scale", [1.0, 0.5, 3, -2.0])
def test_randn_statistics(scale):
    # Loose bounds: the standard error of the mean is |scale| / 141 and that of the standard
    # deviation about |scale| / 200 at this sample count.
    r = QelTensor.randn([N], scale) if scale != 1.0 else QelTensor.randn([N])
    d = r.data
    assert len(d) == N
    assert all(math.isfinite(v) for v in d)
    s = abs(scale)
    mean = statistics.fmean(d)
    std = statistics.pstdev(d)
    assert abs(mean) < 0.05 * s
    assert 0.95 * s < std < 1.05 * s
    # Both tails and a normal share of values within one standard deviation (about 68 %).
    within = sum(1 for v in d if abs(v) < s) / N
    assert 0.65 < within < 0.71
    assert sum(1 for v in d if v > 0) / N == pytest.approx(0.5, abs=0.03)
    assert max(abs(v) for v in d) < 7 * s
    assert len(set(d)) > N * 0.99


def test_randn_pairs_are_not_repeated():
    # Consecutive elements come from the two coordinates of one point, never copies.
    d = QelTensor.randn([1000]).data
    assert sum(1 for i in range(0, 1000, 2) if d[i] == d[i + 1]) == 0


def test_randn_zero_scale_gives_positive_zeros():
    for scale in (0.0, -0.0, 0):
        d = QelTensor.randn([101], scale).data
        assert [bits(v) for v in d] == [0] * 101


def test_randn_nan_scale_gives_nan():
    d = QelTensor.randn([7], math.nan).data
    assert len(d) == 7
    assert all(math.isnan(v) for v in d)


def test_randn_infinite_scale_gives_infinities():
    d = QelTensor.randn([200], math.inf).data
    assert all(math.isinf(v) for v in d)
    assert any(v > 0 for v in d)
    assert any(v < 0 for v in d)


def test_randn_calls_differ():
    a = QelTensor.randn([64]).data
    b = QelTensor.randn([64]).data
    assert a != b
    # Even the first draw differs: every call is seeded afresh.
    firsts = {QelTensor.randn([1]).data[0] for _ in range(20)}
    assert len(firsts) > 15


def test_randn_scale_is_applied_to_each_draw():
    # Scaling a normal deviate by 2 keeps the distribution shape; compare two big samples.
    a = sorted(abs(v) for v in QelTensor.randn([N], 2.0).data)
    b = sorted(abs(v) for v in QelTensor.randn([N], 1.0).data)
    median_ratio = a[N // 2] / b[N // 2]
    assert 1.9 < median_ratio < 2.1
