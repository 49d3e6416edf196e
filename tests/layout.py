"""Row-major layout, written independently of the module, for the references in the tests."""

from math import prod


def row_major_strides(shape: list[int]) -> list[int]:
    """Distance in elements between neighbouring indices of each dimension; the last is 1."""
    return [prod(shape[k + 1 :]) for k in range(len(shape))]
