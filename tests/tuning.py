"""The tuning numbers as docs/tuning.md documents them: the tables that the tests hold the binary
to, read from the page that people read, so that the page and the binary cannot drift apart
without a test failing."""

import platform
import re
from dataclasses import dataclass
from pathlib import Path

PAGE = Path(__file__).resolve().parent.parent / "docs" / "tuning.md"
UNITS = {"KiB": 1 << 10, "MiB": 1 << 20}


def _tables() -> dict[str, list[dict[str, str]]]:
    """Every table of the page under its section's heading, as rows of {column: cell}."""
    tables: dict[str, list[dict[str, str]]] = {}
    section, header = "", None
    for line in PAGE.read_text().splitlines():
        if line.startswith("## "):
            section, header = line[3:].strip(), None
            continue
        if not line.startswith("|"):
            continue
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if header is None:
            header = cells
        elif not all(set(cell) <= {"-"} for cell in cells):
            tables.setdefault(section, []).append(dict(zip(header, cells, strict=True)))
    return tables


def _bytes(cell: str) -> int:
    number, unit = cell.split()
    return int(number) * UNITS[unit]


def _yes(cell: str) -> bool:
    return {"yes": True, "no": False}[cell]


TABLES = _tables()


@dataclass(frozen=True)
class Target:
    name: str
    architecture: str  # "any", or the platform.machine() that it is compiled for
    lanes: int
    needs_avx2: bool
    needs_avx512f: bool
    amd_family: int  # 0 for any CPU
    preset: str
    streaming: dict[str, int]  # by what the operation reads beside its result


TARGETS = [
    Target(
        name=row["target"],
        architecture=row["architecture"],
        lanes=int(row["lanes"]),
        needs_avx2=_yes(row["needs AVX2"]),
        needs_avx512f=_yes(row["needs AVX-512F"]),
        amd_family=0 if row["only AMD family"] == "-" else int(row["only AMD family"][:-1], 16),
        preset=row["preset"],
        streaming={
            kind: _bytes(row[kind]) for kind in ("two inputs", "one input", "copy", "transpose")
        },
    )
    for row in TABLES["Targets"]
]
BY_TARGET = {t.name: t for t in TARGETS}


def targets_of_this_machine() -> list[str]:
    """The targets that a binary built for this machine's architecture holds, in order."""
    return [t.name for t in TARGETS if t.architecture in ("any", platform.machine())]


def _preset_value(setting: str, cell: str):
    if setting.startswith("trials "):
        return [tuple(int(x) for x in shape.split("x")) for shape in cell.split(", ")]
    if setting in ("l1", "l2", "l3"):
        return _bytes(cell)
    return int(cell)


# {preset: {setting: value}}, the trials under "trials" as {path: [(batch, M, K, N), ...]}.
PRESETS: dict[str, dict] = {}
for _row in TABLES["Presets"]:
    for _preset in [c for c in _row if c not in ("setting", "what it decides")]:
        settings = PRESETS.setdefault(_preset, {"trials": {}})
        value = _preset_value(_row["setting"], _row[_preset])
        if _row["setting"].startswith("trials "):
            settings["trials"][_row["setting"].split()[1]] = value
        else:
            settings[_row["setting"]] = value

PLANNING = {row["rule"]: float(row["value"]) for row in TABLES["The planner"]}

# {path: {order as the candidates' names spell it, with "+a" for b panels packing a: taken}}
ORDER_COLUMNS = {
    "in place": "in-place",
    "b panels, a in place": "b-panels",
    "b panels, a packed": "b-panels+a",
    "a blocks": "a-blocks",
}
PATHS = {
    row["path"]: {order: _yes(row[column]) for column, order in ORDER_COLUMNS.items()}
    for row in TABLES["Paths"]
}


@dataclass(frozen=True)
class Candidate:
    """A documented candidate, its kernel and blocks read from its name."""

    name: str
    target: str
    mr: int
    nr: int
    bcast: bool
    order: str  # as the name spells it: in-place, b-panels, a-blocks
    kc: int
    nc: int
    mc: int
    a_streams: bool  # b panels whose strips of a stream from L2 beside the panel
    default_of: frozenset[str]

    @property
    def order_key(self) -> str:
        """Its column of the Paths table."""
        return "b-panels+a" if self.order == "b-panels" and self.mc else self.order


NAME = re.compile(r"(?P<target>\w+)\.(?P<mr>\d+)x(?P<nr>\d+)(?P<bcast>\.bcast)?/(?P<order>[\w-]+)")


def _candidate(row: dict[str, str]) -> Candidate:
    name = row["candidate"]
    kernel = NAME.match(name)
    assert kernel is not None, name
    blocks = {part[0]: int(part[1:]) for part in name.split("/")[2:]}
    return Candidate(
        name=name,
        target=row["target"],
        mr=int(kernel["mr"]),
        nr=int(kernel["nr"]),
        bcast=kernel["bcast"] is not None,
        order=kernel["order"],
        kc=blocks.get("k", 0),
        nc=blocks.get("n", 0),
        mc=blocks.get("m", 0),
        a_streams=row["a streams"] == "yes",
        default_of=frozenset(p.strip() for p in row["default of"].split(",") if p.strip()),
    )


CANDIDATES = [_candidate(row) for row in TABLES["Candidates"]]
