"""Bit-for-bit comparison of float results, signs of zero and NaN included."""

import math
import struct


def bits(x: float) -> int:
    """The IEEE-754 binary64 pattern of x; distinguishes -0.0 from +0.0."""
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def same(x: float, y: float) -> bool:
    """True when x and y are the same double: equal bits, or both NaN (any payload)."""
    if math.isnan(x) or math.isnan(y):
        return math.isnan(x) and math.isnan(y)
    return bits(x) == bits(y)


def assert_same(actual, expected) -> None:
    """Asserts two float sequences agree element for element, bit for bit."""
    actual, expected = list(actual), list(expected)
    assert len(actual) == len(expected), f"length {len(actual)} != {len(expected)}"
    for i, (a, e) in enumerate(zip(actual, expected, strict=True)):
        assert same(a, e), f"element {i}: {a!r} ({bits(a):#018x}) != {e!r} ({bits(e):#018x})"
