"""The benchmark as one picture: every row's ratio to NumPy, grouped by kind.

Reads build/bench/results.json, which bench/run.py writes, and draws each row as a bar from 1.0
(as fast as NumPy) to its ratio, qel_core's time over NumPy's, on a log scale: bars to the left
are rows where qel_core is faster. The title names the CPU and the NumPy build it was measured
with. Writes docs/bench.png from a full run, and build/bench/bench.png from a run that left rows
out (QEL_BENCH_ONLY), as results.json records it: a partial run never replaces the full chart,
whichever target draws it later. `make bench` runs it after the measurement; `make chart`
redraws from the last results.
"""

import argparse
import json
import sys
from collections.abc import Iterator
from pathlib import Path

# A Figure made directly, without pyplot, draws to a file and never needs a display.
from matplotlib.figure import Figure
from matplotlib.patches import Patch
from matplotlib.ticker import FuncFormatter, LogLocator, NullFormatter

ROOT = Path(__file__).resolve().parent.parent
RESULTS = ROOT / "build" / "bench" / "results.json"
FULL_CHART = ROOT / "docs" / "bench.png"
PARTIAL_CHART = ROOT / "build" / "bench" / "bench.png"

FASTER, SLOWER, MISMATCH = "#2a7ab9", "#d9822b", "#c0392b"
ROW_HEIGHT_INCHES = 0.26


def grouped(rows: list[dict]) -> Iterator[tuple[str, list[dict]]]:
    """(kind, rows) in the order the kinds first appear, which is the table's order."""
    kinds: dict[str, list[dict]] = {}
    for row in rows:
        kinds.setdefault(row["kind"], []).append(row)
    yield from kinds.items()


def layout(rows: list[dict]) -> tuple[list[tuple[float, dict]], list[tuple[float, str]]]:
    """Vertical positions, top down: a heading line per kind, then one line per row."""
    bars, headings = [], []
    y = 0.0
    for kind, members in grouped(rows):
        headings.append((y, kind))
        y -= 1.0
        for row in members:
            bars.append((y, row))
            y -= 1.0
        y -= 0.4  # a little air between kinds
    return bars, headings


def value_range(rows: list[dict]) -> tuple[float, float]:
    """Log-axis limits that hold every ratio and 1.0, with room for the labels."""
    ratios = [r["ratio"] for r in rows if "ratio" in r] or [1.0]
    return min(*ratios, 1.0) / 2.2, max(*ratios, 1.0) * 2.2


def title(results: dict) -> str:
    machine = f"CPU: {results['cpu']}"
    if "peak_gflops" in results:
        machine += f" (measured peak {results['peak_gflops']:.0f} GFLOP/s"
        machine += f" at {results['peak_bits']} bits)"
    return (
        "qel_core time / NumPy time per benchmark row; below 1, qel_core is faster\n"
        f"{machine}\nNumPy {results['numpy']}, BLAS {results['blas']}; "
        f"median of {results['repeats']} repeats"
    )


def is_partial(results: dict) -> bool:
    """Whether the run left rows out. Results from before runs recorded it count as partial,
    since nothing shows that they are whole."""
    return results.get("partial", True)


def draw(results: dict, output: Path) -> None:
    rows = results["rows"]
    bars, headings = layout(rows)
    lines = len(bars) + len(headings)
    fig = Figure(figsize=(10.5, 1.6 + ROW_HEIGHT_INCHES * lines))
    ax = fig.subplots()
    ax.set_xscale("log")
    low, high = value_range(rows)
    ax.set_xlim(low, high)

    for y, row in bars:
        if "ratio" not in row:
            ax.text(1.0, y, "  result differs, not timed", va="center", fontsize=8, color=MISMATCH)
            continue
        ratio = row["ratio"]
        faster = ratio < 1.0
        ax.barh(y, ratio - 1.0, left=1.0, height=0.7, color=FASTER if faster else SLOWER)
        label_x, align = (ratio / 1.04, "right") if faster else (ratio * 1.04, "left")
        ax.text(label_x, y, f"{ratio:.2f}", ha=align, va="center", fontsize=8)
    for y, kind in headings:
        ax.text(low, y, kind, va="center", fontweight="bold", fontsize=10)

    ax.axvline(1.0, color="black", linewidth=1.0)
    ax.xaxis.set_major_locator(LogLocator(subs=(1.0, 2.0, 5.0)))
    ax.xaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:g}"))
    ax.xaxis.set_minor_formatter(NullFormatter())
    ax.set_yticks([y for y, _ in bars], [row["name"] for _, row in bars], fontsize=8)
    ax.tick_params(axis="y", length=0)
    ax.set_ylim(bars[-1][0] - 0.8 if bars else -1.0, 0.8)
    ax.grid(axis="x", which="both", color="#dddddd", linewidth=0.6)
    ax.set_axisbelow(True)
    ax.set_xlabel("ratio to NumPy (log scale; the line at 1.0 is NumPy's time)")
    ax.set_title(title(results), fontsize=9, loc="left")
    for spine in ("top", "right", "left"):
        ax.spines[spine].set_visible(False)
    fig.tight_layout()
    # In the corner beside the left-aligned title, where no bar can be.
    fig.legend(
        handles=[Patch(color=FASTER), Patch(color=SLOWER)],
        labels=["qel_core faster", "NumPy faster"],
        loc="upper right",
        fontsize=8,
    )
    output.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(output, dpi=110)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--results", type=Path, default=RESULTS)
    parser.add_argument(
        "--output", type=Path, help="where to write the chart (default: from the results)"
    )
    args = parser.parse_args()
    results = json.loads(args.results.read_text())
    partial = is_partial(results)
    output = args.output or (PARTIAL_CHART if partial else FULL_CHART)
    if partial and output.resolve() == FULL_CHART.resolve():
        sys.exit(f"{args.results} holds a partial run: it does not replace {FULL_CHART}")
    draw(results, output)
    print(f"chart written to {output.resolve().relative_to(ROOT, walk_up=True)}")


if __name__ == "__main__":
    main()
