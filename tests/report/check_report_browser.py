#!/usr/bin/env python3
"""check_report_browser.py QUORVEL SOURCE_DIR SCRATCH_DIR

Loads the HTML reports in headless Chromium, as an analyst opens them: the
report of `quorvel run` over the built-in workload, of its raw capture
(`quorvel report`) and of its database (`quorvel report --db`), and of a
run over every recorded log in the fixtures
($QUORVEL_FIXTURES, else ../shared/fixtures beside the source tree). Each
page must run its script with no console message at all (a blocked fetch or
a script the page's policy refuses would say so there), and its timeline and
tree, read back from the DOM the browser built, must hold what the run
printed: the events per operation, every process start under its parent,
the gate's refusals and the purges. SCRATCH_DIR keeps the pages and a
screenshot of the built-in workload's report (report.png).

Exits 77 (a skip) when Chromium is missing, unless $CI is set: CI installs
it (scripts/install-deps.sh test), so there its absence is a failure.
"""
import collections
import html.parser
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys

SKIP = 77
REPLAYED = (".json", ".evtx", ".csv")


def fail(message):
    sys.exit("FAIL: " + message)


def find_chromium():
    for name in (os.environ.get("QUORVEL_CHROMIUM"), "chromium", "chromium-browser"):
        if name and shutil.which(name):
            return shutil.which(name)
    return None


def fixture_directory(source_dir):
    named = os.environ.get("QUORVEL_FIXTURES")
    if named:
        return pathlib.Path(named) if pathlib.Path(named).is_dir() else None
    candidate = pathlib.Path(source_dir) / ".." / "shared" / "fixtures"
    return candidate if candidate.is_dir() else None


class Page(html.parser.HTMLParser):
    """What the rendered DOM shows: bars, marks, process items and their nesting."""

    def __init__(self):
        super().__init__()
        self.bars = collections.Counter()
        self.marks = collections.Counter()
        self.processes = []  # (pid, parent item's pid or None, data-children)
        self.children = collections.Counter()  # item index -> child items
        self.rendered = False
        self.ids = set()
        self.data = None
        self._stack = []  # open li.process items, by index
        self._in_data = False
        self._text = []

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        classes = (a.get("class") or "").split()
        if tag == "html" and a.get("data-rendered") == "yes":
            self.rendered = True
        if "id" in a:
            self.ids.add(a["id"])
        if tag == "rect" and "bar" in classes:
            self.bars[a["data-op"]] += int(a["data-count"])
        if tag == "line" and "mark" in classes:
            self.marks[a["data-kind"]] += 1
        if tag == "rect" and "band-refusal" in classes:
            self.marks["refusing"] += 1
        if tag == "li" and "process" in classes:
            parent = self._stack[-1] if self._stack else None
            if parent is not None:
                self.children[parent] += 1
            self.processes.append((int(a["data-pid"]),
                                   self.processes[parent][0] if parent is not None else None,
                                   int(a["data-children"])))
            self._stack.append(len(self.processes) - 1)
        elif tag == "li":
            self._stack.append(None)
        if tag == "script" and a.get("id") == "report-data":
            self._in_data = True

    def handle_endtag(self, tag):
        if tag == "li" and self._stack:
            self._stack.pop()
        if tag == "script" and self._in_data:
            self._in_data = False
            self.data = json.loads("".join(self._text))

    def handle_data(self, data):
        if self._in_data:
            self._text.append(data)


def load(chromium, page, scratch):
    """The DOM after the page's script ran, and every console message."""
    run = subprocess.run(
        [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
         "--user-data-dir=" + str(scratch / "profile"), "--enable-logging=stderr", "--v=0",
         "--dump-dom", page.as_uri()],
        capture_output=True, timeout=120)
    if run.returncode != 0:
        fail(f"{page.name}: chromium exited {run.returncode}: "
             f"{run.stderr.decode(errors='replace')[-2000:]}")
    console = [line for line in run.stderr.decode(errors="replace").splitlines()
               if ":CONSOLE" in line]
    if console:
        fail(f"{page.name}: the console said:\n  " + "\n  ".join(console[:10]))
    parsed = Page()
    parsed.feed(run.stdout.decode("utf-8"))
    if not parsed.rendered:
        fail(f"{page.name}: the page's script did not finish")
    return parsed


def quorvel(binary, args):
    run = subprocess.run([binary, *args], capture_output=True, timeout=600)
    if run.returncode != 0:
        fail(f"quorvel {' '.join(args)} exited {run.returncode}: "
             f"{run.stderr.decode(errors='replace')[-2000:]}")
    return run.stdout.decode("utf-8"), run.stderr.decode("utf-8")


