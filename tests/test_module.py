"""The Python surface of qel_core: what is registered, in which order, how it is called,
and how arguments and results cross between Python and the engine."""

import array
import importlib
import math
import sys

import numpy as np
import pytest

import qel_core
from harness import POSITIONAL_ONLY
from qel_core import QelGraph, QelTensor
from reference import assert_same, bits

TENSOR_MEMBERS = ["__init__", "data", "shape", "device", "size", "zeros", "randn", "tolist"]
GRAPH_MEMBERS = [
    "__init__",
    "add_matmul",
    "add_binary",
    "add_relu",
    "add_cat",
    "add_transpose",
    "add_select",
    "add_expand",
    "add_log_softmax",
    "add_accuracy",
    "add_mean",
    "add_layernorm",
    "run",
    "get_accuracy",
    "reset_metrics",
    "clear",
]
KERNEL_DOCS = {
    "fast_matmul": "High-performance CPU matrix multiplication",
    "fast_add": "High-performance CPU addition",
    "fast_relu": "High-performance CPU ReLU",
    "fast_sum": "High-performance CPU sum",
    "fast_layernorm": "High-performance CPU LayerNorm",
    "fast_embedding": "High-performance CPU Embedding lookup",
    "fast_log_softmax": None,
}
KERNELS = list(KERNEL_DOCS)


def registered(namespace):
    """Names in definition order, without the binding layer's own private members."""
    return [n for n in namespace if n == "__init__" or not n.startswith("_")]


# ---------------------------------------------------------------------------
# Registration surface
# ---------------------------------------------------------------------------


def test_module_docstring_and_names():
    assert qel_core.__doc__ == "QEL2 C++ core backend"
    assert qel_core.__name__ == "qel_core"
    # The classes come first, then the kernels, each group in registration order, and the
    # module carries nothing else of its own.
    assert registered(vars(qel_core)) == ["QelTensor", "QelGraph", *KERNELS]
    for cls, name in ((QelTensor, "QelTensor"), (QelGraph, "QelGraph")):
        assert cls.__name__ == name
        assert cls.__qualname__ == name
        assert cls.__module__ == "qel_core"


def unconstructed(cls):
    """An instance whose __init__ never ran, as cls.__new__(cls) makes it."""
    return cls.__new__(cls)


UNCONSTRUCTED_USES = {
    "size": lambda: unconstructed(QelTensor).size(),
    "tolist": lambda: unconstructed(QelTensor).tolist(),
    "data": lambda: unconstructed(QelTensor).data,
    "shape": lambda: unconstructed(QelTensor).shape,
    "device": lambda: unconstructed(QelTensor).device,
    "set data": lambda: setattr(unconstructed(QelTensor), "data", [1.0]),
    "set shape": lambda: setattr(unconstructed(QelTensor), "shape", [1]),
    "set device": lambda: setattr(unconstructed(QelTensor), "device", "cpu"),
    "run": lambda: unconstructed(QelGraph).run(),
    "get_accuracy": lambda: unconstructed(QelGraph).get_accuracy(),
    "reset_metrics": lambda: unconstructed(QelGraph).reset_metrics(),
    "clear": lambda: unconstructed(QelGraph).clear(),
    "builder on graph": lambda: unconstructed(QelGraph).add_relu(
        QelTensor.zeros([1]), QelTensor.zeros([1])
    ),
    "tensor argument": lambda: QelGraph().add_relu(unconstructed(QelTensor), QelTensor.zeros([1])),
    "tensor in add_cat": lambda: QelGraph().add_cat(
        [unconstructed(QelTensor)], QelTensor.zeros([1]), 0
    ),
}


@pytest.mark.parametrize("use", list(UNCONSTRUCTED_USES))
def test_instances_that_never_ran_init_are_refused(use):
    # There is no C++ object behind such an instance, so no member may run on it.
    with pytest.raises(TypeError, match="incompatible"):
        UNCONSTRUCTED_USES[use]()


