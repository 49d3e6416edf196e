"""The TypeError of a call that no signature accepts: the accepted signatures, then "Invoked with:"
and the arguments, each cut to a few hundred characters with its type and length, so that a call
with a million values gives a message of a few hundred characters, not of megabytes."""

import re

import pytest

import qel_core
from qel_core import QelGraph, QelTensor

MILLION = 10**6
# However large the arguments, a message stays below this many characters.
MESSAGE_BOUND = 2000

BIG = [0.5] * MILLION + ["x"]  # a million numbers and one that is not
BIG_INTS = [1.5] * MILLION  # floats where ints are needed
NOTE = f"(list of length {MILLION + 1})"


@pytest.fixture(scope="module")
def t():
    return QelTensor([1.0], [1])


def message_of(call) -> str:
    with pytest.raises(TypeError) as raised:
        call()
    return str(raised.value)


def supported(message: str) -> list[str]:
    """The accepted signatures that a message lists."""
    listed = message.split("The following argument types are supported:\n", 1)[1]
    return listed.split("\n\nInvoked with: ", 1)[0].splitlines()


# (entry, call with a million-item argument, the note of that argument's length)
CALLS = {
    "fast_sum": (lambda t: qel_core.fast_sum(BIG), NOTE),
    "fast_add": (lambda t: qel_core.fast_add([1.0], BIG), NOTE),
    "fast_matmul": (lambda t: qel_core.fast_matmul(BIG, [1, 1], [1.0], [1, 1]), NOTE),
    "fast_layernorm": (lambda t: qel_core.fast_layernorm(BIG, [1.0], [0.0], 1, 1, 0.0), NOTE),
    "fast_log_softmax": (lambda t: qel_core.fast_log_softmax([1.0], BIG_INTS, 0), None),
    "__init__": (lambda t: QelTensor(BIG, [1]), NOTE),
    "zeros": (lambda t: QelTensor.zeros(BIG_INTS), None),
    "QelTensor.data.fset": (lambda t: setattr(t, "data", BIG), NOTE),
    "QelTensor.shape.fset": (lambda t: setattr(t, "shape", BIG_INTS), None),
    "QelTensor.device.fset": (lambda t: setattr(t, "device", BIG), NOTE),
    "add_cat": (lambda t: QelGraph().add_cat([t] * MILLION + [None], t, 0), NOTE),
    "add_relu": (lambda t: QelGraph().add_relu(t, BIG), NOTE),
}


@pytest.mark.parametrize("entry", list(CALLS))
def test_a_million_item_argument_gives_a_short_message(t, entry):
    call, note = CALLS[entry]
    message = message_of(lambda: call(t))
    assert len(message) < MESSAGE_BOUND, message[:MESSAGE_BOUND]
    kind = "constructor" if entry == "__init__" else "function"
    assert message.startswith(
        f"{entry}(): incompatible {kind} arguments. The following argument types are supported:\n"
    ), message
    assert supported(message)[0].startswith("    1. ")
    assert "\n\nInvoked with: " in message
    assert note is None or note in message
    assert ", ..., " in message


def every_entry() -> list[tuple[str, object]]:
    """Every function of the module, and every method, static method, constructor and property
    setter of its classes, each with a call that passes one long list as its only argument."""
    long = [0.5] * 10**5 + ["x"]
    calls = [(n, lambda n=n: getattr(qel_core, n)(long)) for n in dir(qel_core) if "fast_" in n]
    for cls in (QelTensor, QelGraph):
        instance = QelTensor([1.0], [1]) if cls is QelTensor else QelGraph()
        for name, member in vars(cls).items():
            path = f"{cls.__name__}.{name}"
            if name == "__init__":
                calls.append((path, lambda cls=cls: cls(long)))
            elif isinstance(member, property):
                calls.append((path, lambda i=instance, n=name: setattr(i, n, long)))
            elif isinstance(member, staticmethod):
                calls.append((path, lambda m=member: m.__func__(long)))
            elif not name.startswith("__"):
                calls.append((path, lambda i=instance, n=name: getattr(i, n)(long)))
    return calls


