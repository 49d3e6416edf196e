"""Every version of the module's hot loops, on this machine.

The module's loops and micro-kernels have versions for several vector widths and pick one at
run time from the CPU. The shared object exports three plain C functions, reached here through
ctypes, that list the versions compiled in and force one for the process, so that the tests can
run each version that this CPU executes, not only the one the dispatch picks.
"""

import contextlib
import ctypes
from collections.abc import Iterator
from dataclasses import dataclass

import qel_core

_lib = ctypes.CDLL(qel_core.__file__)
_lib.qel_dispatch_targets.restype = ctypes.c_char_p
_lib.qel_dispatch_active.restype = ctypes.c_char_p
_lib.qel_dispatch_force.restype = ctypes.c_int
_lib.qel_dispatch_force.argtypes = [ctypes.c_char_p]
_lib.qel_simd_lanes.restype = ctypes.c_int
_lib.qel_matmul_active_kernels.restype = ctypes.c_char_p
_lib.qel_matmul_blocking.restype = ctypes.c_int
_lib.qel_matmul_blocking.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_int64)]


def compiled() -> list[str]:
    """The targets compiled into the binary, narrowest first."""
    return _lib.qel_dispatch_targets().decode().split()


def active() -> str:
    return _lib.qel_dispatch_active().decode()


def runnable() -> list[str]:
    """The compiled targets that this CPU can execute."""
    names = []
    with contextlib.ExitStack() as stack:
        stack.callback(_lib.qel_dispatch_force, None)
        for name in compiled():
            if _lib.qel_dispatch_force(name.encode()):
                names.append(name)
    return names


def vector_lanes() -> int:
    """The doubles per vector of the operators' loops, as the dispatch would choose them now."""
    return _lib.qel_simd_lanes()


@dataclass(frozen=True)
class MatmulBlocking:
    """The matrix product's tile and block sizes for one target."""

    mr: int  # rows of a register tile
    nr: int  # columns of a register tile
    a_lanes: int  # 0 when a is read in place, else a is packed
    kc: int  # k block of the packed path
    nc: int  # columns of a packed panel of b
    mc: int  # rows of a packed block of a, when a is packed
    inplace_b: int  # a b of at most this many values is read in place
    pack_min_m: int  # a larger b is packed from this many rows on
    stream_kc: int  # k block in place, for a single strip of rows
    inplace_block: int  # values of b per k block in place, for several strips


def matmul_active_kernels() -> str:
    """The target whose matrix-product kernels a product would use now."""
    return _lib.qel_matmul_active_kernels().decode()


def matmul_blocking(name: str) -> MatmulBlocking:
    values = (ctypes.c_int64 * 10)()
    if not _lib.qel_matmul_blocking(name.encode(), values):
        raise ValueError(f"no matrix-product kernels for target {name!r}")
    return MatmulBlocking(*values)


@contextlib.contextmanager
def forced(name: str) -> Iterator[None]:
    """Runs the block with every hot loop on `name`, then restores the automatic choice."""
    if not _lib.qel_dispatch_force(name.encode()):
        raise ValueError(f"target {name!r} is not runnable here (compiled: {compiled()})")
    try:
        yield
    finally:
        _lib.qel_dispatch_force(None)