def test_init_completes_an_instance_made_by_new():
    t = unconstructed(QelTensor)
    t.__init__([1.0, 2.0], [2])
    assert (t.size(), t.data) == (2, [1.0, 2.0])


def test_repeated_import_returns_the_registered_module():
    # Removing the module from sys.modules and importing it again must not register anything
    # a second time: the same module and the same classes come back.
    tensor_class = QelTensor
    del sys.modules["qel_core"]
    try:
        again = importlib.import_module("qel_core")
    finally:
        sys.modules["qel_core"] = qel_core
    assert again is qel_core
    assert again.QelTensor is tensor_class


def test_sub_interpreters_cannot_import_it():
    import _xxsubinterpreters as interpreters  # CPython 3.12's own test hook

    interp = interpreters.create()
    try:
        with pytest.raises(interpreters.RunFailedError, match="ImportError"):
            interpreters.run_string(interp, "import qel_core")
    finally:
        interpreters.destroy(interp)


@pytest.mark.parametrize(
    ("cls", "members"), [(QelTensor, TENSOR_MEMBERS), (QelGraph, GRAPH_MEMBERS)]
)
def test_class_members_in_registration_order(cls, members):
    assert registered(cls.__dict__) == members


def test_member_kinds():
    d = QelTensor.__dict__
    for name in ("data", "shape", "device"):
        assert isinstance(d[name], property)
        assert d[name].fget is not None
        assert d[name].fset is not None
    for name in ("zeros", "randn"):
        assert isinstance(d[name], staticmethod)
    for name in ("size", "tolist"):
        assert not isinstance(d[name], (staticmethod, classmethod, property))
    for name in GRAPH_MEMBERS:
        assert callable(QelGraph.__dict__[name])
        assert not isinstance(QelGraph.__dict__[name], (staticmethod, classmethod, property))
    for name in KERNELS:
        assert callable(getattr(qel_core, name))


@pytest.mark.parametrize("cls", [QelTensor, QelGraph])
@pytest.mark.parametrize(
    "dunder",
    [
        "__repr__",
        "__str__",
        "__eq__",
        "__lt__",
        "__len__",
        "__getitem__",
        "__iter__",
        "__add__",
        "__getstate__",
        "__setstate__",
        "__reduce__",
        "__buffer__",
        "__copy__",
        "__deepcopy__",
    ],
)
def test_no_extra_protocols(cls, dunder):
    assert dunder not in cls.__dict__


def only_signature_lines(doc, name):
    """True when every non-empty line of doc is a generated signature of name."""
    lines = [line for line in (doc or "").splitlines() if line.strip()]
    return all(line.startswith(name + "(") for line in lines)


@pytest.mark.parametrize("cls", [QelTensor, QelGraph])
def test_classes_have_no_docstring(cls):
    assert cls.__doc__ is None


@pytest.mark.parametrize(
    ("owner", "name"),
    [(QelTensor, n) for n in ("__init__", "size", "zeros", "randn", "tolist")]
    + [(QelGraph, n) for n in GRAPH_MEMBERS]
    + [(qel_core, "fast_log_softmax")],
)
def test_undocumented_callables_carry_only_their_signature(owner, name):
    doc = getattr(owner, name).__doc__
    assert doc is not None
    assert "High-performance" not in doc
    assert only_signature_lines(doc, name), doc
    assert doc.strip()  # the generated signature itself is there


@pytest.mark.parametrize("name", ["data", "shape", "device"])
def test_properties_have_no_docstring(name):
    prop = QelTensor.__dict__[name]
    assert not prop.__doc__
    for accessor in (prop.fget, prop.fset):
        # The accessors carry at most a generated, nameless signature.
        assert only_signature_lines(accessor.__doc__, ""), accessor.__doc__
        assert "High-performance" not in (accessor.__doc__ or "")


