"""QEL2 C++ core backend"""

from collections.abc import Buffer, Generator, Sequence, Set, ValuesView
from typing import Any, Literal, SupportsFloat, SupportsIndex

# What a sequence argument may be: the module takes sequences (list, tuple, range, array.array,
# memoryview, one-dimensional NumPy arrays), sets, dict keys and values, generators and map
# objects, but not a plain iterator, a dict itself, or a zip (its items are tuples). NumPy
# arrays pass as buffers, whatever their number of dimensions.
type _Many[T] = Sequence[T] | Set[T] | ValuesView[T] | Generator[T, Any, Any] | map[T] | Buffer
# A number: a float, an int, or any object with __float__ or __index__ (NumPy scalars too).
type _Float = SupportsFloat | SupportsIndex
# An integer: an int or an integer-like object (bool, NumPy integers), never a float, which the
# module refuses. That is SupportsIndex, since float is SupportsInt. (The module also truncates
# the rare objects that have __int__ alone, such as Fraction and Decimal; the stub leaves them
# out.)
type _Int = SupportsIndex
type _Floats = _Many[_Float]
type _Ints = _Many[_Int]
# The four operations of add_binary. The module takes any str and computes nothing for another
# one (an unknown op leaves out unwritten), so the stub names the four to let a type checker
# catch "add" or "**" before the graph runs.
type _BinaryOp = Literal["+", "-", "*", "/"]

