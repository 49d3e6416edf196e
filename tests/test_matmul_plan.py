"""The matrix product's planner: when it plans, what it may choose, and that its choice never
changes a result.

The plan is process-wide, like the dispatch: each test that looks at it first forgets every plan,
so that what it sees follows from its own products only.
"""

import numpy as np
import pytest

import targets
from qel_core import QelGraph, QelTensor
from reference import assert_same_array, ref_matmul_arrays

BY_NAME = {c.name: c for c in targets.matmul_candidates()}


def run_product(a_shape, b_shape, seed=3):
    """a @ b through a one-operator graph; returns (result, exact reference)."""
    rng = np.random.default_rng(seed)
    a, b = rng.uniform(-1, 1, size=a_shape), rng.uniform(-1, 1, size=b_shape)
    out = QelTensor.zeros([*a_shape[:-1], b_shape[-1]])
    g = QelGraph()
    g.add_matmul(QelTensor(a.ravel(), list(a_shape)), QelTensor(b.ravel(), list(b_shape)), out)
    g.run()
    return np.array(out.data), ref_matmul_arrays(a, b)


def large_enough():
    """The shapes of a product with at least the flops that make a plan."""
    flops = targets.matmul_planning().plan_flops
    n = 8
    while 2 * n**3 < flops:
        n += 8
    return (n, n), (n, n)


def assert_choices_fit(choices, target=None):
    """Every path's choice is a candidate that the CPU runs, of an order the path takes, and of
    `target` when one is given."""
    assert set(choices) == set(targets.PATHS)
    for path, name in choices.items():
        c = BY_NAME[name]
        assert c.runs_here, f"{path}: {name} does not run here"
        assert targets.takes(path, c), f"{path} cannot take {name}"
        if target is not None:
            assert c.target == target, f"{path}: {name} is not a {target} candidate"


@pytest.fixture
def fresh_plans():
    targets.matmul_forget_plans()
    yield
    targets.matmul_forget_plans()


def test_small_products_never_plan(fresh_plans):
    for a_shape, b_shape in [((64, 64), (64, 64)), ((1, 1024), (1024, 1024)), ((200, 8), (8, 9))]:
        got, expected = run_product(a_shape, b_shape)
        assert_same_array(got, expected, f"{a_shape} @ {b_shape}")
    state, choices = targets.matmul_plan()
    assert state == "default"
    assert_choices_fit(choices, targets.active())
    assert choices == targets.matmul_defaults(targets.active())
    assert targets.matmul_plan_seconds() == 0.0


def test_a_large_product_plans_every_path_once(fresh_plans):
    a_shape, b_shape = large_enough()
    got, expected = run_product(a_shape, b_shape)
    assert_same_array(got, expected, "the product that plans")
    state, choices = targets.matmul_plan()
    assert state == "planned"
    assert_choices_fit(choices)
    seconds = targets.matmul_plan_seconds()
    assert seconds > 0.0
    # The plan lives on: another large product neither plans again nor changes it.
    got, expected = run_product(a_shape, b_shape, seed=4)
    assert_same_array(got, expected, "a product after planning")
    assert targets.matmul_plan() == (state, choices)
    assert targets.matmul_plan_seconds() == seconds


def test_each_path_takes_the_best_score_or_a_default_within_the_margin(fresh_plans):
    run_product(*large_enough())
    _, choices = targets.matmul_plan()
    defaults = targets.matmul_defaults(targets.active())
    margin, scores = targets.matmul_plan_scores()
    for path, timed in scores.items():
        if not timed:
            continue  # a single candidate: nothing to time
        assert set(timed) == {
            c.name for c in BY_NAME.values() if c.runs_here and targets.takes(path, c)
        }
        best = min(timed.values())
        chosen = choices[path]
        if chosen == defaults[path]:
            assert timed[chosen] <= (1 + margin) * best + 1e-9, (path, timed)
        else:
            assert timed[chosen] == best, (path, timed)
            assert timed[defaults[path]] > (1 + margin) * best, (path, timed)