@pytest.mark.parametrize(("entry", "call"), every_entry(), ids=[e for e, _ in every_entry()])
def test_every_entry_bounds_its_message(entry, call):
    message = message_of(call)
    assert len(message) < MESSAGE_BOUND, message[:MESSAGE_BOUND]
    assert "(list of length 100001)" in message
    assert re.match(r"[\w.]+\(\): incompatible (function|constructor) arguments", message), message


def test_a_short_argument_gives_the_standard_message(t):
    g = QelGraph()
    signature = QelGraph.add_relu.__doc__.splitlines()[0].removeprefix("add_relu")
    assert message_of(lambda: g.add_relu(t, None)) == (
        "add_relu(): incompatible function arguments. The following argument types are "
        f"supported:\n    1. {signature}\n\nInvoked with: {g!r}, {t!r}, None"
    )


def test_keyword_arguments_follow_the_positional_ones():
    message = message_of(lambda: QelTensor(data=BIG, shape=[1]))
    assert "\n\nInvoked with: kwargs: data=[0.5, 0.5, " in message
    assert message.endswith(f"'x'] {NOTE}, shape=[1]")


class LongRepr:
    def __repr__(self):
        return "<" + "r" * MILLION + ">"


class FailingRepr:
    def __repr__(self):
        raise ValueError("no repr")


class Emptying:
    """An item whose second repr empties the list that holds it: the first is pybind11's own,
    of the whole list, and the second the one that the message shows."""

    def __init__(self, holder):
        self.holder = holder
        self.reprs = 0

    def __repr__(self):
        self.reprs += 1
        if self.reprs == 2:
            self.holder.clear()
        return "emptied"


@pytest.mark.parametrize(
    ("argument", "shown"),
    [
        (
            LongRepr(),
            r"Invoked with: <r{119} \.\.\. r{39}> \(LongRepr with a repr of 1000002 characters\)$",
        ),
        ("s" * MILLION, r"Invoked with: 's{119} \.\.\. s{39}' \(str of length 1000000\)$"),
        (FailingRepr(), r"Invoked with: <repr raised Error>$"),
        ([FailingRepr()] * 3, r"Invoked with: \[<repr raised Error>, <repr raised Error>, <repr"),
        (
            tuple(["item"] * MILLION),
            r"Invoked with: \(('item', )+\.\.\., ('item', )+'item'\) \(tuple of length 1000000\)$",
        ),
        (("one",), r"Invoked with: \('one',\)$"),
        (
            [[0.5] * MILLION] * 3,
            rf"Invoked with: \[\[0\.5, .*, 0\.5\] \(list of length {MILLION}\), \.\.\., \[0\.5, .*"
            rf"\(list of length {MILLION}\)\] \(list of length 3\)$",
        ),
    ],
    ids=["long repr", "long str", "repr raises", "item repr raises", "tuple", "1-tuple", "nested"],
)
def test_each_kind_of_argument_is_shown_bounded(argument, shown):
    message = message_of(lambda: qel_core.fast_relu(argument))
    assert len(message) < MESSAGE_BOUND, message[:MESSAGE_BOUND]
    assert re.search(shown, message), message


def test_an_item_that_empties_its_list_while_shown():
    holder = [0.5] * 1000 + ["x"]
    holder[10] = Emptying(holder)
    holder[-5] = Emptying(holder)
    message = message_of(lambda: qel_core.fast_sum(holder))
    assert "emptied" in message
    assert holder == []


def test_a_type_error_from_inside_the_call_passes_unchanged():
    # Converting the data initialises the object, which __init__ then refuses: that TypeError
    # is not a mismatch of the arguments, and its message is left alone.
    t = QelTensor.__new__(QelTensor)

    def data():
        t.__init__([1.0], [1])
        yield 1.0

    message = message_of(lambda: t.__init__(data(), [1]))
    assert message == (
        "qel_core.QelTensor.__init__(): the object was initialised while the arguments were "
        "converted"
    )
