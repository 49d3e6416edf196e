"""Where bench/chart.py draws: only the results of a full run replace the README's chart.

The chart module's two destinations are pointed at a temporary folder, so that a fault here
can never overwrite docs/bench.png.
"""

import importlib.util
import json
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent


@pytest.fixture
def chart(tmp_path, monkeypatch):
    source = importlib.util.spec_from_file_location("chart", ROOT / "bench" / "chart.py")
    module = importlib.util.module_from_spec(source)
    source.loader.exec_module(module)
    monkeypatch.setattr(module, "FULL_CHART", tmp_path / "docs" / "bench.png")
    monkeypatch.setattr(module, "PARTIAL_CHART", tmp_path / "build" / "bench.png")
    return module


def results(tmp_path, **recorded) -> str:
    rows = [
        {"kind": "kernels", "name": "faster", "ratio": 0.5},
        {"kind": "kernels", "name": "level", "ratio": 1.0},
        {"kind": "shape", "name": "differs", "mismatch": "bits"},
    ]
    run = {"cpu": "test CPU", "numpy": "2", "blas": "none", "repeats": 1, "rows": rows}
    path = tmp_path / "results.json"
    path.write_text(json.dumps(run | recorded))
    return str(path)


def draw(chart, monkeypatch, *args: str) -> None:
    monkeypatch.setattr(sys, "argv", ["chart.py", *args])
    chart.main()


@pytest.mark.parametrize(
    ("recorded", "destination"),
    [
        ({"partial": False, "only": ""}, "FULL_CHART"),
        ({"partial": True, "only": "kernels"}, "PARTIAL_CHART"),
        ({}, "PARTIAL_CHART"),  # results that do not say are not taken for a full run
    ],
)
def test_the_results_decide_the_destination(chart, monkeypatch, tmp_path, recorded, destination):
    draw(chart, monkeypatch, "--results", results(tmp_path, **recorded))
    written = {name for name in ("FULL_CHART", "PARTIAL_CHART") if getattr(chart, name).exists()}
    assert written == {destination}


def test_a_partial_run_is_refused_the_full_chart_by_name(chart, monkeypatch, tmp_path):
    partial = results(tmp_path, partial=True, only="kernels")
    with pytest.raises(SystemExit, match="partial run"):
        draw(chart, monkeypatch, "--results", partial, "--output", str(chart.FULL_CHART))
    assert not chart.FULL_CHART.exists()