class QelTensor:
    """A dense tensor of float64 values in row-major order.

    A tensor holds its values (`data`), the extent of each dimension (`shape`, 32-bit
    integers), the row-major strides of that shape, computed when the tensor is made, and a
    device label that is stored and never read: everything runs on the CPU. Tensors are the
    inputs, parameters and outputs of a `QelGraph`; operators read their inputs' current values
    each time the graph runs and overwrite their outputs in place.

    Element (i0, i1, ..., ik) lies at position i0 * strides[0] + ... + ik * strides[k] of
    `data`, the last stride being 1. Neither the constructor nor the setters compare the number
    of values with the shape; an operator checks what it needs when the graph runs.

    See Also
    --------
    QelTensor.zeros : A zero-filled tensor, the usual way to make an output.
    QelTensor.randn : Normally distributed values.

    Examples
    --------
    >>> t = QelTensor([1.0, 2.0, 3.0, 4.0, 5.0, 6.0], [2, 3])
    >>> t.shape, t.size(), t.device
    ([2, 3], 6, 'cpu')
    """

    def __init__(self, data: _Floats, shape: _Ints, device: str = "cpu") -> None:
        """Make a tensor from values and a shape, both copied.

        Parameters
        ----------
        data : sequence of float
            The values in row-major order: a list or tuple of numbers, a one-dimensional NumPy
            array (any dtype; float64 is copied as one block), an `array.array`, a memoryview,
            a generator. Ints and anything with `__float__` or `__index__` are taken.
        shape : sequence of int
            The extent of each dimension, outermost first; ``[]`` for a scalar. Ints and
            integer-like objects only, never floats.
        device : str, default "cpu"
            A label, stored unchanged and never interpreted.

        Raises
        ------
        TypeError
            If an argument cannot be converted: a str or a dict as `data`, a float in `shape`,
            an extent outside the 32-bit range.
        ValueError
            If the element count of `shape` does not fit in 32 bits.

        Examples
        --------
        >>> import numpy as np
        >>> QelTensor(np.arange(6.0), [2, 3]).data
        [0.0, 1.0, 2.0, 3.0, 4.0, 5.0]
        """

    @property
    def data(self) -> list[float]:
        """The values, as a new list of floats (a copy: changing it changes nothing).

        Assigning a sequence of numbers replaces the values, with any number of them; `shape`
        stays as it is. Read them into NumPy with
        ``np.frombuffer(array.array("d", t.data)).reshape(t.shape)``, the fastest way.

        Raises
        ------
        TypeError
            On assignment, if the value is not a sequence of numbers.
        """

    @data.setter
    def data(self, value: _Floats) -> None: ...
    @property
    def shape(self) -> list[int]:
        """The extent of each dimension, as a new list of ints.

        Assigning a sequence of ints replaces the shape but keeps the strides of the old one:
        make a new tensor to reshape (``QelTensor(t.data, new_shape)``). Operators that need
        current strides refuse stale ones when the graph runs.

        Raises
        ------
        TypeError
            On assignment, if the value is not a sequence of ints within 32 bits.
        ValueError
            On assignment, if the element count does not fit in 32 bits.
        """

    @shape.setter
    def shape(self, value: _Ints) -> None: ...
    @property
    def device(self) -> str:
        """The device label: stored, returned and never interpreted (everything runs on the
        CPU). Assigning a str replaces it."""

    @device.setter
    def device(self, value: str) -> None: ...
    def size(self) -> int:
        """The element count: the product of the extents of `shape`, 1 for ``[]``.

        It is computed from the shape alone, whatever the length of `data`.

        Examples
        --------
        >>> QelTensor([1.0, 2.0, 3.0], [2, 2]).size()
        4
        """

    @staticmethod
    def zeros(shape: _Ints, device: str = "cpu") -> QelTensor:
        """A tensor of the given shape with every value +0.0.

        Make every output of a graph this way, with its final shape: operators write into their
        outputs and never resize them.

        Parameters
        ----------
        shape : sequence of int
            The extent of each dimension; ``[]`` gives one value.
        device : str, default "cpu"
            The label, stored unchanged.

        Returns
        -------
        QelTensor

        Raises
        ------
        TypeError
            If `shape` is not a sequence of ints within 32 bits.
        ValueError
            If the element count of `shape` is negative ("cannot create std::vector larger
            than max_size()") or does not fit in 32 bits.

        Examples
        --------
        >>> QelTensor.zeros([2, 2]).data
        [0.0, 0.0, 0.0, 0.0]
        """

    @staticmethod
    def randn(shape: _Ints, scale: _Float = 1.0, device: str = "cpu") -> QelTensor:
        """A tensor of normally distributed values with mean 0 and standard deviation `scale`.

        Every call seeds a new generator from the platform's random source, so no two calls
        give the same values and there is no seed to set. For weights that must be the same on
        every run, draw them with NumPy and pass them in:
        ``QelTensor(rng.normal(0.0, scale, (m, n)).ravel(), [m, n])``.

        Parameters
        ----------
        shape : sequence of int
            The extent of each dimension.
        scale : float, default 1.0
            The standard deviation; not checked (a negative one draws as its absolute value).
        device : str, default "cpu"
            The label, stored unchanged.

        Returns
        -------
        QelTensor

        Raises
        ------
        TypeError
            If an argument cannot be converted.
        ValueError
            If the element count of `shape` is negative or does not fit in 32 bits.
        RuntimeError
            If the platform's random source fails.

        Examples
        --------
        >>> QelTensor.randn([2, 3], scale=0.1).shape
        [2, 3]
        """

    def tolist(self) -> list[float]:
        """The values, as a new list of floats: the same as reading `data`."""

