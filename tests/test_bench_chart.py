"""Where bench/chart.py draws: build/bench/bench.png unless asked to publish, and only the
results of a full run replace the README's chart.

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
    monkeypatch.setattr(module, "PUBLISHED_CHART", tmp_path / "docs" / "bench.png")
    monkeypatch.setattr(module, "DRAFT_CHART", tmp_path / "build" / "bench.png")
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
    ("recorded", "flags", "destination"),
    [
        ({"partial": False, "only": ""}, [], "DRAFT_CHART"),  # measuring changes no tracked file
        ({"partial": True, "only": "kernels"}, [], "DRAFT_CHART"),
        ({"partial": False, "only": ""}, ["--publish"], "PUBLISHED_CHART"),
    ],
)
def test_only_publishing_writes_the_readmes_chart(
    chart, monkeypatch, tmp_path, recorded, flags, destination
):
    draw(chart, monkeypatch, "--results", results(tmp_path, **recorded), *flags)
    written = {n for n in ("PUBLISHED_CHART", "DRAFT_CHART") if getattr(chart, n).exists()}
    assert written == {destination}


@pytest.mark.parametrize(
    "recorded",
    [{"partial": True, "only": "kernels"}, {}],  # results that do not say are not taken as full
)
def test_a_partial_run_is_not_published(chart, monkeypatch, tmp_path, recorded):
    with pytest.raises(SystemExit, match="partial run"):
        draw(chart, monkeypatch, "--results", results(tmp_path, **recorded), "--publish")
    assert not chart.PUBLISHED_CHART.exists()


def test_a_partial_run_is_refused_the_published_chart_by_name(chart, monkeypatch, tmp_path):
    partial = results(tmp_path, partial=True, only="kernels")
    with pytest.raises(SystemExit, match="partial run"):
        draw(chart, monkeypatch, "--results", partial, "--output", str(chart.PUBLISHED_CHART))
    assert not chart.PUBLISHED_CHART.exists()
