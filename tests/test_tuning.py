"""The binary's tuning numbers are the documented ones (docs/tuning.md): the table of targets,
the presets of the matrix product, the planner's rules, which paths take which candidates, and
every candidate's kernel, blocks and defaults. None of them changes a result, so only this
comparison catches a retuning that reaches one side and not the other."""

import dataclasses

import pytest

import targets
import tuning

COMPILED = targets.compiled()


@pytest.mark.parametrize("name", COMPILED)
def test_each_target_row_is_the_documented_one(name):
    row, documented = targets.target_row(name), tuning.BY_TARGET[name]
    assert (row.lanes, row.needs_avx2, row.needs_avx512f, row.amd_family, row.streaming) == (
        documented.lanes,
        documented.needs_avx2,
        documented.needs_avx512f,
        documented.amd_family,
        documented.streaming,
    )


@pytest.mark.parametrize("name", COMPILED)
def test_each_kernel_set_takes_its_documented_preset(name):
    if not targets.target_row(name).runs_here:
        pytest.skip(f"this CPU does not run {name}")
    with targets.forced(name):
        policy = dataclasses.asdict(targets.matmul_policy())
    assert policy == tuning.PRESETS[tuning.BY_TARGET[name].preset]


def test_the_planner_follows_its_documented_rules():
    assert dataclasses.asdict(targets.matmul_planning()) == tuning.PLANNING


DOCUMENTED = [c for c in tuning.CANDIDATES if c.target in COMPILED]
BINARY = {c.name: c for c in targets.matmul_candidates()}


def test_the_binary_holds_the_documented_candidates_in_their_order():
    assert list(BINARY) == [c.name for c in DOCUMENTED]


@pytest.mark.parametrize("documented", DOCUMENTED, ids=[c.name for c in DOCUMENTED])
def test_each_candidate_has_its_documented_kernel_blocks_and_paths(documented):
    c = BINARY[documented.name]
    a_lanes = tuning.BY_TARGET[documented.target].lanes if documented.bcast else 1
    assert (c.target, c.mr, c.nr, c.a_lanes) == (
        documented.target,
        documented.mr,
        documented.nr,
        a_lanes,
    )
    assert (c.order.replace(" ", "-"), c.kc, c.nc, c.mc, c.pack_a, c.a_streams) == (
        documented.order,
        documented.kc,
        documented.nc,
        documented.mc,
        documented.order_key in ("b-panels+a", "a-blocks"),
        documented.a_streams,
    )
    taken = {path for path, orders in tuning.PATHS.items() if orders[documented.order_key]}
    assert c.paths == taken


@pytest.mark.parametrize("target", COMPILED)
def test_each_kernel_set_has_its_documented_defaults(target):
    documented = {path: c.name for c in DOCUMENTED if c.target == target for path in c.default_of}
    assert targets.matmul_defaults(target) == documented