@pytest.mark.parametrize(
    ("scores", "preferred", "kept"),
    [
        ([1.3, 1.0, 1.2], -1, 1),  # the lowest score
        ([1.3, 1.0, 1.2], 0, 1),  # the default, 30 % behind, goes
        ([1.3, 1.0, 1.2], 2, 1),  # and so does one 20 % behind
        ([1.04, 1.0, 1.2], 0, 0),  # one 4 % behind stays (the margin is 5 %)
        ([2.0, 2.1], 1, 1),  # with two trials the scores start at 2
        ([1.2, 1.0, 1.0], -1, 1),  # the first of equals
        ([1.0], 0, 0),
    ],
)
def test_the_planner_keeps_the_fastest_unless_the_default_is_within_the_margin(
    scores, preferred, kept
):
    assert targets.matmul_choose(scores, preferred) == kept


# The planner's measurement with a clock that returns chosen times: times[i][t] lists the times
# of candidate i's runs of trial t, round by round (the last repeats for later rounds), and the
# time that passes is the sum of the runs. The expected scores and rounds are worked out by hand
# from the rules of docs/tuning.md: three rounds, each candidate's best time per trial,
# scores summed over the trials relative to the fastest, reruns only within 1.25 of the best
# score, no round past 0.05 s in all, the default kept within 5 %.
US = 1e-6
MEASUREMENTS = [
    pytest.param(
        [[[100 * US, 300 * US]], [[200 * US]]],
        -1,
        0,
        [1.0, 2.0],
        [3, 1],
        id="the best time of each candidate counts, not its last",
    ),
    pytest.param(
        [[[180 * US, 100 * US]], [[150 * US]]],
        -1,
        0,
        [1.0, 1.5],
        [3, 2],
        id="a faster later round rescores everyone",
    ),
    pytest.param(
        [[[100 * US], [300 * US]], [[200 * US], [200 * US]]],
        -1,
        0,
        [2.5, 3.0],
        [3, 3],
        id="trials are summed: the first wins on the sum, not on the last trial",
    ),
    pytest.param(
        [[[100 * US], [500 * US]], [[200 * US], [200 * US]]],
        -1,
        1,
        [3.5, 3.0],
        [3, 3],
        id="trials are summed: the second wins on the sum, not on the first trial",
    ),
    pytest.param([[[100 * US]], [[100 * US]]], -1, 0, [1.0, 1.0], [3, 3], id="the first of equals"),
    pytest.param(
        [[[100 * US]], [[100 * US]]], 1, 1, [1.0, 1.0], [3, 3], id="a default that ties stays"
    ),
    pytest.param(
        [[[100 * US]], [[104 * US]]],
        1,
        1,
        [1.0, 1.04],
        [3, 3],
        id="a default 4 % behind stays",
    ),
    pytest.param(
        [[[100 * US]], [[106 * US]]], 1, 0, [1.0, 1.06], [3, 3], id="a default 6 % behind goes"
    ),
    pytest.param(
        [[[100 * US]], [[120 * US]], [[130 * US]]],
        -1,
        0,
        [1.0, 1.2, 1.3],
        [3, 3, 1],
        id="only candidates within 1.25 of the best run again",
    ),
    pytest.param(
        [[[100 * US], [300 * US], [50 * US]], [[200 * US], [200 * US], [100 * US]]],
        -1,
        0,
        [3.5, 5.0],
        [3, 1],
        id="three trials, each set against its own fastest",
    ),
    pytest.param(
        [[[30000 * US]], [[30000 * US]]],
        -1,
        0,
        [1.0, 1.0],
        [1, 1],
        id="no round starts past the budget",
    ),
    pytest.param(
        [[[10000 * US]], [[10000 * US]]],
        -1,
        0,
        [1.0, 1.0],
        [3, 3],
        id="rounds start while within the budget",
    ),
]


@pytest.mark.parametrize(("times", "preferred", "kept", "scores", "rounds"), MEASUREMENTS)
def test_the_planner_measures_by_its_rules(times, preferred, kept, scores, rounds):
    got = targets.matmul_measure(times, preferred)
    assert (got.kept, got.rounds) == (kept, rounds)
    assert got.scores == pytest.approx(scores, rel=1e-12)
    # A score is the sum of the candidate's ratios, trial by trial.
    assert [sum(r) for r in got.ratios] == pytest.approx(scores, rel=1e-12)