class QelGraph:
    """An operator graph that runs forward passes in place.

    Each builder method (`add_matmul`, `add_binary`, ...) appends one operator that names its
    input tensors and a pre-made output tensor; nothing is checked or computed then. `run`
    executes every operator once, in the order they were added, and each overwrites its output
    with values computed from its inputs' current data, so a graph is built once and run for
    every batch: assign the next batch to the input's `data` and call `run` again. The same
    tensor may be the output of one operator and the input of the next.

    Every result is reproducible bit for bit: each sum runs in one accumulator in a fixed
    order, no multiply-add is fused, and exp, log and sqrt are the C library's.

    A builder raises TypeError at once for an argument of the wrong type (None where a tensor
    is expected, a float where an int is), and appends nothing. When an operator's tensors do
    not fit together, `run` raises IndexError (an axis, dimension or index out of range) or
    ValueError (anything else) at that operator, before it writes anything, with a message
    that names its position and builder, for example ``run(): operator 3 of 5, add_binary:
    b.shape [32] cannot be broadcast to out.shape [64, 10] ...``. The operators before it have
    run; those after it have not.

    Examples
    --------
    >>> x = QelTensor([1.0, -2.0, 3.0, 4.0], [2, 2])
    >>> w = QelTensor([1.0, 0.0, 0.5, 0.0, 1.0, 0.5], [2, 3])
    >>> y = QelTensor.zeros([2, 3])
    >>> g = QelGraph()
    >>> g.add_matmul(x, w, y)
    >>> g.add_relu(y, y)
    >>> g.run()
    >>> y.data
    [1.0, 0.0, 0.0, 3.0, 4.0, 3.5]
    """

    def __init__(self) -> None:
        """An empty graph, with its accuracy counters at zero."""

    def add_matmul(self, a: QelTensor, b: QelTensor, out: QelTensor, /) -> None:
        """Append a matrix product: ``out = a @ b``.

        The last two extents of `a` are M x K and its leading extents a batch; the last extent
        of `b` is N. `b` is one K x N matrix shared by every batch entry, or, with more than two
        dimensions, one K x N matrix per batch entry in order. Each result element sums its K
        products from +0.0 in increasing k. Only N and the number of values are read from `b`:
        a weight stored as [out, in] is not refused; store weights as [in, out].

        Parameters
        ----------
        a : QelTensor
            The left operand, [..., M, K].
        b : QelTensor
            The right operand, [K, N], or [batch, K, N] with `a`'s batch.
        out : QelTensor
            The result, [..., M, N]: its first batch * M * N values are overwritten, the
            others kept. It may not be `a` or `b`.

        Raises
        ------
        ValueError
            At `run`: a rank below 2 for `a` (1 for `b`), a negative extent, data shorter than
            the shapes need, `out` the same tensor as an operand.

        Examples
        --------
        >>> a = QelTensor([1.0, 2.0, 3.0, 4.0, 5.0, 6.0], [2, 3])
        >>> b = QelTensor([7.0, 8.0, 9.0, 10.0, 11.0, 12.0], [3, 2])
        >>> out = QelTensor.zeros([2, 2])
        >>> g = QelGraph()
        >>> g.add_matmul(a, b, out)
        >>> g.run()
        >>> out.data
        [58.0, 64.0, 139.0, 154.0]
        """

    def add_binary(self, a: QelTensor, b: QelTensor, out: QelTensor, op: _BinaryOp, /) -> None:
        """Append element-wise arithmetic with broadcasting: ``out = a <op> b``.

        `a` and `b` are aligned with `out` at the last dimension; an extent of 1 repeats, and
        an operand may have fewer dimensions than `out` (a bias of [N] added to [M, N]). For
        ``"/"`` a divisor equal to zero (+0.0 or -0.0) is replaced by 1e-10. Any other `op`
        string computes nothing and raises nothing: `out` keeps its values.

        Parameters
        ----------
        a, b : QelTensor
            The operands; each extent is 1 or the extent of `out` it is aligned with.
        out : QelTensor
            The result, whose shape sets the elements computed; it may be `a` or `b`.
        op : {"+", "-", "*", "/"}
            The operation.

        Raises
        ------
        ValueError
            At `run`: an operand that cannot be broadcast to `out`, one with stale strides (its
            `shape` was reassigned) or with too few values, a negative extent.

        Examples
        --------
        >>> a = QelTensor([1.0, 2.0, 3.0, 4.0, 5.0, 6.0], [2, 3])
        >>> bias = QelTensor([10.0, 20.0, 30.0], [3])
        >>> g = QelGraph()
        >>> g.add_binary(a, bias, a, "+")
        >>> g.run()
        >>> a.data
        [11.0, 22.0, 33.0, 14.0, 25.0, 36.0]
        """

    def add_relu(self, inp: QelTensor, out: QelTensor, /) -> None:
        """Append a rectified linear unit: each value above 0.0 is kept, every other (zeros,
        negative values, NaN) becomes +0.0.

        It works over every value of `inp.data`, whatever its shape says, and may work in
        place.

        Parameters
        ----------
        inp : QelTensor
            The input.
        out : QelTensor
            The result, holding at least as many values as `inp`.

        Raises
        ------
        ValueError
            At `run`: if `out` holds fewer values than `inp`.

        Examples
        --------
        >>> t = QelTensor([-1.0, 2.0, -0.0, float("nan")], [4])
        >>> g = QelGraph()
        >>> g.add_relu(t, t)
        >>> g.run()
        >>> t.data
        [0.0, 2.0, 0.0, 0.0]
        """

    def add_cat(self, inputs: Sequence[QelTensor], out: QelTensor, axis: _Int, /) -> None:
        """Append a concatenation: the inputs laid one after another along `axis` of `out`.

        A negative `axis` counts from the end of `out`'s shape. From each input only its extent
        along `axis` is read; its other extents are taken to be `out`'s, so give every input
        `out`'s extents in all other dimensions. Positions of `out` past the last input keep
        their values.

        Parameters
        ----------
        inputs : sequence of QelTensor
            The tensors to join, in order; none may be None.
        out : QelTensor
            The result; its extent along `axis` is at least the inputs' total.
        axis : int
            The dimension along which the inputs are joined.

        Raises
        ------
        TypeError
            If an element of `inputs` is not a `QelTensor`.
        IndexError
            At `run`: `axis` out of range for `out` or for an input.
        ValueError
            At `run`: extents along `axis` adding up to more than `out`'s, an input too short
            for `out`'s other extents (the message names the extent that differs), too few
            values in `out`.

        Examples
        --------
        >>> left = QelTensor([1.0, 2.0, 3.0, 4.0], [2, 2])
        >>> right = QelTensor([5.0, 6.0], [2, 1])
        >>> out = QelTensor.zeros([2, 3])
        >>> g = QelGraph()
        >>> g.add_cat([left, right], out, 1)
        >>> g.run()
        >>> out.data
        [1.0, 2.0, 5.0, 3.0, 4.0, 6.0]
        """

    def add_transpose(self, inp: QelTensor, out: QelTensor, dim0: _Int, dim1: _Int, /) -> None:
        """Append a transpose: dimensions `dim0` and `dim1` of `inp` swapped.

        The values are written through `out`'s strides, so make `out` with the transposed
        shape (with `QelTensor.zeros`, never by reassigning `shape`), and give it a tensor of
        its own: with `inp` as `out`, values are overwritten before they are read.

        Parameters
        ----------
        inp : QelTensor
            The input.
        out : QelTensor
            The result, with `inp`'s shape with the two extents swapped.
        dim0, dim1 : int
            The dimensions to swap; negative ones count from the end.

        Raises
        ------
        IndexError
            At `run`: `dim0` or `dim1` out of range for `inp`.
        ValueError
            At `run`: `out` of higher rank than `inp`, strides of `out` that reach outside its
            values, too few values in `inp`.

        Examples
        --------
        >>> a = QelTensor([1.0, 2.0, 3.0, 4.0, 5.0, 6.0], [2, 3])
        >>> t = QelTensor.zeros([3, 2])
        >>> g = QelGraph()
        >>> g.add_transpose(a, t, 0, 1)
        >>> g.run()
        >>> t.data
        [1.0, 4.0, 2.0, 5.0, 3.0, 6.0]
        """

    def add_select(self, inp: QelTensor, out: QelTensor, axis: _Int, index: _Int, /) -> None:
        """Append a selection: position `index` along `axis` of `inp`, with that axis removed.

        The result goes to the start of `out.data` in row-major order; `out`'s shape is not
        read. `index` does not count from the end.

        Parameters
        ----------
        inp : QelTensor
            The input.
        out : QelTensor
            The result, `inp`'s shape without `axis`.
        axis : int
            The dimension to select along; a negative one counts from the end.
        index : int
            The position along `axis`, from 0.

        Raises
        ------
        IndexError
            At `run`: `axis` or `index` out of range.
        ValueError
            At `run`: too few values in `inp` or `out`.

        Examples
        --------
        >>> a = QelTensor([1.0, 2.0, 3.0, 4.0, 5.0, 6.0], [2, 3])
        >>> column = QelTensor.zeros([2])
        >>> g = QelGraph()
        >>> g.add_select(a, column, 1, 2)
        >>> g.run()
        >>> column.data
        [3.0, 6.0]
        """

    def add_expand(self, inp: QelTensor, out: QelTensor, /) -> None:
        """Append a broadcast: `inp` repeated to fill `out`'s shape.

        `inp` is aligned with `out` at the last dimension; an extent of 1 repeats, and
        dimensions that `inp` lacks repeat it whole.

        Parameters
        ----------
        inp : QelTensor
            The input; each extent is 1 or the extent of `out` it is aligned with.
        out : QelTensor
            The result.

        Raises
        ------
        ValueError
            At `run`: `inp` that cannot be broadcast to `out`, strides of `inp` that reach
            outside its values, too few values in `out`.

        Examples
        --------
        >>> row = QelTensor([1.0, 2.0, 3.0], [3])
        >>> out = QelTensor.zeros([2, 3])
        >>> g = QelGraph()
        >>> g.add_expand(row, out)
        >>> g.run()
        >>> out.data
        [1.0, 2.0, 3.0, 1.0, 2.0, 3.0]
        """

    def add_log_softmax(self, inp: QelTensor, out: QelTensor, axis: _Int, /) -> None:
        """Append a log-softmax along `axis`: ``x - log(sum(exp(x)))`` for every lane.

        Each lane is shifted by its maximum (starting from -1e18, so a NaN never becomes it)
        before the exponentials are summed in order. A lane holding a NaN gives NaN throughout.
        `out` is written at the positions of `inp`, so it may be `inp`.

        Parameters
        ----------
        inp : QelTensor
            The input.
        out : QelTensor
            The result, `inp`'s shape.
        axis : int
            The dimension of the lanes; a negative one counts from the end.

        Raises
        ------
        IndexError
            At `run`: `axis` out of range for `inp`.
        ValueError
            At `run`: a negative extent, too few values in `inp` or `out`.

        Examples
        --------
        >>> logits = QelTensor([1.0, 2.0, 3.0], [1, 3])
        >>> g = QelGraph()
        >>> g.add_log_softmax(logits, logits, -1)
        >>> g.run()
        >>> logits.data
        [-2.4076059644443806, -1.4076059644443806, -0.4076059644443806]
        """

    def add_accuracy(self, logits: QelTensor, targets: QelTensor, /) -> None:
        """Append a classification count: each row's argmax against its target, added to the
        graph's counters (see `get_accuracy`).

        The last extent of `logits` is the number of classes and every leading extent counts
        rows; the lowest index wins a tie, and a NaN score never wins. A target is truncated
        toward zero to a class number; one outside the classes never matches.

        Parameters
        ----------
        logits : QelTensor
            The scores, [..., classes].
        targets : QelTensor
            One class number per row, as floats; only its first rows' values are read.

        Raises
        ------
        ValueError
            At `run`: no classes (a last extent of 0), too few values, a target that is NaN,
            infinite or outside 32 bits.

        Examples
        --------
        >>> g = QelGraph()
        >>> g.add_accuracy(QelTensor([0.1, 0.9, 0.8, 0.2], [2, 2]), QelTensor([1.0, 1.0], [2]))
        >>> g.run()
        >>> g.get_accuracy()
        0.5
        """

    def add_mean(self, inp: QelTensor, out: QelTensor, axis: _Int, /) -> None:
        """Append a mean over `axis`, that axis removed.

        Every value of `out` is zeroed first, then each mean sums its terms ``x / n`` in order
        (each divided before it is added). Give it an `out` of its own: with `inp` as `out`,
        the input is zeroed before it is read.

        Parameters
        ----------
        inp : QelTensor
            The input.
        out : QelTensor
            The result, `inp`'s shape without `axis`.
        axis : int
            The dimension to average over; a negative one counts from the end.

        Raises
        ------
        IndexError
            At `run`: `axis` out of range for `inp`.
        ValueError
            At `run`: a negative extent, too few values in `inp` or `out`.

        Examples
        --------
        >>> a = QelTensor([1.0, 2.0, 3.0, 4.0, 5.0, 6.0], [2, 3])
        >>> means = QelTensor.zeros([2])
        >>> g = QelGraph()
        >>> g.add_mean(a, means, 1)
        >>> g.run()
        >>> means.data
        [2.0, 5.0]
        """

    def add_layernorm(
        self,
        x: QelTensor,
        gamma: QelTensor,
        beta: QelTensor,
        out: QelTensor,
        eps: _Float,
        /,
    ) -> None:
        """Append a layer normalisation over the last dimension of `x`.

        Each row becomes ``(x - mean) / sqrt(var + eps) * gamma + beta``, with the biased
        variance (divided by the number of features), every leading extent counting rows. A
        constant row with `eps` 0 gives NaN. `out` may be `x`.

        Parameters
        ----------
        x : QelTensor
            The input, [..., features].
        gamma, beta : QelTensor
            The scale and shift, one value per feature.
        out : QelTensor
            The result, `x`'s shape.
        eps : float
            Added to the variance; a small positive value such as 1e-5.

        Raises
        ------
        ValueError
            At `run`: `x` of rank 0, a negative extent, too few values in `x`, `out`, `gamma`
            or `beta`.

        Examples
        --------
        >>> x = QelTensor([1.0, 2.0, 3.0, 4.0], [2, 2])
        >>> gamma, beta = QelTensor([1.0, 1.0], [2]), QelTensor([0.0, 0.0], [2])
        >>> g = QelGraph()
        >>> g.add_layernorm(x, gamma, beta, x, 0.0)
        >>> g.run()
        >>> x.data
        [-1.0, 1.0, -1.0, 1.0]
        """

    def run(self) -> None:
        """Execute every operator once, in the order they were added.

        Each operator checks its tensors first and then overwrites its output; the accuracy
        operators add to the counters, which add up over runs until `reset_metrics`.

        Raises
        ------
        IndexError, ValueError
            From the first operator whose tensors do not fit together, before it writes
            anything; the message names its position and builder. The operators before it have
            run, those after it have not.
        """

    def get_accuracy(self) -> float:
        """Correct rows over all rows counted by the accuracy operators since the last
        `reset_metrics` (or `clear`); 0.0 before any row is counted.

        The counters are 32-bit: past 2147483647 rows they wrap, and the ratio reads 0.0.
        """

    def reset_metrics(self) -> None:
        """Set both accuracy counters to zero; the operators stay."""

    def clear(self) -> None:
        """Remove every operator and set the accuracy counters to zero."""

