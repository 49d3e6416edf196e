#!/usr/bin/env python3
"""Coverage-guided campaign over every entry point of the shared case generator
(tests/cases.py: the graph builders, executed through run(), and the kernels), with arguments in
every form the binding layer converts (`make fuzz`; libFuzzer's options follow the corpus
directories).

The first byte of an input picks the entry, the second the mode (valid, broken or wild), and the
rest are the choices that make the case, read as tests/cases.py's BytesChoices reads them, so
that the test suite replays fuzz/seeds exactly; tests/cases.py says how each case is judged. A
wrong outcome raises AssertionError, which the fuzzer reports as a crash with its input.
"""

import os
import sys

import atheris

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import cases


def test_one_input(raw: bytes) -> None:
    cases.check_input(raw)


def main() -> None:
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
