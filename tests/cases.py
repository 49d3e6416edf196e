"""The random cases that the fuzzer (fuzz/fuzz_qel.py) and the test suite
(tests/test_random_cases.py) share: one generator, driven by a source of choices that is either
the fuzzer's bytes or a seeded random.Random, and one judge.

The fuzzer's bytes and a seeded random.Random make the same kinds of cases, and the test suite
replays the fuzzer's seed inputs byte for byte as the fuzzer reads them.

A case calls one entry point of ENTRIES (the graph builders, executed through run(), then the
kernels) in one of three modes:
- valid: arguments within every limit the entry states; the result must equal the reference
  (tests/reference.py) bit for bit, and the inputs must be left as they were;
- broken: valid arguments with one limit broken (or one argument that does not convert); the
  call must raise IndexError, ValueError or TypeError and write nothing;
- wild: arbitrary tensors, stale strides and huge-but-empty shapes; the call must return or raise
  one of those three errors, and write nothing when it raises.
A kernel is judged by the reference's own verdict in every mode: its result, or a refusal.

Arguments reach the module in every form that its conversions take: lists, tuples and
generators, NumPy arrays of every dtype and layout (strided, reversed, non-native byte order,
Fortran-ordered, 0-d), array.array of every typecode, memoryviews, and numbers of Python
subclasses of int and float or with __float__/__index__ of their own (some of which raise).
Each form says which values the module must read from it, or that it must refuse it with
TypeError. Tensors and graphs are instances of the bound classes or of Python subclasses
(multiple inheritance and a metaclass of their own included), with devices given as str or as
UTF-8 bytes, and may be moved between subclasses by assigning __class__: to a class of the same
layout they keep working, to another one every use raises TypeError. On the way a case may try
a route that must raise TypeError: a device that could not be read back, an instance of a class
whose MRO names other bound classes than its bases, a class mixing ours with another pybind11
library's (contourpy's, when it is installed), or a move into such a library's class.
Any other outcome raises AssertionError, which the fuzzer reports as a crash with its input.
"""

import array
import collections
import math
import struct
import warnings
from math import prod

import numpy as np

import harness
import qel_core as q
import reference
from qel_core import QelGraph, QelTensor
from reference import row_major_strides, same

EXPECTED = (IndexError, ValueError, TypeError)
VALID, BROKEN, WILD = range(3)
MODES = ("valid", "broken", "wild")
# The suite's pool, and a NaN with its sign bit set: a value's sign must survive every copy
SPECIALS = [*harness.SPECIALS, -math.nan]
INTS = [-(2**31), -7, -3, -2, -1, 0, 1, 2, 3, 4, 5, 2**31 - 1]
M = 2**31 - 1
HUGE_BUT_EMPTY = [[0, M], [M, 0], [0, M, M], [M, 0, M], [2, M, 0, 1]]
MAX_RESULT = 100_000  # kernel calls that would return more values are not made
REFUSED = None  # what a form "holds" when the module must refuse it with TypeError
RETURNED, RAISED_ERROR, SKIPPED = "returned", "raised", "skipped"


# ---------------------------------------------------------------------------
# Sources of choices
# ---------------------------------------------------------------------------


class Choices:
    """The choices that make one case. A source supplies three primitives (an int in a range,
    any double, a double in a range); everything else is built on them."""

    def int(self, lo: int, hi: int) -> int:
        raise NotImplementedError

    def any_float(self) -> float:
        raise NotImplementedError

    def float_in(self, lo: float, hi: float) -> float:
        raise NotImplementedError

    def chance(self, one_in: int) -> bool:
        return self.int(1, one_in) == 1

    def pick(self, options):
        return options[self.int(0, len(options) - 1)]

    def value(self) -> float:
        kind = self.int(0, 8)
        if kind < 2:
            return self.pick(SPECIALS)
        if kind < 6:
            return self.float_in(-4.0, 4.0)
        if kind < 7:
            return float(self.int(-3, 3))  # whole values also fit the integer forms
        return self.any_float()

    def values(self, n: int) -> list[float]:
        return [self.value() for _ in range(n)]

    def shape(self, min_rank: int, max_rank: int, lo: int = 0, hi: int = 4) -> list[int]:
        return [self.int(lo, hi) for _ in range(self.int(min_rank, max_rank))]

    def axis(self, rank: int) -> int:
        """An axis within range, in either sign."""
        ax = self.int(0, rank - 1)
        return ax - rank if self.chance(2) else ax

    def bad_axis(self, rank: int) -> int:
        return self.pick([rank, rank + 1, -rank - 1, -(2**31), 2**31 - 1])

    def extra(self) -> int:
        """Data may be longer than its shape needs."""
        return self.int(0, 2) if self.chance(3) else 0