def fast_matmul(a: _Floats, a_shape: _Ints, b: _Floats, b_shape: _Ints, /) -> list[float]:
    """The matrix product of two flat lists with their shapes, as `QelGraph.add_matmul`
    computes it.

    Parameters
    ----------
    a : sequence of float
        The left operand's values, row-major.
    a_shape : sequence of int
        Its shape, [..., M, K]: at least two extents.
    b : sequence of float
        The right operand's values.
    b_shape : sequence of int
        Its shape, [K, N] or [batch, K, N]; only N is read from it, with the number of values.

    Returns
    -------
    list of float
        The product, of `a_shape` with its last extent replaced by N.

    Raises
    ------
    ValueError
        A shape of too low rank, a negative extent, a count beyond 32 bits, too few values.

    Examples
    --------
    >>> fast_matmul([1, 2, 3, 4], [2, 2], [5, 6, 7, 8], [2, 2])
    [19.0, 22.0, 43.0, 50.0]
    """

def fast_add(a: _Floats, b: _Floats, /) -> list[float]:
    """``a[i] + b[i]`` for every position of `a`; values of `b` beyond `a` are ignored.

    Parameters
    ----------
    a, b : sequence of float
        The operands; `b` holds at least as many values as `a`.

    Returns
    -------
    list of float
        ``len(a)`` sums.

    Raises
    ------
    ValueError
        If `b` is shorter than `a`.

    Examples
    --------
    >>> fast_add([1.0, 2.0], [10.0, 20.0, 30.0])
    [11.0, 22.0]
    """

