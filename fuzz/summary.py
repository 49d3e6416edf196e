"""The campaign's figures from the fuzzer's logs: executions, coverage, corpus, findings.

Usage: summary.py LOG_DIR CORPUS_DIR; exits non-zero when a job reported a finding.
"""

import pathlib
import re
import sys

DONE = re.compile(r"Done (\d+) runs in (\d+) second")
INITED = re.compile(r"INITED cov: (\d+) ft: (\d+) corp: (\d+)/(\d+[KM]?b)")
FINDING = re.compile(r"==\d+==ERROR|Uncaught Python exception|deadly signal|runtime error:")


def main(log_dir: str, corpus_dir: str) -> int:
    logs = sorted(pathlib.Path(log_dir).glob("fuzz-*.log"))
    runs = seconds = 0
    findings = []
    for log in logs:
        text = log.read_text(errors="replace")
        for m in DONE.finditer(text):
            runs += int(m.group(1))
            seconds = max(seconds, int(m.group(2)))
        if FINDING.search(text):
            findings.append(log.name)
    print(f"jobs: {len(logs)}, executions: {runs}, longest job: {seconds} s")
    final = pathlib.Path(log_dir, "final.log")
    if final.exists():
        m = INITED.search(final.read_text(errors="replace"))
        if m:
            cov, ft, files, size = m.groups()
            print(f"whole corpus: {cov} edges covered, {ft} features, {files} inputs, {size}")
    corpus = list(pathlib.Path(corpus_dir).iterdir())
    print(f"corpus directory: {len(corpus)} files")
    crashes = sorted(p.name for p in pathlib.Path(log_dir).glob("crash-*"))
    print(f"findings: {len(findings)} job(s) {findings}, saved inputs {crashes}")
    return 1 if findings or crashes else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:3]))