class BytesChoices(Choices):
    """A string of bytes, the fuzzer's input, read from the front: each int takes as many bytes
    as its range needs, a double in a range takes 4 and any double 8. Past the end every byte
    reads as 0, so that any input makes a case."""

    def __init__(self, raw: bytes):
        self.raw, self.at = raw, 0

    def take(self, n: int) -> int:
        chunk = self.raw[self.at : self.at + n]
        self.at += n
        return int.from_bytes(chunk, "little")

    def int(self, lo: int, hi: int) -> int:
        span = hi - lo
        return lo + self.take((span.bit_length() + 7) // 8) % (span + 1) if span else lo

    def any_float(self) -> float:
        return struct.unpack("<d", self.take(8).to_bytes(8, "little"))[0]

    def float_in(self, lo: float, hi: float) -> float:
        return lo + (hi - lo) * (self.take(4) / 2**32)


class RandomChoices(Choices):
    """A seeded random.Random: the same seed makes the same cases."""

    def __init__(self, rng):
        self.rng = rng

    def int(self, lo: int, hi: int) -> int:
        return self.rng.randint(lo, hi)

    def any_float(self) -> float:
        return struct.unpack("<d", self.rng.getrandbits(64).to_bytes(8, "little"))[0]

    def float_in(self, lo: float, hi: float) -> float:
        return self.rng.uniform(lo, hi)


# ---------------------------------------------------------------------------
# Hostile numbers
# ---------------------------------------------------------------------------


class IntWithOwnConversions(int):
    """An int whose __index__ and __float__ say something else: the module reads the int itself
    where it needs an int, and calls __float__ where it needs a float, as float() does."""

    def __index__(self):
        return 99

    def __float__(self):
        return float(int(self)) + 0.5


class FloatWithOwnFloat(float):
    """A float whose __float__ says something else: the module reads the float itself."""

    def __float__(self):
        return 99.0


class IndexOnly:
    def __init__(self, v: int):
        self.v = v

    def __index__(self):
        return self.v


class FloatOnly:
    def __init__(self, v: float):
        self.v = v

    def __float__(self):
        return self.v


class Raising:
    """Raises an ordinary error from every conversion: the argument does not convert."""

    def __init__(self, exc):
        self.exc = exc

    def __float__(self):
        raise self.exc

    def __index__(self):
        raise self.exc


RAISED = [ValueError("no"), ZeroDivisionError(), OverflowError(), LookupError()]


def float_item(c: Choices, v: float, exact: bool = False):
    """v as one number of a float sequence, and the value the module reads from it (v itself
    when `exact`)."""
    kind = c.int(0, 2 if exact else 11)
    if kind == 0:
        return FloatWithOwnFloat(v), v
    if kind == 1:
        return FloatOnly(v), v
    if kind == 2:
        return np.float64(v), v
    if kind == 3 and math.isfinite(v) and abs(v) < 2**62:
        i = IntWithOwnConversions(int(v))
        return i, float(i)
    if kind == 4 and math.isfinite(v) and abs(v) < 2**62:
        return int(v), float(int(v))
    if kind == 5:
        with np.errstate(all="ignore"):
            f = np.float32(v)
        return f, float(f)
    return v, v


def int_item(c: Choices, v: int):
    """v as one int of an int sequence or an int argument, and the value the module reads."""
    kind = c.int(0, 9)
    if kind == 0:
        return IntWithOwnConversions(v), v
    if kind == 1:
        return IndexOnly(v), v
    if kind == 2:
        return np.int64(v), v
    if kind == 3 and -(2**31) <= v < 2**31:
        return np.int32(v), v
    if kind == 4 and v in (0, 1):
        return bool(v), v
    return v, v


def refused_float_item(c: Choices):
    return c.pick([Raising(c.pick(RAISED)), "1.0", None, [1.0], object(), 1j])


def refused_int_item(c: Choices):
    return c.pick([Raising(c.pick(RAISED)), 1.5, np.float64(2.0), "1", None, 2**31, [1]])


# ---------------------------------------------------------------------------
# Sequence forms
# ---------------------------------------------------------------------------

INT_DTYPES = ["i1", "i2", "i4", "i8", "u1", "u2", "u4", "u8", "<i4", ">i8", ">u2"]
EXACT_DTYPES = ["f8", "f8", ">f8", "<f8"]
FLOAT_DTYPES = [*EXACT_DTYPES, "f4", ">f4", "f2", "?", *INT_DTYPES]
INT_TYPECODES = "bBhHiIlLqQ"


def quiet(make):
    """make(), with NumPy's warnings about lossy casts silenced (the values are read back)."""
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        return make()


def laid_out(c: Choices, arr: np.ndarray) -> np.ndarray:
    """A one-dimensional array holding arr's values, in one of several layouts."""
    n = len(arr)
    kind = c.int(0, 5)
    if kind == 1:  # every second element of a larger array
        base = np.zeros(2 * n, dtype=arr.dtype)
        base[::2] = arr
        return base[::2]
    if kind == 2:  # negative stride
        return arr[::-1].copy()[::-1]
    if kind == 3:  # a row of a Fortran-ordered array: strided
        f = np.zeros((2, n), dtype=arr.dtype, order="F")
        f[0, :] = arr
        return f[0, :]
    if kind == 4:  # a column of a Fortran-ordered array: contiguous
        f = np.zeros((n, 2), dtype=arr.dtype, order="F")
        f[:, 1] = arr
        return f[:, 1]
    return arr


def read_back(arr) -> list:
    """What a sequence holds, element by element, as the module converts each one."""
    return arr.tolist() if isinstance(arr, np.ndarray) else list(arr)


def float_form(c: Choices, values: list[float], refuse: bool = False, exact: bool = False):
    """values in one form of float sequence, and the list of doubles the module reads from it
    (REFUSED when it must raise TypeError: only when `refuse`; `values` itself when `exact`)."""
    n = len(values)
    if refuse:
        kind = c.int(0, 4)
        if kind == 0 or n == 0:
            return np.array(c.pick(values or [1.0])), REFUSED  # 0-d: not a sized sequence
        if kind == 1:
            items = list(values)
            items[c.int(0, n - 1)] = refused_float_item(c)
            return items, REFUSED
        if kind == 2:
            return array.array("u", "x" * n), REFUSED
        if kind == 3 and n >= 2 and n % 2 == 0:
            return memoryview(array.array("d", values)).cast("B").cast("d", (2, n // 2)), REFUSED
        return c.pick(["x" * n, b"x" * n, None, 1.5]), REFUSED
    kind = c.int(0, 11)
    if kind == 0:
        return tuple(values), values
    if kind == 1:
        return (v for v in values), values
    if kind == 2:
        pairs = [float_item(c, v, exact) for v in values]
        items, seen = [p[0] for p in pairs], [p[1] for p in pairs]
        if c.chance(2):
            obj = np.empty(n, dtype=object)  # one element per item, whatever the item is
            for i, item in enumerate(items):
                obj[i] = item
            return obj, seen
        return items, seen
    if kind in (3, 4, 5, 6):
        dtype = np.dtype(c.pick(EXACT_DTYPES if exact else FLOAT_DTYPES))
        arr = laid_out(c, quiet(lambda: np.array(values).astype(dtype)))
        return arr, [float(x) for x in read_back(arr)]
    if kind == 7:
        code = "d" if exact else c.pick("df" + INT_TYPECODES)
        arr = array_of(code, values)
        return arr, [float(x) for x in arr]
    if kind == 8:
        code = "d" if exact else c.pick("df" + INT_TYPECODES)
        arr = array_of(code, values)
        return memoryview(arr), [float(x) for x in arr]
    return list(values), values


def array_of(code: str, values: list[float]) -> array.array:
    """An array.array of typecode `code` with values converted as a C cast would, in range."""
    if code in "df":
        return array.array(code, values)
    lo, hi = array_range(code)
    return array.array(code, [min(max(int(v), lo), hi) if math.isfinite(v) else 0 for v in values])


def array_range(code: str) -> tuple[int, int]:
    bits = 8 * array.array(code).itemsize
    return (0, 2**bits - 1) if code.isupper() else (-(2 ** (bits - 1)), 2 ** (bits - 1) - 1)


def int_form(c: Choices, ints: list[int], refuse: bool = False):
    """ints in one form of int sequence, and the list of ints the module reads from it (REFUSED
    when it must raise TypeError: only when `refuse`)."""
    n = len(ints)
    if refuse:
        kind = c.int(0, 3)
        if kind == 0 or n == 0:
            return np.array(c.pick(ints or [1])), REFUSED
        if kind == 1:
            items = list(ints)
            items[c.int(0, n - 1)] = refused_int_item(c)
            return items, REFUSED
        if kind == 2:
            return np.array(ints, dtype="f8"), REFUSED  # NumPy's float64 is a float
        return c.pick(["1" * n, None, 1, 2.0]), REFUSED
    kind = c.int(0, 7)
    if kind == 0:
        return tuple(ints), ints
    if kind == 1:
        return (i for i in ints), ints
    if kind == 2:
        pairs = [int_item(c, i) for i in ints]
        return [p[0] for p in pairs], [p[1] for p in pairs]
    fits = [d for d in INT_DTYPES if fits_dtype(ints, np.dtype(d))]
    codes = [t for t in INT_TYPECODES if fits_range(ints, array_range(t))]
    if kind in (3, 4) and fits:
        return laid_out(c, np.array(ints, dtype=c.pick(fits))), ints
    if kind == 5 and codes:
        return array.array(c.pick(codes), ints), ints
    if kind == 6 and codes:
        return memoryview(array.array(c.pick(codes), ints)), ints
    return list(ints), ints


def fits_dtype(ints: list[int], dtype: np.dtype) -> bool:
    info = np.iinfo(dtype)
    return fits_range(ints, (int(info.min), int(info.max)))


def fits_range(ints: list[int], bounds: tuple[int, int]) -> bool:
    return all(bounds[0] <= i <= bounds[1] for i in ints)


def float_scalar(c: Choices, v: float):
    """v as a float argument, and the value the module reads."""
    return float_item(c, v) if c.chance(3) else (v, v)


def int_scalar(c: Choices, v: int):
    return int_item(c, v) if c.chance(3) else (v, v)


# ---------------------------------------------------------------------------
# Classes that tensors and graphs may be instances of
# ---------------------------------------------------------------------------


class TensorSubclass(QelTensor):
    pass


class OtherTensorSubclass(QelTensor):
    pass


class TensorAndGraph(QelTensor, QelGraph):
    def __init__(self, data=(), shape=(0,), device="cpu"):
        QelTensor.__init__(self, data, shape, device)
        QelGraph.__init__(self)


class TensorAndGraphSubclass(TensorAndGraph):
    pass


class GraphAndTensor(QelGraph, QelTensor):
    def __init__(self, data=(), shape=(0,), device="cpu"):
        QelGraph.__init__(self)
        QelTensor.__init__(self, data, shape, device)


class GraphSubclass(QelGraph):
    pass


class OtherGraphSubclass(QelGraph):
    pass


class OwnMro(type(QelTensor)):
    """A metaclass whose classes may state their own method resolution order (`order`)."""

    def mro(cls):
        return list(cls.__dict__.get("order", type.mro)(cls))


class TensorOfOwnMetaclass(QelTensor, metaclass=OwnMro):
    """Its metaclass computes the usual order: an ordinary tensor class."""


class GraphOfOwnMetaclass(QelGraph, metaclass=OwnMro):
    pass


class TensorClaimingGraph(QelTensor, metaclass=OwnMro):
    order = staticmethod(lambda cls: [cls, QelGraph, QelTensor.__base__, object])


class GraphClaimingTensor(QelGraph, metaclass=OwnMro):
    order = staticmethod(lambda cls: [cls, QelTensor, QelTensor.__base__, object])


class TensorClaimingBoth(QelTensor, metaclass=OwnMro):
    order = staticmethod(lambda cls: [cls, QelTensor, QelGraph, QelTensor.__base__, object])


class TensorClaimingNeither(QelTensor, metaclass=OwnMro):
    order = staticmethod(lambda cls: [cls, QelTensor.__base__, object])


# Classes whose MRO and bases name different bound classes: isinstance would claim a type whose
# object their storage does not hold, so they get no instances.
LYING_CLASSES = [
    TensorClaimingGraph,
    GraphClaimingTensor,
    TensorClaimingBoth,
    TensorClaimingNeither,
]

# The bound types of each class's storage, in order; CPython lets an object move between the
# classes of one group and also between these groups' classes: TENSOR_ONLY and TENSOR_AND_GRAPH
# share their first base, and so do GRAPH_ONLY and GRAPH_AND_TENSOR.
TENSOR_ONLY = [TensorSubclass, OtherTensorSubclass, TensorOfOwnMetaclass]
TENSOR_AND_GRAPH = [TensorAndGraph, TensorAndGraphSubclass]
GRAPH_ONLY, GRAPH_AND_TENSOR = (
    [GraphSubclass, OtherGraphSubclass, GraphOfOwnMetaclass],
    [GraphAndTensor],
)
TENSOR_CLASSES = [QelTensor, QelTensor, *TENSOR_ONLY, *TENSOR_AND_GRAPH, *GRAPH_AND_TENSOR]
GRAPH_CLASSES = [QelGraph, QelGraph, *GRAPH_ONLY, *GRAPH_AND_TENSOR, TensorAndGraph]
LAYOUT_GROUPS = [TENSOR_ONLY, TENSOR_AND_GRAPH, GRAPH_ONLY, GRAPH_AND_TENSOR]
MOVES_TO_OTHER_LAYOUTS = {
    **dict.fromkeys(TENSOR_ONLY, TENSOR_AND_GRAPH),
    **dict.fromkeys(TENSOR_AND_GRAPH, TENSOR_ONLY),
    **dict.fromkeys(GRAPH_ONLY, GRAPH_AND_TENSOR),
    **dict.fromkeys(GRAPH_AND_TENSOR, GRAPH_ONLY),
}

# Another library built on pybind11 (contourpy, which matplotlib installs), when it is there: its
# objects are not tensors, and no class can mix its classes with ours.
try:
    import contourpy._contourpy as neighbour
except ImportError:
    neighbour = None
NEIGHBOUR_CLASSES = [neighbour.LineType, neighbour.FillType] if neighbour else []
NEIGHBOUR_OBJECTS = [neighbour.LineType.Separate, neighbour.FillType.OuterCode] if neighbour else []
NEIGHBOUR_SUBCLASSES = [type("NeighbourSubclass", (cls,), {}) for cls in NEIGHBOUR_CLASSES]

# A device is a str, or bytes that read back as one (what the module must store for each);
# others must be refused, or they could never be read back.
DEVICES = [
    ("cpu", "cpu"),
    ("gpu:1", "gpu:1"),
    ("", ""),
    (b"tpu", "tpu"),
    (bytearray(b"npu"), "npu"),
]
DEVICES.append(("dévice".encode(), "dévice"))
UNREADABLE_DEVICES = [b"\xff", bytearray(b"\x80"), b"caf\xc3", b"\xed\xa0\x80", "\ud800"]


def group_of(cls):
    return next((g for g in LAYOUT_GROUPS if cls in g), None)


def move_within_layout(c: Choices, obj) -> None:
    """Assigns obj another class of the same layout, when there is one; obj keeps working."""
    group = group_of(type(obj))
    if group is not None and c.chance(3):
        obj.__class__ = c.pick(group)


# The class each object of the current case was made as, for objects moved to another layout:
# reading their data moves them back for the moment.
HOMES: dict[int, type] = {}


def move_to_other_layout(c: Choices, obj) -> bool:
    """Assigns obj a class whose layout differs, after which every use of it raises TypeError.
    False when obj's class has no such class."""
    targets = MOVES_TO_OTHER_LAYOUTS.get(type(obj))
    if targets is None:
        return False
    HOMES.setdefault(id(obj), type(obj))
    obj.__class__ = c.pick(targets)
    return True


def data_of(t) -> list[float]:
    home = HOMES.get(id(t))
    if home is None or type(t) is home:
        return t.data
    moved = type(t)
    t.__class__ = home
    try:
        return t.data
    finally:
        t.__class__ = moved


# ---------------------------------------------------------------------------
# Tensors and graphs
# ---------------------------------------------------------------------------


def tensor(c: Choices, data: list[float], shape: list[int], exact: bool = False) -> QelTensor:
    """A tensor of these values (or, unless `exact`, of what a lossy form such as float32 makes
    of them), this shape and a device, as an instance of one of TENSOR_CLASSES; its data, shape
    and device must read back as the forms say. On the way, it may try a route that must be
    refused (refused_route)."""
    data_obj, seen = float_form(c, data, exact=exact)
    shape_obj, shape_seen = int_form(c, shape)
    device, device_seen = c.pick(DEVICES)
    cls = c.pick(TENSOR_CLASSES)
    if c.chance(4):
        t = cls.__new__(cls)
        QelTensor.__init__(t, data_obj, shape_obj, device)
    else:
        t = cls(data_obj, shape_obj, device)
    move_within_layout(c, t)
    got = t.data
    form = f"{type(data_obj).__name__} {getattr(data_obj, 'dtype', '')}"
    assert len(got) == len(seen), f"{form} read as {len(got)} values, not {len(seen)}"
    assert all(map(same, got, seen)), f"{form} read as {got}, not {seen}"
    assert t.shape == shape_seen, f"shape {t.shape}, not {shape_seen}"
    assert t.device == device_seen, f"device {t.device!r}, not {device_seen!r}"
    if c.chance(8):
        refused_route(c, t)
    return t


def refused(make, what: str) -> None:
    try:
        make()
    except TypeError:
        return
    raise AssertionError(f"{what} was accepted")


# How often each refused route has been tried in this process, so that a test can see them all
# reached.
ROUTES_TRIED: collections.Counter = collections.Counter()


def refused_route(c: Choices, t: QelTensor) -> None:
    """One route that must raise TypeError and change nothing: a device that could not be read
    back, an instance of a class whose MRO lies, a class of ours and another library's, or a
    move of t into another library's class."""
    route = c.int(0, 3 if NEIGHBOUR_CLASSES else 1)
    ROUTES_TRIED[route] += 1
    if route == 0:
        bad, before = c.pick(UNREADABLE_DEVICES), t.device
        refused(lambda: setattr(t, "device", bad), f"device {bad!r}")
        refused(lambda: QelTensor([1.0], [1], bad), f"device {bad!r}")
        assert t.device == before, "a refused device was stored"
    elif route == 1:
        cls = c.pick(LYING_CLASSES)
        make = (lambda: cls.__new__(cls)) if c.chance(2) else (lambda: cls([1.0], [1]))
        refused(make, f"an instance of {cls.__name__}")
    elif route == 2:
        ours = c.pick([QelTensor, QelGraph, *TENSOR_ONLY, *GRAPH_ONLY])
        theirs = c.pick(NEIGHBOUR_CLASSES)
        bases = (theirs, ours) if c.chance(2) else (ours, theirs)
        refused(lambda: type("Mixed", bases, {}), f"a class of {bases}")
    else:
        home = type(t)
        refused(lambda: setattr(t, "__class__", c.pick(NEIGHBOUR_SUBCLASSES)), "a move")
        assert type(t) is home


def graph(c: Choices) -> QelGraph:
    cls = c.pick(GRAPH_CLASSES)
    g = cls()
    move_within_layout(c, g)
    return g


def dense(c: Choices, shape: list[int]) -> QelTensor:
    return tensor(c, c.values(prod(shape) + c.extra()), shape)


def cut(t: QelTensor, need: int, c: Choices) -> None:
    """Leaves the tensor fewer values than the `need` (at least 1) that its operator reads or
    writes."""
    t.data = t.data[: c.int(0, need - 1)]


def snapshot(tensors):
    return [data_of(t) for t in tensors]


def unchanged(before, tensors) -> bool:
    after = snapshot(tensors)
    return all(
        len(b) == len(a) and all(same(x, y) for x, y in zip(b, a, strict=True))
        for b, a in zip(before, after, strict=True)
    )


class Case:
    """One builder call: the tensors it involves, how it appends its operator, and (valid cases
    only) each tensor's data after the run and the accuracy counters' increments."""

    def __init__(self, tensors, build, expected=None, counted=(0, 0)):
        self.tensors, self.build, self.expected, self.counted = tensors, build, expected, counted


# ---------------------------------------------------------------------------
# Builders: valid cases, and the limits each one can break
# ---------------------------------------------------------------------------


def with_breakage(c: Choices, valid: bool, breakages):
    """Applies one breakage whose precondition holds, or none when the case stays valid.
    Returns whether a limit was broken."""
    if valid:
        return False
    usable = [apply for applies, apply in breakages if applies]
    if not usable:
        return False
    c.pick(usable)()
    return True


def moved_away(c: Choices, tensors):
    """The breakage that moves one of the tensors to a class of another layout."""
    movable = [t for t in tensors if type(t) in MOVES_TO_OTHER_LAYOUTS]
    return (bool(movable), lambda: move_to_other_layout(c, c.pick(movable)))


def matmul_case(c: Choices, valid: bool):
    a_shape = c.shape(2, 4, hi=3)
    K, batch, M_ = a_shape[-1], prod(a_shape[:-2]), a_shape[-2]
    N = c.int(0, 3)
    b_shape = [*c.shape(0, 3, hi=3), N] if c.chance(2) else [N]
    if len(b_shape) > 2:
        b_shape[0] = max(b_shape[0], 1)
    b_count = (batch if len(b_shape) > 2 else 1) * K * N
    a = dense(c, a_shape)
    b = tensor(c, c.values(b_count + c.extra()), b_shape)
    out = tensor(c, c.values(batch * M_ * N + c.extra()), [*a_shape[:-1], N])
    broke = with_breakage(
        c,
        valid,
        [
            (batch * M_ * K > 0, lambda: cut(a, batch * M_ * K, c)),
            (b_count > 0 and batch * M_ > 0, lambda: cut(b, b_count, c)),
            (batch * M_ * N > 0, lambda: cut(out, batch * M_ * N, c)),
            (True, lambda: setattr(a, "shape", a_shape[-1:])),
            (True, lambda: setattr(b, "shape", [])),
            (True, lambda: setattr(a, "shape", [*a_shape[:-2], -1, K])),
            moved_away(c, [a, b, out]),
        ],
    )
    tensors = [a, b, out]
    expected = None
    if not broke:
        block = reference.ref_matmul(a_shape, a.data, b_shape, b.data)
        expected = [a.data, b.data, block + out.data[len(block) :]]
    return Case(tensors, lambda g: g.add_matmul(a, b, out), expected), broke


def broadcast_operand(c: Choices, out_shape: list[int]) -> list[int]:
    """A shape that broadcasts to out_shape: a tail of it with some extents 1, sometimes after
    leading extents of 1 that make it of higher rank than out."""
    tail = out_shape[len(out_shape) - c.int(0, len(out_shape)) :]
    lead = [1] * c.int(1, 2) if c.chance(7) else []
    return lead + [1 if c.chance(3) else e for e in tail]


def binary_case(c: Choices, valid: bool):
    out_shape = c.shape(0, 4, hi=3)
    op = c.pick(["+", "-", "*", "/", "/", "%", "add", ""])
    a_shape, b_shape = broadcast_operand(c, out_shape), broadcast_operand(c, out_shape)
    alias = c.pick(["none", "none", "none", "out is a", "out is b", "a is b", "all three"])
    if alias == "a is b":
        b_shape = a_shape
    elif alias == "all three":
        a_shape = b_shape = out_shape
    a, b, out = dense(c, a_shape), dense(c, b_shape), dense(c, out_shape)
    if alias in ("out is a", "all three") and a_shape == out_shape:
        a = out
    if alias in ("out is b", "all three") and b_shape == out_shape:
        b = out
    if alias == "a is b":
        b = a
    n = prod(out_shape)
    known_op = op in ("+", "-", "*", "/")
    lead = len(out_shape) - len(a_shape)
    mismatched = [j for j in range(len(a_shape)) if lead + j >= 0 and out_shape[lead + j] > 1]
    broke = with_breakage(
        c,
        valid,
        [
            (n > 0 and known_op and a is not out, lambda: cut(a, prod(a_shape), c)),
            (n > 0 and known_op and b is not out, lambda: cut(b, prod(b_shape), c)),
            (n > 0 and known_op and out is not a and out is not b, lambda: cut(out, n, c)),
            (
                n > 0 and known_op and bool(mismatched) and a is not out,
                lambda: mismatch(a, a_shape, out_shape, c.pick(mismatched)),
            ),
            (n > 0 and known_op and b is not out, lambda: outrank(b, out_shape)),
            moved_away(c, [a, b, out]),
        ],
    )
    tensors = unique([a, b, out])
    expected = None
    if not broke:
        result = list(out.data)
        reference.ref_binary(a_shape, a.data, b_shape, b.data, out_shape, result, op)
        expected = [result if t is out else t.data for t in tensors]
    return Case(tensors, lambda g: g.add_binary(a, b, out, op), expected), broke


def mismatch(t: QelTensor, shape: list[int], out_shape: list[int], j: int) -> None:
    """Makes t's extent j neither 1 nor the aligned output extent, with data for the new shape."""
    lead = len(out_shape) - len(shape)
    fresh = QelTensor([], [*shape[:j], out_shape[lead + j] + 1, *shape[j + 1 :]])
    t.shape = fresh.shape
    t.data = [1.0] * fresh.size()


def outrank(t: QelTensor, out_shape: list[int]) -> None:
    """Gives t more dimensions than out, the extra leading one not 1."""
    t.shape = [2, *([1] * len(out_shape))]
    t.data = [1.0] * 2


def unique(tensors):
    seen, result = set(), []
    for t in tensors:
        if id(t) not in seen:
            seen.add(id(t))
            result.append(t)
    return result


def relu_case(c: Choices, valid: bool):
    x = tensor(c, c.values(c.int(0, 8)), c.shape(0, 3))
    out = x if c.chance(4) else tensor(c, c.values(len(x.data) + c.extra()), c.shape(0, 2))
    broke = with_breakage(
        c,
        valid,
        [
            (len(x.data) > 0 and out is not x, lambda: cut(out, len(x.data), c)),
            moved_away(c, [x, out]),
        ],
    )
    tensors = unique([x, out])
    expected = None
    if not broke:
        result = reference.ref_relu(x.data) + out.data[len(x.data) :]
        expected = [result if t is out else t.data for t in tensors]
    return Case(tensors, lambda g: g.add_relu(x, out), expected), broke


def cat_case(c: Choices, valid: bool):
    out_shape = c.shape(1, 4, hi=3)
    rank = len(out_shape)
    axis = [c.axis(rank)]
    ax = reference.normalise(axis[0], rank)
    room = out_shape[ax]
    inputs = []
    for _ in range(c.int(0, 3)):
        length = c.int(0, room)
        room -= length
        inputs.append(dense(c, [*out_shape[:ax], length, *out_shape[ax + 1 :]]))
    out = dense(c, out_shape)
    outer, inner = prod(out_shape[:ax]), prod(out_shape[ax + 1 :])
    filled = [t for t in inputs if prod(t.shape) > 0]
    too_long = [*out_shape[:ax], out_shape[ax] + 1, *out_shape[ax + 1 :]]
    broke = with_breakage(
        c,
        valid,
        [
            (bool(inputs), lambda: axis.__setitem__(0, c.bad_axis(rank))),
            (bool(filled), lambda: cut(t := c.pick(filled), prod(t.shape), c)),
            (outer * inner > 0, lambda: inputs.append(QelTensor([1.0] * prod(too_long), too_long))),
            (bool(inputs), lambda: setattr(c.pick(inputs), "shape", out_shape[:ax])),
            moved_away(c, [*inputs, out]),
        ],
    )
    tensors = [*inputs, out]
    expected = None
    if not broke:
        pieces = [(t.shape, t.data) for t in inputs]
        expected = [t.data for t in inputs] + [
            reference.ref_cat(pieces, out_shape, out.data, axis[0])
        ]
    sequence = c.pick([list, tuple, lambda ts: (t for t in ts)])
    return Case(tensors, lambda g: g.add_cat(sequence(inputs), out, axis[0]), expected), broke


def transpose_case(c: Choices, valid: bool):
    shape = c.shape(1, 4, hi=3)
    rank = len(shape)
    d0, d1 = c.axis(rank), c.axis(rank)
    n0, n1 = reference.normalise(d0, rank), reference.normalise(d1, rank)
    swapped = list(shape)
    swapped[n0], swapped[n1] = shape[n1], shape[n0]
    x = dense(c, shape)
    in_place = swapped == shape and c.chance(3)
    out, out_shape, strides, out_need = x, swapped, row_major_strides(swapped), prod(shape)
    if not in_place:
        out, out_shape, strides, out_need = transpose_output(c, swapped)
    dims = [int_scalar(c, d0)[0], int_scalar(c, d1)[0]]
    n = prod(shape)
    broke = with_breakage(
        c,
        valid,
        [
            (True, lambda: dims.__setitem__(c.int(0, 1), c.bad_axis(rank))),
            (n > 0 and not in_place, lambda: cut(x, n, c)),
            (n > 0 and not in_place, lambda: cut(out, out_need, c)),
            moved_away(c, [x, out]),
        ],
    )
    tensors = unique([x, out])
    expected = None
    if not broke:
        result = reference.ref_transpose(
            shape, x.data, strides, len(out_shape), out.data, d0, d1, in_place
        )
        expected = [result] if in_place else [x.data, result]
    return Case(tensors, lambda g: g.add_transpose(x, out, dims[0], dims[1]), expected), broke


def transpose_output(c: Choices, swapped: list[int]):
    """The output of a transpose to `swapped`: of that shape, of a leading part of it (the
    operator writes through out's strides and rank), or reshaped to it from a shape of the same
    rank, whose strides it keeps. Returns it with its shape, its strides and the number of
    values it needs, which its data holds: one past the last place the transpose writes."""
    kind = c.pick(["exact", "exact", "lower rank", "stale strides"])
    built = swapped
    if kind == "lower rank":
        built = swapped[: c.int(0, len(swapped))]
    elif kind == "stale strides":
        built = [c.int(0, 3) for _ in swapped]
    strides = row_major_strides(built)
    need = sum(max(e - 1, 0) * st for e, st in zip(swapped, strides, strict=False)) + 1
    if prod(swapped) == 0:
        need = 0
    out = tensor(c, c.values(max(need, prod(built)) + c.extra()), built)
    if kind == "stale strides":
        out.shape = swapped
    return out, (swapped if kind != "lower rank" else built), strides, need


def select_case(c: Choices, valid: bool):
    shape = c.shape(1, 4, hi=3)
    rank = len(shape)
    axis = c.axis(rank)
    ax = reference.normalise(axis, rank)
    shape[ax] = max(shape[ax], 1)
    index = c.int(0, shape[ax] - 1)
    outer, inner = prod(shape[:ax]), prod(shape[ax + 1 :])
    x = dense(c, shape)
    out = tensor(c, c.values(outer * inner + c.extra()), [outer * inner])
    args = [int_scalar(c, axis)[0], int_scalar(c, index)[0]]
    broke = with_breakage(
        c,
        valid,
        [
            (True, lambda: args.__setitem__(0, c.bad_axis(rank))),
            (True, lambda: args.__setitem__(1, c.pick([-1, shape[ax], 2**31 - 1]))),
            (outer * inner > 0, lambda: cut(out, outer * inner, c)),
            (outer * inner > 0, lambda: cut(x, ((outer - 1) * shape[ax] + index + 1) * inner, c)),
            (True, lambda: args.__setitem__(c.int(0, 1), refused_int_item(c))),
            moved_away(c, [x, out]),
        ],
    )
    tensors = [x, out]
    expected = None
    if not broke:
        expected = [x.data, reference.ref_select(shape, x.data, out.data, axis, index)]
    return Case(tensors, lambda g: g.add_select(x, out, args[0], args[1]), expected), broke


def expand_case(c: Choices, valid: bool):
    out_shape = c.shape(0, 4, hi=3)
    in_shape = broadcast_operand(c, out_shape)
    x, strides = expand_input(c, in_shape, out_shape)
    out = dense(c, out_shape)
    n = prod(out_shape)
    lead = len(out_shape) - len(in_shape)
    mismatched = [j for j in range(len(in_shape)) if lead + j >= 0 and out_shape[lead + j] > 1]
    broke = with_breakage(
        c,
        valid,
        [
            (n > 0 and prod(in_shape) > 0, lambda: cut(x, prod(in_shape), c)),
            (n > 0, lambda: cut(out, n, c)),
            (
                n > 0 and bool(mismatched),
                lambda: mismatch(x, in_shape, out_shape, c.pick(mismatched)),
            ),
            (n > 0, lambda: outrank(x, out_shape)),
            moved_away(c, [x, out]),
        ],
    )
    tensors = [x, out]
    expected = None
    if not broke:
        expected = [x.data, reference.ref_expand(in_shape, strides, x.data, out_shape, out.data)]
    return Case(tensors, lambda g: g.add_expand(x, out), expected), broke


def expand_input(c: Choices, in_shape: list[int], out_shape: list[int]):
    """The input of an expand of `in_shape`: made with it, or reshaped to it from another shape
    of the same rank (unrelated extents, or its own in another order) whose strides it keeps,
    when those stay inside its data. Returns it with its strides."""
    built = in_shape
    if prod(out_shape) > 0 and c.chance(3):
        built = [c.int(1, 3) for _ in in_shape]
        if c.chance(2):
            built = [in_shape[i] for i in reversed(range(len(in_shape)))]
    strides = row_major_strides(built)
    reach = sum((e - 1) * st for e, st in zip(in_shape, strides, strict=True) if e != 1)
    if built != in_shape and reach >= prod(built):
        built, strides = in_shape, row_major_strides(in_shape)  # stale strides reaching outside
    x = dense(c, built)
    x.shape = in_shape
    return x, strides


def log_softmax_case(c: Choices, valid: bool):
    shape = c.shape(1, 4)
    rank = len(shape)
    axis = [c.axis(rank)]
    x = dense(c, shape)
    out = x if c.chance(4) else dense(c, c.shape(0, 2))
    if out is not x and len(out.data) < prod(shape):
        out.data = out.data + c.values(prod(shape) - len(out.data))
    n = prod(shape)
    arg = [int_scalar(c, axis[0])[0]]
    broke = with_breakage(
        c,
        valid,
        [
            (True, lambda: arg.__setitem__(0, c.bad_axis(rank))),
            (n > 0 and out is not x, lambda: cut(x, n, c)),
            (n > 0 and out is not x, lambda: cut(out, n, c)),
            (True, lambda: arg.__setitem__(0, refused_int_item(c))),
            moved_away(c, [x, out]),
        ],
    )
    tensors = unique([x, out])
    expected = None
    if not broke:
        result = reference.ref_log_softmax(x.data, shape, axis[0], out.data)
        expected = [result] if out is x else [x.data, result]
    return Case(tensors, lambda g: g.add_log_softmax(x, out, arg[0]), expected), broke


def accuracy_case(c: Choices, valid: bool):
    shape = [*c.shape(0, 2), c.int(1, 4)]
    classes = shape[-1]
    batch = prod(shape) // classes
    logits = dense(c, shape)
    target_values = [c.pick([0.0, 1.0, 2.0, 3.0, -1.0, 2.9, -0.5, 1e9]) for _ in range(batch)]
    targets = tensor(c, target_values + c.values(c.extra()), [batch], exact=True)
    broke = with_breakage(
        c,
        valid,
        [
            (True, lambda: setattr(logits, "shape", [*shape[:-1], 0])),
            (batch > 0, lambda: cut(targets, batch, c)),
            (batch > 0, lambda: cut(logits, batch * classes, c)),
            (
                batch > 0,
                lambda: setattr(targets, "data", bad_target(targets.data, c.int(0, batch - 1), c)),
            ),
            moved_away(c, [logits, targets]),
        ],
    )
    tensors = [logits, targets]
    counted = (0, 0)
    expected = None
    if not broke:
        expected = [logits.data, targets.data]
        counted = reference.ref_accuracy(logits.data, shape, targets.data)
    return Case(tensors, lambda g: g.add_accuracy(logits, targets), expected, counted), broke


def bad_target(values, i, c: Choices):
    values = list(values)
    values[i] = c.pick([math.nan, math.inf, -math.inf, 2147483648.0, -2147483649.0])
    return values


def mean_case(c: Choices, valid: bool):
    shape = c.shape(1, 4)
    rank = len(shape)
    axis = [c.axis(rank)]
    ax = reference.normalise(axis[0], rank)
    outer, inner = prod(shape[:ax]), prod(shape[ax + 1 :])
    x = dense(c, shape)
    out = tensor(c, c.values(outer * inner + c.extra()), [outer * inner])
    broke = with_breakage(
        c,
        valid,
        [
            (True, lambda: axis.__setitem__(0, c.bad_axis(rank))),
            (prod(shape) > 0, lambda: cut(x, prod(shape), c)),
            (outer * inner > 0 and shape[ax] > 0, lambda: cut(out, outer * inner, c)),
            moved_away(c, [x, out]),
        ],
    )
    tensors = [x, out]
    expected = None
    if not broke:
        expected = [x.data, reference.ref_mean(x.data, shape, axis[0], len(out.data))]
    return Case(tensors, lambda g: g.add_mean(x, out, axis[0]), expected), broke


def layernorm_case(c: Choices, valid: bool):
    shape = c.shape(1, 3)
    nf = shape[-1]
    rows = prod(shape) // nf if nf else 0
    x = dense(c, shape)
    gamma = tensor(c, c.values(nf + c.extra()), [nf])
    beta = tensor(c, c.values(nf + c.extra()), [nf])
    out = x if c.chance(4) else tensor(c, c.values(rows * nf + c.extra()), [rows * nf])
    eps_obj, eps = float_scalar(c, c.pick([0.0, -0.0, 1e-5, 0.5, 1.0, -1.0, math.nan, c.value()]))
    arg = [eps_obj]
    work = rows * nf > 0
    broke = with_breakage(
        c,
        valid,
        [
            (True, lambda: setattr(x, "shape", [])),
            (work, lambda: cut(gamma, nf, c)),
            (work, lambda: cut(beta, nf, c)),
            (work and out is not x, lambda: cut(x, rows * nf, c)),
            (work and out is not x, lambda: cut(out, rows * nf, c)),
            (True, lambda: arg.__setitem__(0, refused_float_item(c))),
            moved_away(c, [x, gamma, beta, out]),
        ],
    )
    tensors = unique([x, gamma, beta, out])
    expected = None
    if not broke:
        result = reference.ref_layernorm(x.data, gamma.data, beta.data, rows, nf, eps, out.data)
        expected = [result if t is out else t.data for t in tensors]
    return Case(tensors, lambda g: g.add_layernorm(x, gamma, beta, out, arg[0]), expected), broke


BUILDERS = {
    "matmul": matmul_case,
    "binary": binary_case,
    "relu": relu_case,
    "cat": cat_case,
    "transpose": transpose_case,
    "select": select_case,
    "expand": expand_case,
    "log_softmax": log_softmax_case,
    "accuracy": accuracy_case,
    "mean": mean_case,
    "layernorm": layernorm_case,
}


# ---------------------------------------------------------------------------
# Wild tensors, and calls with an argument of the wrong type
# ---------------------------------------------------------------------------


def wild_tensor(c: Choices) -> QelTensor:
    shape = c.pick(HUGE_BUT_EMPTY) if c.chance(8) else c.shape(0, 4, lo=-2, hi=4)
    n = max(prod(shape), 0)
    t = tensor(c, c.values(n if c.chance(2) else c.int(0, n + 3)), shape)
    if c.chance(6):
        t.shape = c.shape(0, 4, lo=-1)  # the strides stay those of the old shape
    if c.chance(12):
        move_to_other_layout(c, t)
    return t


def wild_int(c: Choices):
    return int_scalar(c, c.pick(INTS))[0]


# Each wild builder call takes its tensors from a pool made beforehand, so that operands alias.
WILD_BUILDS = {
    "matmul": lambda g, c, t: g.add_matmul(t(), t(), t()),
    "binary": lambda g, c, t: g.add_binary(t(), t(), t(), c.pick(["+", "-", "*", "/", "%"])),
    "relu": lambda g, c, t: g.add_relu(t(), t()),
    "cat": lambda g, c, t: g.add_cat([t() for _ in range(c.int(0, 3))], t(), wild_int(c)),
    "transpose": lambda g, c, t: g.add_transpose(t(), t(), wild_int(c), wild_int(c)),
    "select": lambda g, c, t: g.add_select(t(), t(), wild_int(c), wild_int(c)),
    "expand": lambda g, c, t: g.add_expand(t(), t()),
    "log_softmax": lambda g, c, t: g.add_log_softmax(t(), t(), wild_int(c)),
    "accuracy": lambda g, c, t: g.add_accuracy(t(), t()),
    "mean": lambda g, c, t: g.add_mean(t(), t(), wild_int(c)),
    "layernorm": lambda g, c, t: g.add_layernorm(t(), t(), t(), t(), c.value()),
}


def wild_case(name: str, c: Choices) -> Case:
    pool = [wild_tensor(c) for _ in range(c.int(1, 4))]
    return Case(pool, lambda g: WILD_BUILDS[name](g, c, lambda: c.pick(pool)))


def check_builder(name: str, mode: int, c: Choices) -> str:
    if mode == WILD:
        case, broke = wild_case(name, c), None
    else:
        case, broke = BUILDERS[name](c, mode == VALID)
        if mode == BROKEN and not broke:
            return SKIPPED  # nothing in this case could be broken
    g = graph(c)
    before = snapshot(case.tensors)
    try:
        case.build(g)  # an argument that does not convert raises TypeError here
        try:
            g.run()
        except TypeError as e:
            raise AssertionError(f"{name}: run() raised TypeError") from e
    except EXPECTED:
        assert broke is not False, f"{name}: a valid case raised"
        assert unchanged(before, case.tensors), f"{name}: wrote, then raised"
        assert g.get_accuracy() == 0.0, f"{name}: counted, then raised"
        return RAISED_ERROR
    assert not broke, f"{name}: a broken case ran"
    if case.expected is None:
        return RETURNED
    for t, want in zip(case.tensors, case.expected, strict=True):
        got = t.data
        assert len(got) == len(want), f"{name}: a data length changed"
        for i, (x, y) in enumerate(zip(got, want, strict=True)):
            assert same(x, y), f"{name}: value {i} is {x!r}, not {y!r}"
    correct, total = case.counted
    assert same(g.get_accuracy(), correct / total if total > 0 else 0.0), f"{name}: counters"
    return RETURNED


NOT_TENSORS = [None, 1.5, "x", [1.0], object(), QelGraph(), np.zeros(2), *NEIGHBOUR_OBJECTS]


class SwappingGraph:
    """A graph whose builders receive `bad` wherever `target` would have been passed."""

    def __init__(self, graph: QelGraph, target: QelTensor, bad):
        self.graph, self.target, self.bad = graph, target, bad

    def swap(self, arg):
        if isinstance(arg, list | tuple) or hasattr(arg, "__next__"):
            return [self.swap(a) for a in arg]
        return self.bad if arg is self.target else arg

    def __getattr__(self, name):
        method = getattr(self.graph, name)
        return lambda *args: method(*(self.swap(a) for a in args))


def check_wrong_tensor(name: str, c: Choices) -> str:
    """A valid builder call with one tensor replaced by something that is not one."""
    case, _ = BUILDERS[name](c, True)
    g = graph(c)
    before = snapshot(case.tensors)
    try:
        case.build(SwappingGraph(g, c.pick(case.tensors), c.pick(NOT_TENSORS)))
    except TypeError:
        g.run()  # nothing was appended
        assert unchanged(before, case.tensors), "a refused builder call wrote"
        return RAISED_ERROR
    raise AssertionError(f"{name} accepted a wrong tensor argument")


# ---------------------------------------------------------------------------
# Kernels: judged by the reference's verdict
# ---------------------------------------------------------------------------


def kernel_arguments(name: str, c: Choices, valid: bool):
    floats = lambda: c.values(c.int(0, 12))  # noqa: E731
    if name == "fast_add":
        a = floats()
        return (a, a[:] if valid and c.chance(2) else floats())
    if name in ("fast_relu", "fast_sum"):
        return (floats(),)
    if name == "fast_matmul":
        if not valid:
            return (floats(), c.shape(0, 4, lo=-2), floats(), c.shape(0, 4, lo=-2))
        a_shape = c.shape(2, 4, hi=3)
        b_shape = [*c.shape(0, 3, hi=3), c.int(0, 3)]
        b_n = (prod(a_shape[:-2]) if len(b_shape) > 2 else 1) * a_shape[-1] * b_shape[-1]
        return (c.values(prod(a_shape) + c.extra()), a_shape, c.values(b_n + c.extra()), b_shape)
    if name == "fast_log_softmax":
        shape = c.shape(1, 4) if valid else c.shape(0, 4, lo=-2)
        axis = c.axis(len(shape)) if valid else c.pick(INTS)
        return (c.values(max(prod(shape), 0) + c.extra()), shape, axis)
    if name == "fast_layernorm":
        rows, nf = (c.int(0, 4), c.int(0, 4)) if valid else (c.pick(INTS), c.int(-2, 5))
        n = max(rows * nf, 0) if valid else c.int(0, 12)
        gn = nf if valid else c.int(0, 6)
        return (c.values(n + c.extra()), c.values(gn), c.values(gn), rows, nf, c.value())
    vocab, dim = c.int(0, 4), c.int(-1, 4) if not valid else c.int(0, 4)
    indices = [
        c.pick([*SPECIALS, 0.0, 1.0, 2.9, -0.5, 3.0, 7.0, 2**31]) for _ in range(c.int(0, 5))
    ]
    weight = c.values(vocab * max(dim, 0) + c.extra() if valid else c.int(0, 12))
    return (indices, weight, vocab if valid else c.pick(INTS), dim)


KERNEL_PARAMETERS = {
    "fast_add": ["floats", "floats"],
    "fast_relu": ["floats"],
    "fast_sum": ["floats"],
    "fast_matmul": ["floats", "ints", "floats", "ints"],
    "fast_log_softmax": ["floats", "ints", "int"],
    "fast_layernorm": ["floats", "floats", "floats", "int", "int", "float"],
    "fast_embedding": ["floats", "floats", "int", "int"],
}
KERNELS = list(KERNEL_PARAMETERS)
assert sorted(KERNELS) == sorted(reference.KERNEL_REFERENCES)


def formed(c: Choices, kind: str, value, refuse: bool = False):
    """An argument of parameter kind `kind` in one of its forms, and what the module reads."""
    if kind == "floats":
        return float_form(c, [float(v) for v in value], refuse)
    if kind == "ints":
        return int_form(c, value, refuse)
    if refuse:
        item = refused_int_item(c) if kind == "int" else refused_float_item(c)
        return item, REFUSED
    return int_scalar(c, value) if kind == "int" else float_scalar(c, value)


def check_kernel(name: str, mode: int, c: Choices) -> str:
    args = kernel_arguments(name, c, mode == VALID)
    if reference.result_count(name, args) > MAX_RESULT:
        return SKIPPED
    kinds = KERNEL_PARAMETERS[name]
    refused = c.int(0, len(args) - 1) if mode == BROKEN else -1
    pairs = [formed(c, kinds[i], a, i == refused) for i, a in enumerate(args)]
    call_args, seen = [p[0] for p in pairs], [p[1] for p in pairs]
    function = getattr(q, name)
    if refused >= 0:
        try:
            function(*call_args)
        except TypeError:
            return RAISED_ERROR
        raise AssertionError(f"{name} accepted an argument that does not convert: {call_args!r}")
    if reference.result_count(name, seen) > MAX_RESULT:
        return SKIPPED
    verdict = reference.KERNEL_REFERENCES[name](*seen)
    reference.assert_kernel_agrees(name, lambda *_: function(*call_args), seen, EXPECTED)
    return RAISED_ERROR if verdict is reference.INVALID else RETURNED


# ---------------------------------------------------------------------------
# The entry points, and one case
# ---------------------------------------------------------------------------

# The 11 graph builders, run through run(), then the 7 kernels.
ENTRIES = [*BUILDERS, *KERNELS]


def check_entry(entry: int, mode: int, c: Choices) -> str:
    """One case of ENTRIES[entry] in `mode`, made from the choices in c; returns how the call
    ended (RETURNED or RAISED_ERROR, both judged right) or SKIPPED when no call was made."""
    HOMES.clear()
    name = ENTRIES[entry]
    if name in BUILDERS:
        if mode == BROKEN and c.chance(4):
            return check_wrong_tensor(name, c)
        return check_builder(name, mode, c)
    return check_kernel(name, mode, c)


def check_input(raw: bytes) -> str:
    """The case that the fuzzer's input `raw` describes: its first byte picks the entry, its
    second the mode, and the rest are the choices that make the case (BytesChoices)."""
    if len(raw) < 2:
        return SKIPPED
    return check_entry(raw[0] % len(ENTRIES), raw[1] % len(MODES), BytesChoices(raw[2:]))


def check_seeded(rng) -> tuple[str, str, str]:
    """One case drawn from the random.Random rng: its entry's name, its mode and how it ended."""
    c = RandomChoices(rng)
    entry, mode = c.int(0, len(ENTRIES) - 1), c.int(0, len(MODES) - 1)
    return ENTRIES[entry], MODES[mode], check_entry(entry, mode, c)
