import pytest

import targets


@pytest.fixture(params=targets.runnable())
def each_target(request):
    """Runs the test once per vector target that this CPU executes, with that target forced."""
    with targets.forced(request.param):
        yield request.param


@pytest.fixture(params=[c.name for c in targets.matmul_candidates() if c.runs_here])
def each_candidate(request):
    """Runs the test once per matrix-product candidate that this CPU executes, forced on every
    path that takes it."""
    with targets.matmul_forced(request.param):
        yield targets.matmul_candidate(request.param)


@pytest.fixture(params=["cached", "streamed"])
def stores(request):
    """Runs the test once with the built-in threshold for streaming stores (the small tensors of
    the tests are then written as usual) and once with every separate result streamed."""
    if request.param == "cached":
        yield request.param
        return
    with targets.streaming_from(0):
        yield request.param