def fast_relu(a: _Floats, /) -> list[float]:
    """Each value above 0.0 kept, every other (zeros, negative values, NaN) +0.0.

    Parameters
    ----------
    a : sequence of float
        The values.

    Returns
    -------
    list of float
        ``len(a)`` values.

    Examples
    --------
    >>> fast_relu([-1.0, 0.0, 2.5, float("nan")])
    [0.0, 0.0, 2.5, 0.0]
    """

def fast_sum(a: _Floats, /) -> float:
    """The sum of the values in one accumulator from +0.0, strictly left to right.

    Unlike a pairwise sum, the order is part of the result.

    Parameters
    ----------
    a : sequence of float
        The values.

    Returns
    -------
    float

    Examples
    --------
    >>> fast_sum([1e16, 1.0, -1e16])
    0.0
    """

def fast_layernorm(
    x: _Floats,
    gamma: _Floats,
    beta: _Floats,
    n_rows: _Int,
    n_features: _Int,
    eps: _Float,
    /,
) -> list[float]:
    """Layer normalisation of `n_rows` rows of `n_features` values, as
    `QelGraph.add_layernorm` computes it.

    Each row becomes ``(x - mean) / sqrt(var + eps) * gamma + beta``, with the biased variance.

    Parameters
    ----------
    x : sequence of float
        The rows, one after another.
    gamma, beta : sequence of float
        The scale and shift, one value per feature.
    n_rows, n_features : int
        The rows of `x` to normalise and their length.
    eps : float
        Added to the variance; a small positive value such as 1e-5.

    Returns
    -------
    list of float
        ``len(x)`` values: the normalised rows, then zeros for any values of `x` past them.

    Raises
    ------
    ValueError
        If `x` holds fewer than ``n_rows * n_features`` values, or `gamma` or `beta` fewer
        than `n_features`.

    Examples
    --------
    >>> fast_layernorm([1.0, 2.0, 3.0, 4.0], [1.0, 1.0], [0.0, 0.0], 2, 2, 0.0)
    [-1.0, 1.0, -1.0, 1.0]
    """

