"""Ways that once brought the interpreter down, or lost the caller's exception, through the
binding layer. Each case runs in a child interpreter, so that a crash fails its own test and not
the run; the child prints what it saw and the test reads it."""

import ast
import os
import shlex
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import pytest

# AddressSanitizer's operator new ends the process when memory runs out instead of throwing.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")

PRELUDE = """
import copy, gc, pickle, sys
import qel_core as q
from qel_core import QelGraph, QelTensor

def outcome(f):
    try:
        f()
    except BaseException as e:
        return type(e).__name__
    return "returned"
"""


def run_child(
    code: str, setup: str = "", timeout: float = 300, first: str = "", prelude: str = PRELUDE
) -> str:
    """Runs code after `first`, the prelude and setup in a fresh interpreter; returns its output,
    failing on a crash."""
    proc = subprocess.run(
        [sys.executable, "-c", first + prelude + setup + textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    assert proc.returncode == 0, f"child exited with {proc.returncode}:\n{proc.stderr[-3000:]}"
    return proc.stdout.strip()


# ---------------------------------------------------------------------------
# 1. Routes into pybind11's allocator and function records raise TypeError
# ---------------------------------------------------------------------------

REFUSED_ALLOCATIONS = {
    "pickle protocol 0, tensor": "pickle.dumps(QelTensor([1.0], [1]), 0)",
    "pickle protocol 1, tensor": "pickle.dumps(QelTensor([1.0], [1]), 1)",
    "pickle protocol 0, graph": "pickle.dumps(QelGraph(), 0)",
    "pickle protocol 1, graph": "pickle.dumps(QelGraph(), 1)",
    "pickle protocol 2, tensor": "pickle.dumps(QelTensor([1.0], [1]), 2)",
    "copy, graph": "copy.copy(QelGraph())",
    "__reduce__, tensor": "QelTensor([1.0], [1]).__reduce__()",
    "__reduce__, graph": "QelGraph().__reduce__()",
    "__reduce_ex__(0), tensor": "QelTensor([1.0], [1]).__reduce_ex__(0)",
    "__reduce_ex__(0), graph": "QelGraph().__reduce_ex__(0)",
    "common base called": "QelTensor.__base__()",
    "common base through __new__": "QelTensor.__new__(QelTensor.__base__)",
    "subclass of the common base": "type('X', (QelTensor.__base__,), {})()",
    "function-record type called": "type(q.fast_sum.__self__)()",
    "function-record type through __new__": (
        "type(q.fast_sum.__self__).__new__(type(q.fast_sum.__self__))"
    ),
}


@pytest.mark.parametrize("expr", REFUSED_ALLOCATIONS.values(), ids=REFUSED_ALLOCATIONS.keys())
def test_allocation_routes_raise_type_error(expr):
    assert run_child(f"print(outcome(lambda: {expr}))") == "TypeError"


def test_function_record_init_does_nothing():
    # Its own __init__ aborted; without it the record takes object's.
    out = run_child("""
        rec = q.fast_sum.__self__
        print(outcome(lambda: rec.__init__()), q.fast_sum([1.0, 2.0]))
    """)
    assert out == "returned 3.0"


def test_new_instances_still_work_after_refusals():
    out = run_child("""
        outcome(lambda: QelTensor.__base__())
        u = QelTensor.__new__(QelTensor)  # made by the same allocator, then constructed
        u.__init__([1.0, 2.0], [2])
        print(u.size(), QelTensor.zeros([2]).data, QelGraph().get_accuracy())
    """)
    assert out == "2 [0.0, 0.0] 0.0"


# ---------------------------------------------------------------------------
# 2. __class__ assignment never lets an object reach the engine as the wrong type
# ---------------------------------------------------------------------------

SUBCLASSES = """
class T(QelTensor): pass
class G(QelGraph): pass
class TG(QelTensor, QelGraph): pass
class GT(QelGraph, QelTensor): pass

def tensor(): return QelTensor([1.0, 2.0], [2])
def members(obj):
    # Every member of both classes called on obj, and obj as a tensor argument: the outcomes.
    uses = [lambda: QelTensor.size(obj), lambda: QelTensor.data.fget(obj),
            lambda: QelTensor.tolist(obj), lambda: QelTensor.data.fset(obj, [5.0]),
            lambda: QelGraph.run(obj), lambda: QelGraph.get_accuracy(obj),
            lambda: QelGraph.clear(obj), lambda: QelGraph().add_relu(obj, tensor()),
            lambda: QelGraph().add_cat([obj], tensor(), 0)]
    return {outcome(u) for u in uses}
"""

REFUSED_ASSIGNMENTS = {
    "tensor to graph": ("tensor()", "QelGraph"),
    "graph to tensor": ("QelGraph()", "QelTensor"),
    "tensor to the common base": ("tensor()", "QelTensor.__base__"),
    "unconstructed tensor to graph": ("QelTensor.__new__(QelTensor)", "QelGraph"),
    "tensor subclass to graph subclass": ("T([1.0], [1])", "G"),
    "graph subclass to tensor": ("G()", "QelTensor"),
    "tensor to its subclass": ("tensor()", "T"),
}


@pytest.mark.parametrize(
    ("make", "target"), REFUSED_ASSIGNMENTS.values(), ids=REFUSED_ASSIGNMENTS.keys()
)
def test_class_assignment_is_refused(make, target):
    out = run_child(
        f"""
        obj = {make}
        before = type(obj)
        def assign(): obj.__class__ = {target}
        print(outcome(assign), type(obj) is before)
        del obj
        gc.collect()
        print("dropped")
        """,
        SUBCLASSES,
    )
    assert out == "TypeError True\ndropped"


# CPython allows these: Python subclasses with the same first base look alike to it, although the
# object's storage holds the C++ objects of the class it was made as. Constructing in such an
# object is refused as well, so it keeps what it was made with.
ALLOWED_ASSIGNMENTS = {
    "tensor subclass to tensor-and-graph": ("T([1.0], [1])", "TG", "None"),
    "tensor-and-graph to tensor subclass": ("TG()", "T", "None"),
    "unconstructed, then the graph constructed in it": (
        "T.__new__(T)",
        "TG",
        "QelGraph.__init__(obj)",
    ),
    "unconstructed, then the tensor constructed in it": (
        "G.__new__(G)",
        "GT",
        "QelTensor.__init__(obj, [1.0, 2.0, 3.0], [3])",
    ),
}


@pytest.mark.parametrize(
    ("make", "target", "then"), ALLOWED_ASSIGNMENTS.values(), ids=ALLOWED_ASSIGNMENTS.keys()
)
def test_object_whose_storage_mismatches_its_class_is_refused_and_dropped_safely(
    make, target, then
):
    out = run_child(
        f"""
        def init_tg(self):
            QelTensor.__init__(self, [1.0], [1])
            QelGraph.__init__(self)
        TG.__init__ = init_tg
        obj = {make}
        obj.__class__ = {target}
        print(outcome(lambda: {then}))
        print(sorted(members(obj)))
        del obj
        gc.collect()
        print("dropped")
        """,
        SUBCLASSES,
    )
    then_outcome = "returned" if then == "None" else "TypeError"
    assert out == f"{then_outcome}\n['TypeError']\ndropped"


@pytest.mark.parametrize("new_bases", ["(GT,)", "(QelGraph,)", "(G,)"])
def test_bases_of_a_subclass_cannot_be_assigned(new_bases):
    # pybind11 works out a class's bound types once: with GT as a base, X would pass for a
    # QelTensor subclass without holding a tensor, and QelTensor.__init__ aborted on it.
    out = run_child(
        f"""
        class X(G): pass
        x = X.__new__(X)
        def assign(): X.__bases__ = {new_bases}
        print(outcome(assign), X.__bases__ == (G,))
        print(outcome(lambda: QelTensor.__init__(x, [1.0], [1])))
        QelGraph.__init__(x)
        print(x.get_accuracy())
        """,
        SUBCLASSES,
    )
    assert out == "TypeError True\nTypeError\n0.0"


# Two Python subclasses whose bound types are the same, in the same order, share a layout: an
# object moves between them and keeps working, and back again.
def test_object_moved_between_classes_of_the_same_layout_keeps_working():
    out = run_child(
        """
        class T2(QelTensor): pass
        class TG2(T, QelGraph): pass
        t = T([1.0, -2.0], [2])
        t.__class__ = T2
        print(t.data, t.size())
        b = TG.__new__(TG)
        QelTensor.__init__(b, [3.0], [1]); QelGraph.__init__(b)
        b.__class__ = TG2
        b.add_relu(b, b); b.run()
        print(b.data, sorted(members(b)) != ['TypeError'])
        """,
        SUBCLASSES,
    )
    assert out == "[1.0, -2.0] 2\n[3.0] True"


# The fault as it was found: two classes that CPython lets an object move between hold the same
# bound types in opposite orders, so the engine would take the tensor's values for the graph's
# pointers. Each member must refuse the object, the object must drop cleanly, and moving it back
# makes it usable again.
OPPOSITE_ORDERS = """
import struct
class Ts(QelTensor): __slots__ = ()
class Gs(QelGraph): __slots__ = ()
class A(Ts, QelGraph):
    def __init__(self):
        pointer = struct.unpack("d", (0x4141414141414141).to_bytes(8, "little"))[0]
        QelTensor.__init__(self, [pointer], [1])
        QelGraph.__init__(self)
class B(Ts, Gs): pass
"""


@pytest.mark.parametrize("first_look", ["A", "B"])
def test_classes_whose_bound_types_come_in_another_order_do_not_share_storage(first_look):
    out = run_child(
        f"""
        {first_look}.__mro__  # which class pybind11 describes first does not matter
        a = A()
        a.__class__ = B
        print(sorted(members(a)))
        a.__class__ = A
        print(a.size(), QelGraph.get_accuracy(a))
        a.__class__ = B
        del a
        gc.collect()
        print("dropped")
        """,
        SUBCLASSES + OPPOSITE_ORDERS,
    )
    assert out == "['TypeError']\n1 0.0\ndropped"


# glibc's count of the bytes in use, which C++ objects that are never destroyed keep growing.
MALLOC_IN_USE = """
import ctypes
class MallInfo2(ctypes.Structure):
    _fields_ = [(n, ctypes.c_size_t) for n in
                "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost"
                .split()]
libc = ctypes.CDLL(None)
libc.mallinfo2.restype = MallInfo2
def in_use(): return libc.mallinfo2().uordblks
"""

MOVED_OBJECTS = {
    "tensor in a tensor-and-graph class": "o = T([1.0] * 16, [16]); o.__class__ = TG",
    "tensor and graph, opposite order": "o = A(); o.__class__ = B",
    "graph made by __new__, refused construction": (
        "o = G.__new__(G); o.__class__ = GT; outcome(lambda: QelTensor.__init__(o, [1.0], [1]))"
    ),
}


@pytest.mark.skipif(UNDER_ASAN, reason="glibc's allocator counts are not ASan's")
@pytest.mark.parametrize("make", MOVED_OBJECTS.values(), ids=MOVED_OBJECTS.keys())
def test_objects_moved_to_another_layout_release_what_they_hold(make):
    # Each object holds a tensor of 16 values or a graph; 20000 of them leaked were megabytes.
    out = run_child(
        f"""
        def round_trip():
            {make}
            del o
        for _ in range(2000): round_trip()
        gc.collect()
        before = in_use()
        for _ in range(20000): round_trip()
        gc.collect()
        print(in_use() - before < 200_000)
        """,
        SUBCLASSES + OPPOSITE_ORDERS + MALLOC_IN_USE,
    )
    assert out == "True"


REFERENCE_COUNTED = {
    "tensor subclass": ("T", "o = T([1.0], [1])"),
    "graph subclass": ("G", "o = G()"),
    "both, tensor first": ("TG", "o = TG.__new__(TG); QelTensor.__init__(o, [1.0], [1])"),
    "both, graph first": ("GT", "o = GT.__new__(GT); QelGraph.__init__(o)"),
    "moved within its layout": ("T", "o = T([1.0], [1]); o.__class__ = T2"),
    "moved within its layout, the class it went to": ("T2", "o = T([1.0], [1]); o.__class__ = T2"),
    "moved to another layout": ("T", "o = T([1.0], [1]); o.__class__ = TG"),
    "moved to another layout, the class it went to": ("TG", "o = T([1.0], [1]); o.__class__ = TG"),
    "unconstructed": ("G", "o = G.__new__(G)"),
}


@pytest.mark.parametrize(("cls", "make"), REFERENCE_COUNTED.values(), ids=REFERENCE_COUNTED.keys())
def test_released_instances_leave_no_reference_to_their_classes(cls, make):
    # Each instance of a Python subclass holds a reference to its class, and the table of the
    # classes instances were allocated as holds one more until the instance is released.
    out = run_child(
        f"""
        class T2(QelTensor): pass
        def round_trip():
            {make}
            del o
        round_trip()
        gc.collect()
        before = sys.getrefcount({cls})
        for _ in range(1000): round_trip()
        gc.collect()
        print(sys.getrefcount({cls}) - before)
        """,
        SUBCLASSES,
    )
    assert out == "0"


def test_multiple_inheritance_from_both_classes_still_works():
    out = run_child(
        """
        class Both(QelTensor, QelGraph):
            def __init__(self):
                QelTensor.__init__(self, [-1.0, 2.0], [2])
                QelGraph.__init__(self)
        b = Both()
        b.add_relu(b, b)
        b.run()
        print(b.data, b.size(), b.get_accuracy())
        """,
        SUBCLASSES,
    )
    assert out == "[0.0, 2.0] 2 0.0"


# ---------------------------------------------------------------------------
# 3. Memory exhaustion is MemoryError, at every allocation a call makes
# ---------------------------------------------------------------------------

# Each call is repeated with the k-th Python allocation after its start made to fail, for every k
# until the call gets through untouched; each attempt must return the right value or raise
# MemoryError, and must leave the objects it was given as they were.
SWEEP = """
import _testcapi

t = QelTensor([1.0, -2.0, 3.5], [3], "cpu")
g = QelGraph()
out = QelTensor.zeros([3])

def check(call, expected, state=lambda: None):
    for k in range(100000):
        before = state()
        _testcapi.set_nomemory(k, k + 1)
        try:
            result = call()
        except MemoryError:
            result = MemoryError
        finally:
            _testcapi.remove_mem_hooks()
        if result is MemoryError:
            assert state() == before, (k, state(), before)
        else:
            assert result == expected, (k, result, expected)
            if k > 200:  # well past the last allocation the call makes
                print("swept", k)
                return
    raise AssertionError("the call never got through")

# What a call raises, or whether it returns, with each allocation failing in turn.
def outcomes(call, attempts=300):
    seen = set()
    for k in range(attempts):
        _testcapi.set_nomemory(k, k + 1)
        try:
            call()
        except BaseException as e:
            _testcapi.remove_mem_hooks()
            seen.add(type(e).__name__)
        else:
            _testcapi.remove_mem_hooks()
            seen.add("returned")
    return sorted(seen)
"""

SWEEPS = {
    "constructor": "check(lambda: QelTensor([1.0, 2.0], [2], 'gpu').tolist(), [1.0, 2.0])",
    "data": "check(lambda: t.data, [1.0, -2.0, 3.5])",
    "tolist": "check(lambda: t.tolist(), [1.0, -2.0, 3.5])",
    "shape": "check(lambda: QelTensor([], [4, 1000000]).shape, [4, 1000000])",
    "device": "check(lambda: t.device, 'cpu')",
    "size": "check(lambda: QelTensor([], [1000, 1000]).size(), 1000000)",
    "set data": "check(lambda: setattr(t, 'data', (7.0, 8.0)), None, t.tolist)\n"
    "assert t.data == [7.0, 8.0]",
    "set shape": "check(lambda: setattr(out, 'shape', [1000, 3]), None, lambda: out.shape)\n"
    "assert out.shape == [1000, 3]",
    "set device": "check(lambda: setattr(out, 'device', 'npu:7 ü'), None, lambda: out.device)\n"
    "assert out.device == 'npu:7 ü'",
    # pybind11 interns every parameter name while it matches keywords, and crashed when that
    # allocation failed.
    "constructor by keyword": (
        "check(lambda: QelTensor(shape=[2], data=[1.0, 2.0]).tolist(), [1.0, 2.0])"
    ),
    "zeros by keyword": "check(lambda: QelTensor.zeros(device='x', shape=[1]).device, 'x')",
    "randn by keyword": "check(lambda: QelTensor.randn([1], device='d', scale=0.0).data, [0.0])",
    "zeros": "check(lambda: QelTensor.zeros([2, 2], 'x').data, [0.0] * 4)",
    "randn": "check(lambda: QelTensor.randn([2], 0.0).data, [0.0, 0.0])",
    "builders and run": (
        "check(lambda: (g.clear(), g.add_relu(t, out), g.add_binary(out, t, out, '+'),"
        " g.add_accuracy(t, t), g.run(), out.data, g.get_accuracy())[-2:],"
        " ([2.0, -2.0, 7.0], 0.0), t.tolist)"
    ),
    "fast_add": "check(lambda: q.fast_add([1.0, 2.0], (3.0, 4.0)), [4.0, 6.0])",
    "fast_relu": "check(lambda: q.fast_relu(x for x in [1.0, -2.0]), [1.0, 0.0])",
    "fast_sum": "check(lambda: q.fast_sum({1.5: 0, 2.25: 0}.keys()), 3.75)",
    "fast_matmul": "check(lambda: q.fast_matmul([1, 2, 3, 4], [2, 2], [5, 6, 7, 8], [2, 2]),"
    " [19.0, 22.0, 43.0, 50.0])",
    "fast_layernorm": "check(lambda: q.fast_layernorm([1, 2, 3, 4], [1, 1], [0, 0], 2, 2, 0.0),"
    " [-1.0, 1.0, -1.0, 1.0])",
    "fast_embedding": "check(lambda: q.fast_embedding([1, 0], [10, 11, 20, 21], 2, 2),"
    " [20.0, 21.0, 10.0, 11.0])",
    "fast_log_softmax": "check(lambda: q.fast_log_softmax([0.0, 0.0], [2], 0),"
    " [-0.6931471805599453] * 2)",
}


@pytest.mark.parametrize("call", SWEEPS.values(), ids=SWEEPS.keys())
def test_every_failed_allocation_raises_memory_error(call):
    pytest.importorskip("_testcapi")
    assert run_child(SWEEP + call).startswith("swept")


# (Old pickle protocols reach the common base through copyreg, which itself can lose an
# exception when an allocation fails, for pure Python classes too; the base is called directly.)
REFUSED_CALLS = {
    "common base, as old pickle protocols call it": "QelTensor.__base__(QelGraph())",
    "function-record type": "type(q.fast_sum.__self__)()",
    "argument of the wrong type": "q.fast_sum('x')",
    "instance that never ran __init__": "QelTensor.__new__(QelTensor).size()",
    # The message of a mismatch shows long arguments cut, which allocates on its own.
    "long argument of the wrong type": "q.fast_sum([0.5] * 1000 + ['x'])",
    "long value for a property": "setattr(t, 'shape', [0.5] * 1000)",
    "unknown keyword": "QelTensor.zeros([1], size=2)",
}


@pytest.mark.parametrize("call", REFUSED_CALLS.values(), ids=REFUSED_CALLS.keys())
def test_refusals_survive_failed_allocations(call):
    pytest.importorskip("_testcapi")
    assert run_child(SWEEP + f"print(outcomes(lambda: {call}))") == "['MemoryError', 'TypeError']"


def test_pickling_a_bound_function_survives_failed_allocations():
    # pybind11 pickles a bound function through its record's __reduce_ex__, which threw a C++
    # exception through the C API when memory ran out. (pybind11 itself reports a failed lookup
    # of the module's name as RuntimeError.)
    out = run_child(SWEEP + "print(outcomes(lambda: pickle.dumps(q.fast_sum)))")
    assert (
        {"MemoryError", "returned"}
        <= set(ast.literal_eval(out))
        <= {"MemoryError", "RuntimeError", "returned"}
    )


# ---------------------------------------------------------------------------
# 4. Conversions keep the caller's exceptions
# ---------------------------------------------------------------------------

RAISERS = """
class Float:
    def __init__(self, exc): self.exc = exc
    def __float__(self): raise self.exc

class Index:
    def __init__(self, exc): self.exc = exc
    def __index__(self): raise self.exc

class Length:
    def __init__(self, exc): self.exc = exc
    def __len__(self): raise self.exc
    def __getitem__(self, i): return 1.0

def generator(exc):
    yield 1
    raise exc

class Custom(BaseException):
    pass

# Each use converts `bad`, an object whose conversion raises `exc`.
USES = {
    "data element": lambda exc: QelTensor([1.0, Float(exc)], [2]),
    "data setter": lambda exc: setattr(QelTensor([1.0], [1]), "data", [Float(exc)]),
    "shape element": lambda exc: QelTensor([1.0], [Index(exc)]),
    "zeros shape": lambda exc: QelTensor.zeros([1, Index(exc)]),
    "randn scale": lambda exc: QelTensor.randn([1], Float(exc)),
    "axis": lambda exc: QelGraph().add_log_softmax(tensor, tensor, Index(exc)),
    "eps": lambda exc: QelGraph().add_layernorm(tensor, tensor, tensor, tensor, Float(exc)),
    "kernel element": lambda exc: q.fast_sum([1.0, Float(exc)]),
    "kernel count": lambda exc: q.fast_layernorm([1.0], [1.0], [0.0], Index(exc), 1, 0.0),
    "kernel axis": lambda exc: q.fast_log_softmax([1.0], [1], Index(exc)),
    "length": lambda exc: q.fast_relu(Length(exc)),
    "generator": lambda exc: q.fast_add(generator(exc), [1.0, 2.0]),
    "shape generator": lambda exc: QelTensor([], generator(exc)),
    "tensor sequence": lambda exc: QelGraph().add_cat(generator(exc), tensor, 0),
}
tensor = QelTensor([1.0], [1])
"""


@pytest.mark.parametrize(
    "exc", ["KeyboardInterrupt", "SystemExit", "MemoryError", "RecursionError", "Custom"]
)
def test_exceptions_that_are_not_ordinary_errors_propagate_unchanged(exc):
    out = run_child(
        f"""
        for name, use in USES.items():
            raised = {exc}("the caller's own")
            try:
                use(raised)
            except BaseException as e:
                assert e is raised, (name, repr(e))
            else:
                raise AssertionError(name + " returned")
        print("ok")
        """,
        RAISERS,
    )
    assert out == "ok"


@pytest.mark.parametrize("exc", ["ValueError", "ZeroDivisionError", "StopIteration", "OSError"])
def test_ordinary_errors_reject_the_argument(exc):
    out = run_child(
        f"""
        print({{outcome(lambda: use({exc}("not convertible"))) for use in USES.values()}})
        """,
        RAISERS,
    )
    assert out == "{'TypeError'}"


@pytest.mark.parametrize("exc", ["ValueError", "ZeroDivisionError", "OSError", "LookupError"])
def test_the_rejected_arguments_type_error_shows_the_callers_error(exc):
    # The TypeError stays pybind11's own (its message names the call), and what the caller's
    # code raised during the conversion is its __context__.
    out = run_child(
        f"""
        for name, use in USES.items():
            raised = {exc}("the caller's own")
            try:
                use(raised)
            except TypeError as e:
                assert "incompatible" in str(e) and "Invoked with:" in str(e), (name, str(e))
                assert e.__context__ is raised, (name, repr(e.__context__))
                assert e.__cause__ is None and not e.__suppress_context__, name
            else:
                raise AssertionError(name + " returned")
        print("ok")
        """,
        RAISERS,
    )
    assert out == "ok"


CONTEXTS = {
    # A value of the wrong kind is refused by the C API, not by the caller's code: nothing to show.
    "a str element": ("q.fast_sum(['x'])", "None"),
    "an object for a tensor": ("QelGraph().add_relu(object(), tensor)", "None"),
    # A call made inside a conversion keeps its own error, and leaves the outer call's alone.
    "a failing call inside a conversion": (
        "q.fast_sum([Nested(ValueError('own'))])",
        "ValueError('own')",
    ),
    "a call inside a conversion that succeeds": ("q.fast_sum([Nested(None)])", "returned"),
}


@pytest.mark.parametrize(("expr", "context"), CONTEXTS.values(), ids=CONTEXTS.keys())
def test_the_context_is_the_callers_error_only(expr, context):
    out = run_child(
        f"""
        class Nested:
            def __init__(self, exc): self.exc = exc
            def __float__(self):
                try:
                    q.fast_sum(["inner"])
                except TypeError as inner:
                    assert inner.__context__ is None
                if self.exc is not None:
                    raise self.exc
                return q.fast_sum([1.0, 2.0])
        try:
            print(({expr}) and "returned")
        except TypeError as e:
            print(repr(e.__context__))
        """,
        RAISERS,
    )
    assert out == context


UNCONVERTIBLE = {
    "two-dimensional memoryview": "q.fast_sum(memoryview(bytes(32)).cast('d', (2, 2)))",
    "two-dimensional memoryview as a shape": (
        "QelTensor([], memoryview(bytes(16)).cast('q', (2, 1)))"
    ),
    "lone surrogate as device": "QelTensor([1.0], [1], '\\ud800')",
}


@pytest.mark.parametrize("expr", UNCONVERTIBLE.values(), ids=UNCONVERTIBLE.keys())
def test_unconvertible_arguments_raise_type_error(expr):
    assert run_child(f"print(outcome(lambda: {expr}))") == "TypeError"


TOO_LONG = {
    "range(2**62) as data": "q.fast_sum(range(2**62))",
    "range(2**63) as data": "q.fast_relu(range(2**63))",
    "range(2**62) as a shape": "QelTensor([], range(2**62))",
    "range(2**62) of tensors": "QelGraph().add_cat(range(2**62), QelTensor([1.0], [1]), 0)",
    "range(2**40) as data": pytest.param(
        "q.fast_sum(range(2**40))",
        marks=pytest.mark.skipif(UNDER_ASAN, reason="8 TiB cannot be refused under ASan"),
    ),
}


@pytest.mark.parametrize("expr", TOO_LONG.values(), ids=TOO_LONG.keys())
def test_a_sequence_too_long_to_hold_raises_memory_error(expr):
    assert run_child(f"print(outcome(lambda: {expr}))") == "MemoryError"


# ---------------------------------------------------------------------------
# 5. Construction is not re-entrant
# ---------------------------------------------------------------------------

# Each call converts an argument whose conversion constructs `obj` first, with other values.
REENTRY = """
class S(QelTensor):
    def __new__(cls, *args):
        return obj

def reenter():
    QelTensor.__init__(obj, [1.0, 2.0], [2])

class Float:
    def __float__(self):
        reenter()
        return 7.0

class Index:
    def __index__(self):
        reenter()
        return 2

def values():
    reenter()
    yield 7.0
    yield 8.0

def extents():
    reenter()
    yield 2
"""

REENTRANT_CALLS = {
    "generator as data": ("QelTensor", "QelTensor.__init__(obj, values(), [2])"),
    "__float__ of a value": ("QelTensor", "QelTensor.__init__(obj, [Float(), 8.0], [2])"),
    "__index__ of an extent": ("QelTensor", "QelTensor.__init__(obj, [7.0, 8.0], [Index()])"),
    "generator as shape": ("QelTensor", "QelTensor.__init__(obj, [7.0, 8.0], extents())"),
    "subclass whose __new__ hands out the object": ("S", "S(values(), [2])"),
}


@pytest.mark.parametrize(("cls", "call"), REENTRANT_CALLS.values(), ids=REENTRANT_CALLS.keys())
def test_init_refuses_an_object_initialised_while_its_arguments_converted(cls, call):
    # The first construction stands: the object holds one tensor, which the graph sees too.
    out = run_child(
        f"""
        obj = QelTensor.__new__({cls})
        print(outcome(lambda: {call}))
        out = QelTensor.zeros([2])
        g = QelGraph()
        g.add_relu(obj, out)
        g.run()
        print(obj.data, out.data)
        del obj, g
        gc.collect()
        print("dropped")
        """,
        REENTRY,
    )
    assert out == "TypeError\n[1.0, 2.0] [1.0, 2.0]\ndropped"


@pytest.mark.parametrize("first_look", ["A", "B"])
def test_init_refuses_an_object_whose_class_changed_while_its_arguments_converted(first_look):
    # pybind11 finds where the tensor goes before converting the arguments, with the bound
    # types of the class the object has then; a conversion that moves the object to a class of
    # another layout puts the tensor elsewhere.
    out = run_child(
        f"""
        {first_look}.__mro__
        a = A.__new__(A)
        def away():
            a.__class__ = B
            yield 1.0
        print(outcome(lambda: QelTensor.__init__(a, away(), [1])), type(a).__name__)
        a.__class__ = A
        QelTensor.__init__(a, [2.0], [1])
        QelGraph.__init__(a)
        print(a.data, a.size(), a.get_accuracy())
        del a
        gc.collect()
        print("dropped")
        """,
        SUBCLASSES + OPPOSITE_ORDERS,
    )
    assert out == "TypeError B\n[2.0] 1 0.0\ndropped"


def test_init_refuses_an_object_of_another_layout_before_converting_its_arguments():
    # pybind11 looks into the object's storage with its current class's bound types before the
    # arguments are converted: that storage was laid out for other ones.
    out = run_child(
        """
        a = A.__new__(A)
        a.__class__ = B
        values = (v for v in [1.0])  # consumed by a conversion
        print(outcome(lambda: QelTensor.__init__(a, values, [1])), list(values))
        a.__class__ = A
        QelTensor.__init__(a, [2.0], [1])
        print(a.data)
        """,
        SUBCLASSES + OPPOSITE_ORDERS,
    )
    assert out == "TypeError [1.0]\n[2.0]"


# ---------------------------------------------------------------------------
# 6. A failing conversion runs the user's code once
# ---------------------------------------------------------------------------

COUNTED = """
calls = []

class Float:
    def __init__(self, exc): self.exc = exc
    def __float__(self):
        calls.append(1)
        raise self.exc

class Index:
    def __init__(self, exc): self.exc = exc
    def __index__(self):
        calls.append(1)
        raise self.exc

tensor = QelTensor([1.0], [1])
USES = {
    "data element": lambda exc: QelTensor([1.0, Float(exc)], [2]),
    "data setter": lambda exc: setattr(tensor, "data", [Float(exc)]),
    "randn scale": lambda exc: QelTensor.randn([1], Float(exc)),
    "eps": lambda exc: QelGraph().add_layernorm(tensor, tensor, tensor, tensor, Float(exc)),
    "kernel element": lambda exc: q.fast_sum([Float(exc)]),
    "shape element": lambda exc: QelTensor([1.0], [Index(exc)]),
    "zeros shape": lambda exc: QelTensor.zeros([Index(exc)]),
    "axis": lambda exc: QelGraph().add_log_softmax(tensor, tensor, Index(exc)),
    "kernel count": lambda exc: q.fast_layernorm([1.0], [1.0], [0.0], Index(exc), 1, 0.0),
}
"""


@pytest.mark.parametrize("exc", ["ValueError", "TimeoutError", "ZeroDivisionError"])
def test_a_conversion_that_raises_runs_once(exc):
    out = run_child(
        f"""
        for name, use in USES.items():
            calls.clear()
            print(name, outcome(lambda: use({exc}())), len(calls))
        """,
        COUNTED,
    )
    assert out.splitlines() == [f"{name} TypeError 1" for name in USES_NAMES]


USES_NAMES = [
    "data element",
    "data setter",
    "randn scale",
    "eps",
    "kernel element",
    "shape element",
    "zeros shape",
    "axis",
    "kernel count",
]


@pytest.mark.parametrize("use", ["q.fast_sum([x])", "QelTensor([x], [1])", "QelTensor([], [1, x])"])
def test_a_conversion_that_recurses_raises_recursion_error_at_once(use):
    # Each level of __float__ (or __index__) converts its own object again, as float() would
    # recurse: the call raises RecursionError after one attempt per level, where a second
    # attempt per level took 2**levels calls.
    out = run_child(
        f"""
        calls = []
        class R:
            def __float__(self):
                calls.append(1)
                x = self
                return {use}
            def __index__(self):
                calls.append(1)
                x = self
                return {use}
        x = R()
        print(outcome(lambda: {use}), len(calls) <= sys.getrecursionlimit())
        """,
        timeout=60,
    )
    assert out == "RecursionError True"


def test_an_exception_from_a_signal_handler_during_a_conversion_is_not_swallowed():
    # The handler's TimeoutError ends the first __float__; the call must fail, not try again and
    # return the second attempt's value.
    out = run_child("""
        import signal
        def alarm(*_): raise TimeoutError("too slow")
        signal.signal(signal.SIGALRM, alarm)
        calls = []
        class Slow:
            def __float__(self):
                calls.append(1)
                if len(calls) == 1:
                    signal.setitimer(signal.ITIMER_REAL, 0.01)
                    while True:
                        pass
                return 1.0
        print(outcome(lambda: q.fast_sum([Slow()])), len(calls))
    """)
    assert out == "TypeError 1"


# ---------------------------------------------------------------------------
# 7. Every buffer export is released, also when the copy cannot be allocated
# ---------------------------------------------------------------------------

HUGE_VIEWS = """
import numpy as np
from numpy.lib.stride_tricks import as_strided
def huge(base):
    # 2**40 doubles that all share one: the copy needs 8 TiB.
    return as_strided(base, shape=(2**40,), strides=(0,))
"""

HUGE_BUFFERS = {
    "NumPy array over a bytearray": (
        "owner = bytearray(8)",
        "q.fast_sum(huge(np.frombuffer(owner)))",
        "owner.extend(b'x')",  # a bytearray with an export left cannot resize
    ),
    "memoryview": (
        "owner = memoryview(huge(np.zeros(1)))",
        "q.fast_sum(owner)",
        "owner.release()",  # a memoryview with an export left cannot be released
    ),
    "tensor data": (
        "owner = bytearray(8)",
        "QelTensor(huge(np.frombuffer(owner)), [1])",
        "owner.extend(b'x')",
    ),
}


@pytest.mark.skipif(UNDER_ASAN, reason="8 TiB cannot be refused under ASan")
@pytest.mark.parametrize(("make", "call", "check"), HUGE_BUFFERS.values(), ids=HUGE_BUFFERS.keys())
def test_a_buffer_whose_copy_cannot_be_allocated_is_released(make, call, check):
    out = run_child(
        f"""
        {make}
        print(outcome(lambda: {call}))
        gc.collect()
        print(outcome(lambda: {check}))
        """,
        HUGE_VIEWS,
    )
    assert out == "MemoryError\nreturned"


# ---------------------------------------------------------------------------
# 8. Pickling and allocation with other modules on the same pybind11
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("protocol", range(6))
@pytest.mark.parametrize("function", ["QelTensor.zeros", "QelTensor.randn"])
def test_pickling_a_static_method_raises_type_error(function, protocol):
    assert run_child(f"print(outcome(lambda: pickle.dumps({function}, {protocol})))") == (
        "TypeError"
    )


def test_every_bound_class_allocates_through_the_checked_allocator(neighbour):
    # Another library built on the same pybind11 registers its classes first. Each bound class
    # holds the checked allocator in its own slot (tp_new, after tp_base: checked through the
    # base's address), and allocating through it reports a failed allocation as MemoryError.
    pytest.importorskip("_testcapi")
    out = run_child(
        """
        class T(QelTensor): pass
        classes = [QelTensor, QelGraph, T]
        assert all(slot(c, "tp_base") == id(c.__base__) for c in classes)
        print(len({slot(c, "tp_new") for c in classes}))
        for c in classes:
            print(outcomes(lambda: c.__new__(c)))
        """,
        SWEEP + SLOTS,
        first=neighbour + "import neighbour\n",
    )
    assert out.splitlines() == ["1"] + ["['MemoryError', 'returned']"] * 3


# ---------------------------------------------------------------------------
# 9. A module of its own: other libraries on the same pybind11 behave as without qel_core
# ---------------------------------------------------------------------------

NEIGHBOUR_SOURCE = Path(__file__).parent / "neighbour" / "neighbour.cpp"


@pytest.fixture(scope="session")
def neighbour(tmp_path_factory):
    """Builds tests/neighbour (a module of another library on the same pybind11, with
    pybind11's default internals) and returns the line that lets a child import it."""
    pybind11 = pytest.importorskip("pybind11")
    out_dir = tmp_path_factory.mktemp("neighbour")
    target = out_dir / f"neighbour{sysconfig.get_config_var('EXT_SUFFIX')}"
    compiler = shlex.split(os.environ.get("CXX", "c++"))
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}  # no sanitizer in the compiler
    subprocess.run(
        [
            *compiler,
            "-std=c++17",
            "-O1",
            "-shared",
            "-fPIC",
            f"-I{pybind11.get_include()}",
            f"-I{sysconfig.get_paths()['include']}",
            str(NEIGHBOUR_SOURCE),
            "-o",
            str(target),
        ],
        check=True,
        env=env,
        capture_output=True,
    )
    return f"import sys; sys.path.insert(0, {str(out_dir)!r})\n"


# Offsets in CPython 3.12's PyTypeObject on 64-bit targets.
SLOTS = """
import ctypes
OFFSETS = {"tp_dealloc": 48, "tp_setattro": 152, "tp_base": 256, "tp_new": 312, "tp_free": 320}
def slot(cls, name): return ctypes.c_void_p.from_address(id(cls) + OFFSETS[name]).value
"""

# What the neighbour's classes and functions do, one line per use.
NEIGHBOUR_USES = """
import neighbour as nb

class S(nb.Counter): pass
class Both(nb.Counter, nb.Label): pass

def both():
    b = Both.__new__(Both)
    nb.Counter.__init__(b, 1)
    nb.Label.__init__(b, "y")
    return b.value, b.text

def rebase_same():
    S.__bases__ = (nb.Counter,)
    return S.__bases__

def rebase_other():
    class A(nb.Counter): pass
    class B(nb.Counter): pass
    class C(A): pass
    C.__bases__ = (B,)
    return [k.__name__ for k in C.__mro__]

USES = {
    "construct": lambda: (nb.Counter(3).value, nb.Label("x").text),
    "subclass": lambda: S(4).value,
    "both bases": both,
    "__bases__ the same": rebase_same,
    "__bases__ another": rebase_other,
    "class attribute": lambda: setattr(S, "extra", 5) or S.extra,
    "__new__": lambda: type(nb.Counter.__new__(nb.Counter)).__name__,
    "__new__ of a subclass": lambda: type(S.__new__(S)).__name__,
    "function": lambda: nb.twice(21),
    "function refusing an argument": lambda: nb.twice("x"),
    "pickled function": lambda: pickle.loads(pickle.dumps(nb.twice))(2),
    "copy": lambda: copy.copy(nb.Counter(7)).value,
    "deepcopy": lambda: copy.deepcopy(nb.Counter(8)).value,
    **{f"pickle {p}": (lambda p=p: pickle.loads(pickle.dumps(nb.Counter(5), p)).value)
       for p in range(2, 6)},
}

def transcript():
    for name, use in USES.items():
        try:
            result = repr(use())
        except Exception as e:
            result = f"{type(e).__name__}: {e}"
        print(name, "->", result)
"""


def neighbour_transcript(neighbour, qel_core_first):
    code = "transcript()"
    if qel_core_first is None:
        return run_child(code, NEIGHBOUR_USES, first=neighbour, prelude="import copy, pickle\n")
    first = neighbour + ("import qel_core\n" if qel_core_first else "")
    return run_child(code, NEIGHBOUR_USES, first=first)


@pytest.mark.xdist_group("neighbour")
@pytest.mark.parametrize("qel_core_first", [True, False], ids=["qel_core first", "qel_core later"])
def test_another_pybind11_module_behaves_as_without_qel_core(neighbour, qel_core_first):
    alone = neighbour_transcript(neighbour, None)
    assert "__bases__ another -> ['C', 'B', 'Counter'" in alone
    assert neighbour_transcript(neighbour, qel_core_first) == alone


@pytest.mark.xdist_group("neighbour")
def test_importing_qel_core_changes_no_slot_of_another_module(neighbour):
    out = run_child(
        """
        import neighbour as nb
        class S(nb.Counter): pass
        types = [nb.Counter, nb.Label, S, nb.Counter.__base__, type(nb.Counter)]
        def slots(): return [[slot(t, name) for name in OFFSETS] for t in types]
        before = slots()
        import qel_core
        print(slots() == before, type(qel_core.QelTensor) is type(nb.Counter))
        """,
        SLOTS,
        first=neighbour,
        prelude="",
    )
    assert out == "True False"


MIXED_CLASSES = {
    "neighbour first": "class X(nb.Counter, {cls}): pass",
    "qel_core first": "class X({cls}, nb.Counter): pass",
    "a metaclass of both": (
        "class M(type(nb.Counter), type({cls})): pass\n"
        "class X(nb.Counter, {cls}, metaclass=M): pass"
    ),
}


@pytest.mark.xdist_group("neighbour")
@pytest.mark.parametrize("cls", ["QelTensor", "QelGraph"])
@pytest.mark.parametrize("mixed", MIXED_CLASSES.values(), ids=MIXED_CLASSES.keys())
def test_a_class_of_both_modules_cannot_be_made(neighbour, mixed, cls):
    # Our classes and the neighbour's have metaclasses and instance layouts of their own.
    out = run_child(
        f"""
        import neighbour as nb
        def make():
            {mixed.format(cls=cls).replace(chr(10), chr(10) + " " * 12)}
        print(outcome(make))
        """,
        first=neighbour,
    )
    assert out == "TypeError"


@pytest.mark.xdist_group("neighbour")
def test_objects_cannot_move_between_the_modules(neighbour):
    out = run_child(
        """
        import neighbour as nb
        class S(nb.Counter): pass
        class T(QelTensor): pass
        def to_ours(): S(1).__class__ = T
        def to_theirs(): T([1.0], [1]).__class__ = S
        print(outcome(to_ours), outcome(to_theirs))
        """,
        first=neighbour,
    )
    assert out == "TypeError TypeError"


# The finding as it was reported, with contourpy (which matplotlib installs): a class of
# contourpy's and ours, given an object of contourpy's, was released as ours.
@pytest.mark.parametrize("cls", ["QelTensor", "QelGraph"])
def test_a_class_of_contourpy_and_ours_cannot_be_made(cls):
    pytest.importorskip("contourpy")
    out = run_child(
        f"""
        import contourpy._contourpy as cp
        class Foreign2(cp.LineType, cp.FillType): pass
        def make():
            class WithQel(cp.LineType, {cls}): pass
        print(outcome(make))
        obj = Foreign2.__new__(Foreign2)
        cp.LineType.__init__(obj, 101)
        cp.FillType.__init__(obj, 201)
        del obj
        gc.collect()
        print("dropped")
        """
    )
    assert out == "TypeError\ndropped"


# ---------------------------------------------------------------------------
# 10. Classes whose method resolution order and bases disagree have no instances
# ---------------------------------------------------------------------------

# CPython's instance checks follow a class's MRO, which a metaclass computes as it likes;
# pybind11 lays out an instance's storage for the bound types it finds through __bases__.
LYING_MRO = """
T, G = QelTensor, QelGraph
class Meta(type(T)):
    def mro(cls):
        return list(cls.__dict__.get("order", type.mro)(cls))
class X(T, metaclass=Meta):  # a tensor class that claims to be a graph
    order = staticmethod(lambda cls: [cls, G, T.__base__, object])
class Z(G, metaclass=Meta):  # a graph class that claims to be a tensor
    order = staticmethod(lambda cls: [cls, T, T.__base__, object])
class Both(T, metaclass=Meta):  # a tensor class that claims to be both
    order = staticmethod(lambda cls: [cls, T, G, T.__base__, object])
class Neither(T, metaclass=Meta):  # a tensor class that claims to be neither
    order = staticmethod(lambda cls: [cls, T.__base__, object])
class Honest(T, metaclass=Meta): pass  # its metaclass's mro() gives the usual order
t = QelTensor([1.0], [1])
"""

LYING_ROUTES = {
    "graph method on a tensor class": "G.run(X.__new__(X))",
    "constructing a tensor class": "X([1.0], [1])",
    "graph builder given a graph class": "G().add_relu(Z.__new__(Z), t)",
    "tensor property of a graph class": "T.data.fget(Z.__new__(Z))",
    "tensor constructor on a graph class": "T.__init__(Z.__new__(Z), [1.0], [1])",
    "graph constructor on a tensor class": "G.__init__(X.__new__(X))",
    "a class that claims both": "Both([1.0], [1])",
    "a class that claims neither": "Neither([1.0], [1])",
}


@pytest.mark.parametrize("route", LYING_ROUTES.values(), ids=LYING_ROUTES.keys())
def test_a_class_whose_mro_names_other_bound_classes_has_no_instances(route):
    out = run_child(f"print(outcome(lambda: {route}))", LYING_MRO)
    assert out == "TypeError"


# A plain base's __bases__ assignment makes CPython compute the MRO of its subclasses again, with
# their metaclass's mro(): an object made while its class's MRO was the usual one finds the class
# claiming a bound class that its storage has no place for.
MRO_CHANGED_LATER = """
T, G = QelTensor, QelGraph
lie = False
class Meta(type(T)):
    def mro(cls):
        return [cls, G, T.__base__, object] if lie and cls.__name__ == "X" else type.mro(cls)
class Plain: pass
class Other: pass
class Mixin(Plain): pass
class X(Mixin, T, metaclass=Meta): pass
x = X([1.0], [1])
lie = True
Mixin.__bases__ = (Other,)
assert isinstance(x, G)
"""

MRO_CHANGED_ROUTES = {
    "graph constructor": "G.__init__(x)",
    "graph method": "G.run(x)",
    "graph builder given it": "G().add_relu(x, x)",
    "graph counters": "G.get_accuracy(x)",
    "a new instance": "X([1.0], [1])",
}


@pytest.mark.parametrize("route", MRO_CHANGED_ROUTES.values(), ids=MRO_CHANGED_ROUTES.keys())
def test_an_object_whose_class_came_to_claim_another_bound_class_is_refused(route):
    out = run_child(
        f"""
        print(outcome(lambda: {route}))
        del x
        gc.collect()
        print("dropped")
        """,
        MRO_CHANGED_LATER,
    )
    assert out == "TypeError\ndropped"


def test_the_refusal_says_why():
    out = run_child(
        """
        try:
            X([1.0], [1])
        except TypeError as e:
            print(e)
        """,
        LYING_MRO,
    )
    assert "cannot create 'X' instances" in out
    assert "method resolution order" in out


def test_a_metaclass_whose_mro_is_the_usual_one_works():
    out = run_child(
        """
        h = Honest([1.0, -2.0], [2])
        G().add_relu(h, h)
        print(h.data, h.size(), isinstance(h, G))
        """,
        LYING_MRO,
    )
    assert out == "[1.0, -2.0] 2 False"
