import pytest

import targets


@pytest.fixture(params=targets.runnable())
def each_target(request):
    """Runs the test once per vector target that this CPU executes, with that target forced."""
    with targets.forced(request.param):
        yield request.param