@pytest.mark.parametrize("name", [n for n, d in KERNEL_DOCS.items() if d is not None])
def test_kernel_docstrings(name):
    doc = getattr(qel_core, name).__doc__
    text = [line for line in doc.splitlines() if line.strip() and not line.startswith(name + "(")]
    assert text == [KERNEL_DOCS[name]]
    assert any(line.startswith(name + "(") for line in doc.splitlines())


@pytest.mark.parametrize("obj", [lambda: QelTensor([1.0], [1]), QelGraph])
def test_unregistered_attribute_cannot_be_set(obj):
    instance = obj()
    with pytest.raises(AttributeError):
        instance.extra = 1
    with pytest.raises(AttributeError):
        instance.strides = [1]
    assert not hasattr(instance, "extra")


def test_strides_and_counters_are_not_visible():
    t = QelTensor([1.0, 2.0], [2])
    for name in ("strides", "compute_strides"):
        assert not hasattr(t, name)
    g = QelGraph()
    for name in ("ops", "correct", "total"):
        assert not hasattr(g, name)


# ---------------------------------------------------------------------------
# Subclassing from Python
# ---------------------------------------------------------------------------


class Labelled(QelTensor):
    def __init__(self, data, shape, label):
        super().__init__(data, shape)
        self.label = label

    def doubled(self):
        return [2.0 * v for v in self.data]


class MyGraph(QelGraph):
    pass


def test_tensor_subclass_works_and_is_accepted_by_builders():
    x = Labelled([-1.0, 2.0, -0.0, 3.5], [4], "input")
    assert x.label == "input"
    assert x.device == "cpu"
    assert x.doubled() == [-2.0, 4.0, -0.0, 7.0]
    out = Labelled([9.0] * 4, [4], "out")
    g = MyGraph()
    g.add_relu(x, out)
    g.add_cat([x, out], QelTensor.zeros([8]), 0)
    g.run()
    assert_same(out.data, [0.0, 2.0, 0.0, 3.5])
    # The subclass instance keeps its Python identity and attributes.
    assert isinstance(out, QelTensor)
    assert out.label == "out"


def test_static_constructors_return_the_base_class():
    assert type(Labelled.zeros([2])) is QelTensor
    assert type(Labelled.randn([2])) is QelTensor


# ---------------------------------------------------------------------------
# Devices: a str, or bytes that read back as one
# ---------------------------------------------------------------------------

# Every entry that stores a device: the tensor it makes or changes, from the device given.
DEVICE_ENTRIES = {
    "constructor": lambda d: QelTensor([1.0], [1], d),
    "setter": lambda d: setattr(t := QelTensor([1.0], [1]), "device", d) or t,
    "zeros": lambda d: QelTensor.zeros([1], d),
    "randn": lambda d: QelTensor.randn([1], 1.0, d),
}

UTF8_DEVICES = {
    "ascii bytes": (b"gpu:0", "gpu:0"),
    "two-byte bytes": ("npu:ü".encode(), "npu:ü"),
    "bytearray": (bytearray(b"tpu"), "tpu"),
    "empty bytes": (b"", ""),
}

NOT_UTF8_DEVICES = {
    "a lone continuation byte": b"\x80",
    "an invalid byte": b"\xff",
    "a truncated sequence": b"caf\xc3",
    "an encoded surrogate": b"\xed\xa0\x80",
    "bytearray": bytearray(b"\xfe"),
    "a lone surrogate in a str": "\ud800",
}


@pytest.mark.parametrize("entry", DEVICE_ENTRIES.values(), ids=DEVICE_ENTRIES.keys())
@pytest.mark.parametrize(("given", "read"), UTF8_DEVICES.values(), ids=UTF8_DEVICES.keys())
def test_a_device_given_as_utf8_bytes_reads_back_as_its_str(entry, given, read):
    assert entry(given).device == read


@pytest.mark.parametrize("entry", DEVICE_ENTRIES.values(), ids=DEVICE_ENTRIES.keys())
@pytest.mark.parametrize("given", NOT_UTF8_DEVICES.values(), ids=NOT_UTF8_DEVICES.keys())
def test_a_device_that_could_not_be_read_back_is_refused(entry, given):
    # Stored, it would make every later read of `device` raise UnicodeDecodeError.
    with pytest.raises(TypeError):
        entry(given)


