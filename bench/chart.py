"""The benchmark as one picture: every row's ratio to NumPy, grouped by kind.

Reads build/bench/results.json, which bench/run.py writes, and draws each row as a bar from 1.0
(as fast as NumPy) to its ratio, qel_core's time over NumPy's, on a log scale: bars to the left
are rows where qel_core is faster. The title names the CPU and the NumPy build it was measured
with. Writes build/bench/bench.png, so that measuring changes no file of the repository; with
--publish, docs/bench.png, the README's chart, which only the results of a full run may replace
(a run that left rows out with QEL_BENCH_ONLY is partial, as results.json records). `make bench`
runs it after the measurement; `make chart` publishes the last results.

The chart is drawn at the width a README shows it (900 pixels), so that its text is read at the
size it was set in.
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
PUBLISHED_CHART = ROOT / "docs" / "bench.png"
DRAFT_CHART = ROOT / "build" / "bench" / "bench.png"

FASTER, SLOWER, MISMATCH = "#2a7ab9", "#d9822b", "#c0392b"
DPI = 100
WIDTH_INCHES = 9.0  # 900 pixels: the width of a README's text column, so nothing is scaled down
ROW_HEIGHT_INCHES = 0.25
LABEL_POINTS = 10
SHORT_BAR = 1.04  # ratios closer to 1.0 than this draw bars of a few pixels or none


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


def partial_note(results: dict) -> str:
    """A last title line for a chart of a partial run."""
    if not is_partial(results):
        return ""
    if "only" in results:
        return f"\na partial run: only the rows matching {results['only']!r}"
    return "\nresults from a run that may have left rows out (it did not record it)"


def draw(results: dict, output: Path) -> None:
    rows = results["rows"]
    bars, headings = layout(rows)
    lines = len(bars) + len(headings)
    fig = Figure(figsize=(WIDTH_INCHES, 2.3 + ROW_HEIGHT_INCHES * lines))
    ax = fig.subplots()
    ax.set_xscale("log")
    low, high = value_range(rows)
    ax.set_xlim(low, high)

    for y, row in bars:
        if "ratio" not in row:
            note = "  result differs, not timed"
            ax.text(1.0, y, note, va="center", fontsize=LABEL_POINTS, color=MISMATCH)
            continue
        ratio = row["ratio"]
        faster = ratio < 1.0
        colour = FASTER if faster else SLOWER
        ax.barh(y, ratio - 1.0, left=1.0, height=0.7, color=colour)
        if 1.0 / SHORT_BAR < ratio < SHORT_BAR:
            # A bar too short to see (none at all at 1.00) gets a mark over the line at 1.0.
            ax.plot([ratio], [y], marker="D", markersize=7, color=colour, markeredgecolor="white")
        label_x, align = (ratio / 1.06, "right") if faster else (ratio * 1.06, "left")
        ax.text(label_x, y, f"{ratio:.2f}", ha=align, va="center", fontsize=LABEL_POINTS - 1)
    for y, kind in headings:
        ax.text(low, y, kind, va="center", fontweight="bold", fontsize=LABEL_POINTS + 1)

    ax.axvline(1.0, color="black", linewidth=1.0)
    ax.xaxis.set_major_locator(LogLocator(subs=(1.0, 2.0, 5.0)))
    ax.xaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:g}"))
    ax.xaxis.set_minor_formatter(NullFormatter())
    ax.set_yticks([y for y, _ in bars], [row["name"] for _, row in bars], fontsize=LABEL_POINTS)
    ax.tick_params(axis="y", length=0)
    ax.tick_params(axis="x", labelsize=LABEL_POINTS)
    ax.set_ylim(bars[-1][0] - 0.8 if bars else -1.0, 1.2)
    ax.grid(axis="x", which="both", color="#dddddd", linewidth=0.6)
    ax.set_axisbelow(True)
    ax.set_xlabel(
        "ratio to NumPy (log scale; the line at 1.0 is NumPy's time)", fontsize=LABEL_POINTS
    )
    # Over the whole figure, from its left edge: the row names take half the width.
    heading = title(results) + partial_note(results)
    fig.suptitle(heading, x=0.01, ha="left", fontsize=LABEL_POINTS)
    for spine in ("top", "right", "left"):
        ax.spines[spine].set_visible(False)
    # The legend sits in a strip of its own below the axis label, clear of the title and of
    # every bar; tight_layout leaves that strip free.
    legend_strip = 0.45 / fig.get_figheight()
    fig.tight_layout(rect=(0.0, legend_strip, 1.0, 1.0))
    fig.legend(
        handles=[Patch(color=FASTER), Patch(color=SLOWER)],
        labels=["qel_core faster", "NumPy faster"],
        loc="lower center",
        ncols=2,
        frameon=False,
        fontsize=LABEL_POINTS,
    )
    output.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(output, dpi=DPI)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--results", type=Path, default=RESULTS)
    parser.add_argument("--output", type=Path, help=f"where to write the chart ({DRAFT_CHART})")
    parser.add_argument(
        "--publish", action="store_true", help=f"replace the README's chart, {PUBLISHED_CHART}"
    )
    args = parser.parse_args()
    results = json.loads(args.results.read_text())
    output = PUBLISHED_CHART if args.publish else args.output or DRAFT_CHART
    if is_partial(results) and output.resolve() == PUBLISHED_CHART.resolve():
        sys.exit(f"{args.results} holds a partial run: it does not replace {PUBLISHED_CHART}")
    draw(results, output)
    print(f"chart written to {output.resolve().relative_to(ROOT, walk_up=True)}")


if __name__ == "__main__":
    main()