def fast_embedding(
    indices: _Floats, weight: _Floats, vocab_size: _Int, embed_dim: _Int, /
) -> list[float]:
    """The rows of an embedding table that the indices select, one after another.

    An index is truncated toward zero (2.7 selects row 2); one that is negative, not below
    `vocab_size`, NaN or infinite gives a row of zeros.

    Parameters
    ----------
    indices : sequence of float
        Row numbers, as numbers of any kind.
    weight : sequence of float
        The table: rows of `embed_dim` values, one after another.
    vocab_size : int
        The number of rows an index may select.
    embed_dim : int
        The length of a row.

    Returns
    -------
    list of float
        ``len(indices) * embed_dim`` values.

    Raises
    ------
    ValueError
        If a selected row lies beyond `weight`, if `embed_dim` is negative while there are
        indices, or if the result would hold more than 2147483647 values.

    Examples
    --------
    >>> fast_embedding([1, 0, 5], [10, 11, 20, 21], 2, 2)
    [20.0, 21.0, 10.0, 11.0, 0.0, 0.0]
    """

def fast_log_softmax(inp: _Floats, shape: _Ints, axis: _Int, /) -> list[float]:
    """The log-softmax along `axis` of a flat list with its shape, as
    `QelGraph.add_log_softmax` computes it.

    Parameters
    ----------
    inp : sequence of float
        The values, row-major.
    shape : sequence of int
        Their shape: at least one extent.
    axis : int
        The dimension of the lanes; a negative one counts from the end.

    Returns
    -------
    list of float
        One value per element of `shape`.

    Raises
    ------
    IndexError
        If `axis` is out of range for `shape`.
    ValueError
        An empty shape, a negative extent, a count beyond 32 bits, too few values.

    Examples
    --------
    >>> fast_log_softmax([1.0, 2.0, 3.0], [3], 0)
    [-2.4076059644443806, -1.4076059644443806, -0.4076059644443806]
    """