def test_a_refused_device_leaves_the_tensor_as_it_was():
    t = QelTensor([1.0], [1], "gpu")
    with pytest.raises(TypeError):
        t.device = b"\xff"
    assert t.device == "gpu"


# ---------------------------------------------------------------------------
# Keywords
# ---------------------------------------------------------------------------


def test_named_parameters_and_defaults():
    t = QelTensor(data=[1.0, 2.0], shape=[2])
    assert t.device == "cpu"
    t = QelTensor(device="npu:7 ünïcode", shape=[1], data=[3.0])
    assert t.device == "npu:7 ünïcode"
    assert t.data == [3.0]
    assert t.shape == [1]
    t = QelTensor([1.0], [1], device="")
    assert t.device == ""

    z = QelTensor.zeros(shape=[2])
    assert z.device == "cpu"
    z = QelTensor.zeros(device="gpu", shape=[2, 1])
    assert (z.shape, z.device, z.data) == ([2, 1], "gpu", [0.0, 0.0])
    assert QelTensor.zeros([1], "x").device == "x"

    r = QelTensor.randn(shape=[3])
    assert (r.shape, r.device) == ([3], "cpu")
    r = QelTensor.randn(device="d", scale=0.0, shape=[2])
    assert (r.shape, r.device, r.data) == ([2], "d", [0.0, 0.0])
    r = QelTensor.randn([2], 0.0, "e")
    assert (r.device, r.data) == ("e", [0.0, 0.0])
    r = QelTensor.randn([2], scale=0)
    assert r.data == [0.0, 0.0]