def check_against_events(name, dom, lines):
    events = [json.loads(line) for line in lines.splitlines()]
    events = [e for e in events if e["source"] != "debug"]
    per_operation = collections.Counter(e["operation"] for e in events)
    if dom.bars != per_operation:
        fail(f"{name}: the timeline's bars count {dict(dom.bars)}, the run printed "
             f"{dict(per_operation)}")
    if len(dom.processes) != len(dom.data["processes"]):
        fail(f"{name}: {len(dom.processes)} processes drawn, "
             f"{len(dom.data['processes'])} in the page's data")
    for index, (pid, _, children) in enumerate(dom.processes):
        if dom.children[index] != children:
            fail(f"{name}: process {pid} shows {dom.children[index]} children, not {children}")
    # Every start in the tree: under its parent when the parent started
    # first; else under the parent seen only by its records, or at the top.
    drawn = collections.Counter((pid, parent) for pid, parent, _ in dom.processes)
    started = set()
    for e in events:
        if e["operation"] != "ProcessStart":
            continue
        under_parent = drawn[(e["pid"], e["parent_pid"])] > 0
        if e["parent_pid"] in started and not under_parent:
            fail(f"{name}: process {e['pid']} is not drawn under {e['parent_pid']}")
        if not under_parent and drawn[(e["pid"], None)] == 0:
            fail(f"{name}: process {e['pid']} is not in the tree")
        started.add(e["pid"])
    return len(events)


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    binary, source_dir, scratch = sys.argv[1], sys.argv[2], pathlib.Path(sys.argv[3])
    chromium = find_chromium()
    if not chromium:
        message = "chromium is not installed (scripts/install-deps.sh test installs it)"
        if os.environ.get("CI"):
            fail(message)
        print("SKIP: " + message)
        return SKIP
    shutil.rmtree(scratch, ignore_errors=True)
    scratch.mkdir(parents=True)

    # The built-in workload: its report, and its capture's.
    run_page, capture_page = scratch / "run.html", scratch / "capture.html"
    db_page, raw, db = scratch / "db.html", scratch / "run.raw", scratch / "run.db"
    out, err = quorvel(binary, ["run", "--format", "jsonl", "--report", str(run_page),
                                "--raw-out", str(raw), "--db", str(db)])
    quorvel(binary, ["report", str(raw), "-o", str(capture_page)])
    quorvel(binary, ["report", "--db", str(db), "-o", str(db_page)])
    summary = re.search(r"(\d+) refused by the gate, (\d+) purged \((\d+) purge warning", err)
    refusals = err.count("the registry monitor refuses new records")
    if not summary or refusals == 0 or int(summary.group(3)) == 0:
        fail("the built-in workload no longer refuses and purges: the marks go unchecked\n" + err)

    # The run's database knows what the run did: the same page.
    for page in (run_page, db_page):
        dom = load(chromium, page, scratch)
        count = check_against_events(page.name, dom, out)
        # Each refusal note opens a spell of refusals that the next poll ends.
        want = {"refusal": refusals, "refusing": refusals, "purge": int(summary.group(3))}
        got = {kind: dom.marks[kind] for kind in want}
        if got != want:
            fail(f"{page.name}: marks {got}, the run said {want}")
        loss = dom.data["loss"]
        if (loss["registry_refused"], loss["registry_purged"]) != (int(summary.group(1)),
                                                                    int(summary.group(2))):
            fail(f"{page.name}: the loss summary says {loss}, the run {summary.group(0)}")
        print(f"{page.name}: {count} events, {len(dom.processes)} processes, "
              f"marks {dict(dom.marks)}")

    dom = load(chromium, capture_page, scratch)
    check_against_events("capture.html", dom, out)
    if dom.marks or "unknown-note" not in dom.ids:
        fail(f"capture.html: a capture cannot know refusals or purges, yet marks {dict(dom.marks)}")
    print(f"capture.html: the same events and tree; refusals and purges said to be unknown")

    shot = scratch / "report.png"
    subprocess.run([chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                    "--user-data-dir=" + str(scratch / "profile"), "--hide-scrollbars",
                    "--window-size=1200,1500", "--screenshot=" + str(shot), run_page.as_uri()],
                   capture_output=True, timeout=120, check=True)
    if not shot.is_file() or shot.read_bytes()[:8] != b"\x89PNG\r\n\x1a\n":
        fail("no screenshot")
    print(f"screenshot: {shot}")

    fixtures = fixture_directory(source_dir)
    logs = sorted(p for p in fixtures.rglob("*") if p.suffix.lower() in REPLAYED) \
        if fixtures else []
    for log in logs:
        page = scratch / (log.name + ".html")
        out, _ = quorvel(binary, ["run", "--replay", str(log), "--format", "jsonl",
                                  "--report", str(page)])
        dom = load(chromium, page, scratch)
        count = check_against_events(page.name, dom, out)
        print(f"{page.name}: {count} events, {len(dom.processes)} processes")
    if not logs:
        print("SKIP: no recorded logs beside the source tree")
        return SKIP
    return 0


if __name__ == "__main__":
    sys.exit(main())