def test_each_trial_is_set_against_its_own_fastest():
    got = targets.matmul_measure(
        [[[100 * US], [300 * US], [50 * US]], [[200 * US], [200 * US], [100 * US]]], -1
    )
    assert got.ratios == [[1.0, 1.5, 1.0], [2.0, 1.0, 2.0]]


@pytest.mark.parametrize("path", targets.PATHS)
def test_every_trial_runs_the_candidate_it_times(path):
    """What the planner's stopwatch hands the loop nest: in its first round, every candidate that
    the path may take on every trial of the path, in turn, and nothing else."""
    names = [c.name for c in BY_NAME.values() if c.runs_here and targets.takes(path, c)]
    trials = targets.matmul_policy().trials[path]
    runs = targets.matmul_trial_runs(path)
    first_round = [(name, shape) for name in names for shape in trials]
    assert runs[: len(first_round)] == first_round
    assert set(runs) <= set(first_round)


def test_a_forced_target_plans_among_its_own_kernels(fresh_plans, each_target):
    state, choices = targets.matmul_plan()
    assert state == "default"
    assert_choices_fit(choices, each_target)
    assert choices == targets.matmul_defaults(each_target)
    got, expected = run_product(*large_enough())
    assert_same_array(got, expected, each_target)
    state, choices = targets.matmul_plan()
    assert state == "planned"
    assert_choices_fit(choices, each_target)


def test_the_automatic_plan_is_kept_apart_from_a_forced_one(fresh_plans):
    run_product(*large_enough())
    automatic = targets.matmul_plan()
    with targets.forced("baseline"):
        assert targets.matmul_plan()[0] == "default"
        run_product(*large_enough())
        assert_choices_fit(targets.matmul_plan()[1], "baseline")
    assert targets.matmul_plan() == automatic


def test_forcing_a_candidate_reaches_exactly_the_paths_that_take_it(each_candidate):
    _, choices = targets.matmul_plan()
    for path in targets.PATHS:
        takes = targets.takes(path, each_candidate)
        assert (choices[path] == each_candidate.name) == takes, path


@pytest.mark.parametrize("target", targets.compiled())
def test_every_kernel_set_has_defaults_that_its_paths_take(target):
    """Also for the sets that this CPU cannot run, whose defaults only their CPUs would see."""
    defaults = targets.matmul_defaults(target)
    assert set(defaults) == set(targets.PATHS)
    for path, name in defaults.items():
        c = BY_NAME[name]
        assert c.target == target, f"{path}: {name} is not a {target} candidate"
        assert targets.takes(path, c), f"{path} cannot take {name}"


@pytest.mark.parametrize("name", ["avx2", "avx2.6x8/in-place ", "neon.8x6/b-panels/k1/n1"])
def test_unknown_candidates_are_refused(name):
    with pytest.raises(ValueError, match="not runnable"), targets.matmul_forced(name):
        pass


def test_candidates_that_this_cpu_cannot_run_are_refused():
    others = [c.name for c in BY_NAME.values() if not c.runs_here]
    if not others:
        pytest.skip("this CPU runs every candidate")
    for name in others:
        with pytest.raises(ValueError, match="not runnable"), targets.matmul_forced(name):
            pass


def test_every_candidate_gives_the_planned_products_bits(fresh_plans):
    """The same products through the plan and through every candidate forced in turn."""
    shapes = [((200, 300), (300, 250)), ((3, 5), (5, 1030)), ((2, 100, 40), (2, 40, 20))]
    run_product(*large_enough())
    planned = [run_product(a, b)[0] for a, b in shapes]
    for c in BY_NAME.values():
        if not c.runs_here:
            continue
        with targets.matmul_forced(c.name):
            for (a, b), want in zip(shapes, planned, strict=True):
                assert_same_array(run_product(a, b)[0], want, f"{c.name} {a} @ {b}")