@pytest.mark.parametrize(
    "call",
    [
        lambda: QelTensor(values=[1.0], shape=[1]),
        lambda: QelTensor([1.0], [1], dev="cpu"),
        lambda: QelTensor([1.0], [1], "cpu", device="cpu"),
        lambda: QelTensor(shape=[1]),
        lambda: QelTensor([1.0]),
        lambda: QelTensor.zeros(size=[1]),
        lambda: QelTensor.zeros([1], scale=1.0),
        lambda: QelTensor.randn([1], std=1.0),
        lambda: QelTensor.randn(),
    ],
)
def test_named_entries_reject_unknown_or_missing_arguments(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("entry", list(POSITIONAL_ONLY))
def test_positional_only_entries_reject_keywords_and_wrong_counts(entry):
    factory, args, names = POSITIONAL_ONLY[entry]
    factory()(*args)  # the positional form is accepted
    with pytest.raises(TypeError):
        factory()(*args, extra=1)
    if args:
        # Neither the engine's name, a descriptive name nor the generated one is usable as a
        # keyword, and neither are all of the engine's names at once.
        last = len(args) - 1
        for key in {names[-1], "out", "b", "axis", "eps", "a", f"arg{last}"}:
            with pytest.raises(TypeError):
                factory()(*args[:-1], **{key: args[-1]})
        with pytest.raises(TypeError):
            factory()(**dict(zip(names, args, strict=True)))
        # Every argument is required, and no more are taken.
        with pytest.raises(TypeError):
            factory()(*args[:-1])
        with pytest.raises(TypeError):
            factory()(*args, args[-1])
        with pytest.raises(TypeError):
            factory()()
    with pytest.raises(TypeError):
        factory()(*args, None)


def test_rejected_keyword_call_appends_nothing():
    x = QelTensor([-1.0, 2.0], [2])
    y = QelTensor([7.0, 7.0], [2])
    g = QelGraph()
    with pytest.raises(TypeError):
        g.add_relu(x, out=y)
    g.run()
    assert y.data == [7.0, 7.0]
    g.add_relu(x, y)
    g.run()
    assert_same(y.data, [0.0, 2.0])


# ---------------------------------------------------------------------------
# Conversions into vectors of floats
# ---------------------------------------------------------------------------

FLOAT_SOURCES = [
    ("list", lambda v: list(v)),
    ("tuple", lambda v: tuple(v)),
    ("generator", lambda v: (x for x in v)),
    ("map", lambda v: map(float, v)),
    ("dict_keys", lambda v: dict.fromkeys(v).keys()),
    ("dict_values", lambda v: dict(enumerate(v)).values()),
    ("range", lambda v: range(1, 4)),
    ("numpy_float64", lambda v: np.array(v, dtype=np.float64)),
]
VALUES = [1.5, -2.25, 3.0]


@pytest.mark.parametrize(("kind", "make"), FLOAT_SOURCES)
def test_float_vector_sources(kind, make):
    expected = [1.0, 2.0, 3.0] if kind == "range" else VALUES
    t = QelTensor(make(VALUES), [3])
    assert_same(t.data, expected)
    assert all(type(v) is float for v in t.data)
    t.data = make(VALUES)
    assert_same(t.data, expected)
    assert_same([qel_core.fast_sum(make(VALUES))], [sum(expected)])
    assert_same(qel_core.fast_relu(make(VALUES)), [max(v, 0.0) for v in expected])


@pytest.mark.parametrize("kind", [set, frozenset])
def test_float_vector_from_sets_in_iteration_order(kind):
    s = kind([0.5, 4.0, -8.0, 16.0])
    order = list(s)
    assert_same(QelTensor(s, [4]).data, order)
    assert_same(qel_core.fast_add(s, s), [v + v for v in order])


def test_float_vector_from_empty_zip_and_items():
    # zip and dict_items are accepted as sequences; an empty one is an empty vector.
    assert_same([qel_core.fast_sum(zip())], [0.0])
    assert_same([qel_core.fast_sum({}.items())], [0.0])
    assert QelTensor(zip(), [0]).data == []


# Exact lists and tuples, and one-dimensional buffers of doubles, take a faster route than other
# sequences; every route must give the doubles that float() gives.
TRICKY = [-0.0, 0.0, math.nan, math.inf, -math.inf, 5e-324, 2**53 + 1, 2**1023, -(2**63), True]


@pytest.mark.parametrize(
    "make",
    [
        list,
        tuple,
        lambda v: (x for x in v),
        lambda v: [np.float64(x) for x in v],
        lambda v: np.array(v, dtype=np.float64),
        lambda v: np.repeat(np.array(v, dtype=np.float64), 2)[::2],
        lambda v: np.array(v[::-1], dtype=np.float64)[::-1],
        lambda v: np.array(v, dtype=">f8"),
        lambda v: array.array("d", v),
        lambda v: memoryview(array.array("d", v)),
    ],
    ids=[
        "list",
        "tuple",
        "generator",
        "numpy_scalars",
        "ndarray",
        "strided",
        "reversed",
        "big_endian",
        "array",
        "memoryview",
    ],
)
def test_every_route_converts_like_float(make):
    expected = [float(v) for v in TRICKY]
    assert_same(QelTensor(make(TRICKY), [len(TRICKY)]).data, expected)
    assert_same(qel_core.fast_add(make(TRICKY), make(TRICKY)), [v + v for v in expected])


class Skewed(int):
    """An int whose conversion to float is its own: the fast routes read an int's value
    directly, which for this one would be wrong."""

    def __float__(self):
        return int(self) + 0.25


@pytest.mark.parametrize(
    "make", [list, tuple, lambda v: (x for x in v)], ids=["list", "tuple", "generator"]
)
def test_an_int_subclass_converts_through_its_own_float(make):
    values = [Skewed(3), 2, Skewed(-8), 1.5]
    expected = [float(v) for v in values]
    assert expected == [3.25, 2.0, -7.75, 1.5]
    assert_same(QelTensor(make(values), [4]).data, expected)
    t = QelTensor([0.0] * 4, [4])
    t.data = make(values)
    assert_same(t.data, expected)
    assert_same(qel_core.fast_relu(make(values)), [3.25, 2.0, 0.0, 1.5])
    assert_same([qel_core.fast_sum(make(values))], [0.0 + 3.25 + 2.0 + -7.75 + 1.5])


def test_a_subclass_named_like_a_buffer_type_converts_by_iteration():
    class Doubled(array.array):
        def __iter__(self):
            return (2 * v for v in array.array.__iter__(self))

        def __getitem__(self, i):
            return 2 * array.array.__getitem__(self, i)

    Doubled.__name__ = "array.array"  # only the type itself, not its name, picks the buffer
    assert_same([qel_core.fast_sum(Doubled("d", [1.0, 2.0]))], [6.0])


def test_float32_and_two_dimensional_buffers_take_the_generic_route():
    assert_same(
        qel_core.fast_relu(np.array([0.1, -1.0], dtype=np.float32)), [float(np.float32(0.1)), 0.0]
    )
    with pytest.raises(TypeError):
        qel_core.fast_sum(np.zeros((2, 2)))


FLOAT_REJECTS = {
    "str": lambda: "123",
    "bytes": lambda: b"123",
    "str_element": lambda: ["1.0"],
    "none_element": lambda: [None],
    "nested_list": lambda: [[1.0]],
    "zip_of_tuples": lambda: zip([1.0, 2.0]),
    "dict_items": lambda: {1.0: 2.0}.items(),
    "generator_of_str": lambda: (x for x in ["a"]),
    "object_element": lambda: [1.0, object()],
    "int_too_large_for_float": lambda: [10**400],
    "float": lambda: 5.0,
    "none": lambda: None,
}


@pytest.mark.parametrize("make", FLOAT_REJECTS.values(), ids=FLOAT_REJECTS.keys())
def test_float_vector_rejects(make):
    with pytest.raises(TypeError):
        QelTensor(make(), [1])
    with pytest.raises(TypeError):
        qel_core.fast_sum(make())
    t = QelTensor([4.0], [1])
    with pytest.raises(TypeError):
        t.data = make()
    assert t.data == [4.0]


@pytest.mark.parametrize(
    "value",
    [0, 1, -7, 2**31, 2**53 + 1, -(2**60) - 1, 2**63, 10**30, True],
)
def test_int_elements_convert_like_float(value):
    t = QelTensor([value], [1])
    assert_same(t.data, [float(value)])
    assert_same(qel_core.fast_relu([value, value]), [max(float(value), 0.0)] * 2)


class Half(float):
    pass


class Index:
    """An integer-like object that is not an int."""

    def __init__(self, value=3):
        self.value = value

    def __index__(self):
        return self.value


def test_float_like_objects_are_accepted_as_floats():
    t = QelTensor([Half(0.5), np.float32(0.25), np.int64(-3)], [3])
    assert_same(t.data, [0.5, 0.25, -3.0])
    assert_same([qel_core.fast_sum([Half(1.5), Index(3)])], [4.5])


# ---------------------------------------------------------------------------
# Conversions into vectors of 32-bit ints and single ints
# ---------------------------------------------------------------------------

INT_SOURCES = [
    ("list", lambda v: list(v)),
    ("tuple", lambda v: tuple(v)),
    ("generator", lambda v: (x for x in v)),
    ("map", lambda v: map(int, v)),
    ("dict_keys", lambda v: dict.fromkeys(v).keys()),
    ("dict_values", lambda v: dict(enumerate(v)).values()),
    ("range", lambda v: range(2, 5)),
    ("numpy_int64", lambda v: np.array(v, dtype=np.int64)),
    ("numpy_int32", lambda v: np.array(v, dtype=np.int32)),
    ("index_objects", lambda v: [Index(), Index(), Index()]),
]


@pytest.mark.parametrize(("kind", "make"), INT_SOURCES)
def test_int_vector_sources(kind, make):
    expected = {"range": [2, 3, 4], "index_objects": [3, 3, 3]}.get(kind, [2, 3, 4])
    t = QelTensor([], make([2, 3, 4]))
    assert t.shape == expected
    assert all(type(v) is int for v in t.shape)
    t.shape = make([2, 3, 4])
    assert t.shape == expected
    assert QelTensor.zeros(make([2, 3, 4])).shape == expected


@pytest.mark.parametrize("kind", [set, frozenset])
def test_int_vector_from_sets_in_iteration_order(kind):
    s = kind([1, 2, 3])
    assert QelTensor([], s).shape == list(s)


INT_REJECTS = {
    "float": lambda: [2.0],
    "float_after_int": lambda: [2, 3.0],
    "float_subclass": lambda: [Half(2.0)],
    "numpy_float64": lambda: [np.float64(2.0)],
    "numpy_float_array": lambda: np.array([2.0, 3.0]),
    "above_int32": lambda: [2147483648],
    "below_int32": lambda: [-2147483649],
    "above_int64": lambda: [2**64],
    "str_element": lambda: ["2"],
    "none_element": lambda: [None],
    "str": lambda: "23",
    "zip_of_tuples": lambda: zip([2]),
    "generator_of_floats": lambda: (x for x in [2, 3.5]),
    "int": lambda: 2,
}


@pytest.mark.parametrize("make", INT_REJECTS.values(), ids=INT_REJECTS.keys())
def test_int_vector_rejects(make):
    with pytest.raises(TypeError):
        QelTensor([1.0, 2.0], make())
    with pytest.raises(TypeError):
        QelTensor.zeros(make())
    with pytest.raises(TypeError):
        QelTensor.randn(make())
    with pytest.raises(TypeError):
        qel_core.fast_log_softmax([1.0], make(), 0)
    t = QelTensor([1.0], [1])
    with pytest.raises(TypeError):
        t.shape = make()
    assert t.shape == [1]


def test_int_vector_range_limits_are_accepted():
    t = QelTensor([], [2147483647])
    assert t.shape == [2147483647]
    assert t.size() == 2147483647
    t = QelTensor([], [-2147483648, 0])
    assert t.shape == [-2147483648, 0]
    assert t.size() == 0


@pytest.mark.parametrize("value", [2147483648, -2147483649, 2.0, Half(1.0), "1", None])
def test_single_int_rejects(value):
    x = QelTensor([1.0, 2.0], [2])
    y = QelTensor.zeros([2])
    g = QelGraph()
    with pytest.raises(TypeError):
        g.add_log_softmax(x, y, value)
    with pytest.raises(TypeError):
        g.add_select(x, y, 0, value)
    with pytest.raises(TypeError):
        qel_core.fast_log_softmax([1.0, 2.0], [2], value)
    with pytest.raises(TypeError):
        qel_core.fast_embedding([0], [1.0], 1, value)
    g.run()  # nothing was appended
    assert y.data == [0.0, 0.0]


@pytest.mark.parametrize("axis", [2147483647, -2147483648])
def test_single_int_range_limits_are_accepted(axis):
    x = QelTensor([1.0, 2.0], [2])
    y = QelTensor.zeros([2])
    g = QelGraph()
    g.add_log_softmax(x, y, axis)  # accepted; the axis is only looked at when the graph runs
    with pytest.raises(IndexError, match="add_log_softmax: axis"):
        g.run()
    assert y.data == [0.0, 0.0]


def test_single_int_accepts_index_objects():
    x = QelTensor([1.0, 2.0, 3.0, 4.0, 5.0, 6.0], [2, 3])
    y = QelTensor.zeros([2])
    g = QelGraph()
    g.add_select(x, y, Index(1), np.int32(2))
    g.run()
    assert_same(y.data, [3.0, 6.0])


def test_float_scalar_conversions():
    # eps accepts an int and a float subclass; a str is rejected.
    x = QelTensor([1.0, 2.0, 3.0, 4.0], [4])
    one = QelTensor([1.0] * 4, [4])
    zero = QelTensor([0.0] * 4, [4])
    out = QelTensor.zeros([4])
    g = QelGraph()
    g.add_layernorm(x, one, zero, out, 0)
    g.add_layernorm(x, one, zero, out, Half(0.0))
    with pytest.raises(TypeError):
        g.add_layernorm(x, one, zero, out, "0")
    with pytest.raises(TypeError):
        g.add_layernorm(x, one, zero, out, None)
    g.run()
    std = math.sqrt(5.0 / 4.0 + 0.0)
    assert_same(out.data, [(v - 2.5) / std * 1.0 + 0.0 for v in (1.0, 2.0, 3.0, 4.0)])


@pytest.mark.parametrize("bad", [1, None, 1.5, ["+"]], ids=repr)
def test_string_parameters_reject_non_str(bad):
    with pytest.raises(TypeError):
        QelTensor([1.0], [1], bad)
    with pytest.raises(TypeError):
        QelTensor.zeros([1], bad)
    t = QelTensor([1.0], [1])
    with pytest.raises(TypeError):
        t.device = bad
    assert t.device == "cpu"
    g = QelGraph()
    with pytest.raises(TypeError):
        g.add_binary(t, t, t, bad)
    g.run()
    assert t.data == [1.0]


@pytest.mark.parametrize("bad", [[1.0], 1.0, "t", object()], ids=lambda v: type(v).__name__)
def test_tensor_parameters_reject_non_tensors(bad):
    t = QelTensor([1.0], [1])
    g = QelGraph()
    with pytest.raises(TypeError):
        g.add_relu(bad, t)
    with pytest.raises(TypeError):
        g.add_cat([t, bad], t, 0)
    g.run()


def test_tensor_sequence_sources():
    a = QelTensor([1.0, 2.0], [2])
    b = QelTensor([3.0], [1])
    out1, out2 = QelTensor.zeros([3]), QelTensor.zeros([3])
    g = QelGraph()
    g.add_cat((a, b), out1, 0)
    g.add_cat((t for t in [b, a]), out2, -1)
    g.run()
    assert_same(out1.data, [1.0, 2.0, 3.0])
    assert_same(out2.data, [3.0, 1.0, 2.0])


# ---------------------------------------------------------------------------
# Results and inputs are copies
# ---------------------------------------------------------------------------


def test_returned_lists_are_copies():
    t = QelTensor([1.0, 2.0, 3.0], [3])
    d = t.data
    d[0] = 99.0
    d.append(4.0)
    lst = t.tolist()
    lst[1] = 99.0
    lst.clear()
    s = t.shape
    s[0] = 7
    s.append(1)
    assert t.data == [1.0, 2.0, 3.0]
    assert t.tolist() == [1.0, 2.0, 3.0]
    assert t.shape == [3]
    assert t.data is not t.data
    assert t.tolist() is not t.data
    assert t.size() == 3


def test_inputs_are_copied_in():
    d = [1.0, 2.0]
    s = [2]
    t = QelTensor(d, s)
    d[0] = 5.0
    s[0] = 9
    assert t.data == [1.0, 2.0]
    assert t.shape == [2]
    t.data = d
    d[1] = -1.0
    assert t.data == [5.0, 2.0]
    t.shape = s
    s.append(3)
    assert t.shape == [9]


def test_kernel_results_are_fresh_lists():
    a = [1.0, -2.0]
    r1 = qel_core.fast_relu(a)
    r1[0] = 42.0
    assert qel_core.fast_relu(a) == [1.0, 0.0]
    assert a == [1.0, -2.0]
    r = qel_core.fast_add(a, a)
    assert r is not a
    assert a == [1.0, -2.0]


def test_results_have_plain_python_types():
    t = QelTensor([1, 2], [2])
    assert all(type(v) is float for v in t.data)
    assert all(type(v) is float for v in t.tolist())
    assert type(t.size()) is int
    assert type(t.device) is str
    assert type(QelGraph().get_accuracy()) is float
    assert type(qel_core.fast_sum([1])) is float
    assert QelGraph().run() is None
    assert bits(qel_core.fast_sum([])) == 0
