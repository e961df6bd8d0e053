#!/usr/bin/env python3
"""Turns the benchmarks' JSON (--benchmark_out) into the table of ratios.

Every figure is a ratio against a reference measured in the same run. Where
a benchmark ran several times (--benchmark_repetitions), the median of its
runs is taken.

usage: ratios.py RESULTS.json [--markdown]
       ratios.py RESULTS.json --write-doc DOC.md
  --write-doc replaces the part of DOC.md between its "bench:begin" and
  "bench:end" marks with the table of this run, the machine and its load
  (from machine.txt beside RESULTS.json, written by scripts/bench.sh) and
  the command.
"""

import os

import json
import statistics
import sys


def load_runs(path):
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    runs = {}
    for b in data.get("benchmarks", []):
        if b.get("run_type") == "aggregate" or b.get("error_occurred"):
            continue
        runs.setdefault(b.get("run_name", b["name"]), []).append(b)
    return data.get("context", {}), runs


def entries(runs, name):
    # A benchmark given its own repetition count carries it in its name.
    found = runs.get(name)
    if found is None:
        for key, value in runs.items():
            if key.startswith(name + "/repeats:"):
                return value
    return found or []


def median(runs, name, field):
    values = [r[field] for r in entries(runs, name) if field in r]
    return statistics.median(values) if values else None


def per_second(runs, name, field="items_per_second"):
    return median(runs, name, field)


def ratio(a, b):
    return None if a is None or b in (None, 0) else a / b


def fmt(value, digits=2):
    if value is None:
        return "n/a"
    if abs(value) >= 1e6:
        return f"{value / 1e6:.{digits}f}M"
    if abs(value) >= 1e3:
        return f"{value / 1e3:.1f}k"
    return f"{value:.{digits}f}"


def verdict(value, goal, at_most):
    if value is None or goal is None:
        return ""
    met = value <= goal if at_most else value >= goal
    return "met" if met else "missed"


def rows(runs):
    out = []
    for name, what, goal in [
        ("PreOpen", "P1 pre-open (class 12, no record; pool fill off)", 1.1),
        ("PreOpenFilled", "P1 pre-open, the pool's fill on (both sides)", None),
        ("GuardAlone", "P1, the guard alone (part of every call)", None),
        ("FillAlone", "P1, the pool's 2 x 4 KiB fill alone (what it would add)", None),
        ("PreOpenDelivered", "P1 pre-open through the callback chain", None),
        ("SetValue", "P1 set value (80-unit key, 4-byte data)", None),
        ("QueryValue", "P1 query value", None),
        ("PostOpen", "P1 post-open (absolute complete name)", None),
        ("PostOpenRelative", "P1 post-open (relative name, object query)", None),
    ]:
        value = median(runs, f"BM_P1_{name}", "ratio")
        out.append((what, "x time of the mandatory work", value,
                    "<= 1.1" if goal else "", verdict(value, goal, True)))

    for name, what in (("PreOpenVsEmpty", "P1 pre-open against an empty callback"),
                       ("MandatoryVsEmpty", "P1, the mandatory work (64 KiB key-name block, "
                        "two clock reads) against an empty callback")):
        out.append((what, "x time of an empty callback", median(runs, f"BM_P1_{name}", "ratio"),
                    "", ""))

    drain = per_second(runs, "BM_P2_Drain", "bytes_per_second")
    copy = per_second(runs, "BM_P2_Memcpy", "bytes_per_second")
    value = ratio(drain, copy)
    out.append(("P2 drain of a 1 MiB buffer", "x memcpy bytes/s", value, ">= 0.5",
                verdict(value, 0.5, False)))
    for name, what in (("PoolFreesAlone", "P2, its two pool frees per record alone"),
                       ("HostFreesAlone", "P2, the host's frees beneath them alone")):
        value = ratio(per_second(runs, f"BM_P2_{name}", "bytes_per_second"), copy)
        out.append((what, "x memcpy bytes/s", value, "", ""))

    for device, goal in (("Registry", 1_000_000), ("Process", 100_000)):
        best = None
        wall = None
        for name, entries in runs.items():
            if not name.startswith(f"BM_P3_{device}/"):
                continue
            entry = entries[0]
            if entry.get("lossless") != 1:
                continue
            if best is None or entry["rate_per_virtual_s"] > best:
                best = entry["rate_per_virtual_s"]
            # The best wall rate of any lossless run, whatever its virtual rate.
            rate = entry.get("lossless_per_wall_s", entry.get("events_per_wall_s"))
            if rate is not None and (wall is None or rate > wall):
                wall = rate
        value = ratio(best, 23_000)
        out.append((f"P3 {device.lower()} events per virtual s without loss "
                    f"(highest tried: {fmt(best)})",
                    "x 23,000/s", value, f">= {goal / 23_000:.1f} ({fmt(goal, 0)}/s)",
                    verdict(best, goal, False)))
        value = ratio(wall, 23_000)
        out.append((f"P3 {device.lower()} events per wall-clock s without loss "
                    f"({fmt(wall)}/s)",
                    "x 23,000/s", value, f">= {goal / 23_000:.1f} ({fmt(goal, 0)}/s)",
                    verdict(wall, goal, False)))

    one = per_second(runs, "BM_P4_Scaling/real_time/threads:1")
    cores = median(runs, "BM_P4_Scaling/real_time/threads:1", "cores")
    alone = per_second(runs, "BM_P4_Independent/real_time/threads:1")
    for threads in (2, 4, 8):
        value = ratio(per_second(runs, f"BM_P4_Scaling/real_time/threads:{threads}"), one)
        goal = 6.0 if threads == 8 else None
        out.append((f"P4 {threads} producers, one poller ({fmt(cores, 0)} cores, pinned)",
                    "x one producer", value, ">= 6" if goal else "", verdict(value, goal, False)))
    machine = ratio(per_second(runs, "BM_P4_Independent/real_time/threads:8"), alone)
    out.append(("P4, independent work in 8 threads (what the machine gives)", "x one thread",
                machine, "", ""))
    eight = per_second(runs, "BM_P4_Scaling/real_time/threads:8")
    value = ratio(ratio(eight, one), machine)
    out.append(("P4, 8 producers' scaling against the machine's own", "x 8-thread scaling",
                value, "", ""))
    steps = per_second(runs, "BM_P4_QueueStepsAlone/real_time/threads:8")
    out.append((f"P4, 8 producers against the queue-lock ceiling ({fmt(steps)} pairs/s, "
                "8 threads)", "x append+remove pairs/s", ratio(eight, steps), ">= 0.9",
                verdict(ratio(eight, steps), 0.9, False)))
    handoff = per_second(runs, "BM_P4_QueueHandoffAlone/real_time/threads:8")
    out.append((f"P4, 8 producers against the lock's ceiling in their pattern ({fmt(handoff)} "
                "appends/s by 8 threads, one remover)", "x appends/s", ratio(eight, handoff),
                "", ""))
    closed = per_second(runs, "BM_P4_GateClosed/real_time/threads:1")
    for threads in (2, 4, 8):
        value = ratio(per_second(runs, f"BM_P4_GateClosed/real_time/threads:{threads}"), closed)
        goal = 6.0 if threads == 8 else None
        out.append((f"P4 {threads} producers, gate closed (no queue)", "x one producer", value,
                    ">= 6" if goal else "", verdict(value, goal, False)))
    value = ratio(ratio(per_second(runs, "BM_P4_GateClosed/real_time/threads:8"), closed),
                  machine)
    out.append(("P4, 8 producers' scaling with the gate closed against the machine's own",
                "x 8-thread scaling", value, "", ""))
    # Processor time per record counts what threads do, not whether the host
    # let them run: with no lock to wait on, 8 times its ratio of one to
    # eight is what 8 producers give on processors of their own.
    cpu_one = median(runs, "BM_P4_GateClosed/real_time/threads:1", "cpu_time")
    cpu_eight = median(runs, "BM_P4_GateClosed/real_time/threads:8", "cpu_time")
    value = ratio(8 * cpu_one, cpu_eight) if cpu_one is not None else None
    out.append(("P4 8 producers, gate closed, on processors of their own (from CPU time "
                "per record)", "x one producer", value, "", ""))

    value = median(runs, "BM_P5_Memory/iterations:1", "held_per_record_byte")
    out.append(("P5 pool bytes held per queued record", "x record length", value, "<= 1.2",
                verdict(value, 1.2, True)))
    value = median(runs, "BM_P5_Memory/iterations:1", "i386_model_per_record_byte")
    out.append(("P5 modelled for the real i386 pool (8-byte header and granule)",
                "x record length", value, "<= 1.2", verdict(value, 1.2, True)))

    for copies in (1, 64):
        simd = per_second(runs, f"BM_Replay_SimdjsonPass/{copies}/real_time")
        command = f"BM_Replay_Command/{copies}/real_time"
        lines = per_second(runs, command)
        records = median(runs, command, "records_per_s")
        value = ratio(lines, simd)
        out.append((f"Replay end to end: quorvel run --replay, largest fixture x{copies} "
                    f"({fmt(lines)} lines/s, {fmt(records)} records/s)",
                    f"x a simdjson pass ({fmt(simd)} lines/s)", value, ">= 0.5",
                    verdict(value, 0.5, False)))
    parse = per_second(runs, "BM_Replay_Parse/real_time")
    parse_steps, parse_line_count = (median(runs, "BM_Replay_Parse/real_time", k)
                                     for k in ("steps", "lines"))
    parse_lines = (parse * parse_line_count / parse_steps
                   if parse and parse_steps and parse_line_count else None)
    value = ratio(parse_lines, per_second(runs, "BM_Replay_SimdjsonPass/1/real_time"))
    out.append(("Replay: the log read alone (LoadReplay), largest fixture x1",
                "x a simdjson pass (lines/s)", value, "", ""))
    value = ratio(per_second(runs, "BM_Replay_Play/real_time"), parse)
    out.append(("Replay: parsed and played in-process, no output", "x the log read alone", value,
                "", ""))
    value = per_second(runs, "BM_Replay_PlayLong/real_time")
    out.append(("Replay: the player alone over a log parsed beforehand, largest fixture x16: "
                "registry records per wall s, none lost", "records/s", value, ">= 200k",
                verdict(value, 200_000, False)))
    hour = median(runs, "BM_Replay_IdleHour/real_time", "real_time")
    none = median(runs, "BM_Replay_IdleNone/real_time", "real_time")
    value = None if hour is None or none is None else hour - none
    out.append(("Replay: wall time of an idle virtual hour", "ms", value, "<= 10",
                verdict(value, 10, True)))
    for copies in (1, 16, 64):
        value = median(runs, f"BM_Replay_PeakRss/{copies}/iterations:1/real_time", "peak_rss_mib")
        size = median(runs, f"BM_Replay_PeakRss/{copies}/iterations:1/real_time", "input_mib")
        out.append((f"Replay: peak RSS, largest fixture x{copies} ({fmt(size)} MiB)", "MiB",
                    value, "< 64", verdict(value, 63.99, True)))
    for index in range(4):
        run = median(runs, f"BM_Replay_EvtxRun/{index}/real_time", "real_time")
        export = median(runs, f"BM_Replay_EvtxExport/{index}/real_time", "real_time")
        found = runs.get(f"BM_Replay_EvtxRun/{index}/real_time") or [{}]
        label = found[0].get("label", f"EVTX fixture {index}")
        value = ratio(run, export)
        out.append((f"Replay: quorvel run --replay {label}", "x evtxexport time", value, "<= 1.5",
                    verdict(value, 1.5, True)))

    # The replay's events per second: its steps per second times the events
    # each step gave.
    play = per_second(runs, "BM_Replay_Play/real_time")
    steps, events = (median(runs, "BM_Replay_Play/real_time", k) for k in ("steps", "events"))
    play_events = play * events / steps if play and steps and events else None
    store = per_second(runs, "BM_Store_Insert/real_time")
    value = ratio(store, play_events)
    out.append((f"Store: events inserted per second ({fmt(store)}/s)",
                "x the replay's events/s", value, ">= 1", verdict(value, 1.0, False)))
    return out


def markdown(table):
    lines = ["| figure | ratio | against | goal | |", "|---|---|---|---|---|"]
    for what, unit, value, goal, met in table:
        lines.append(f"| {what} | {fmt(value)} | {unit} | {goal} | {met} |")
    return lines


def machine(results):
    facts = {}
    path = os.path.join(os.path.dirname(results), "machine.txt")
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            for line in f:
                key, _, value = line.rstrip("\n").partition("=")
                facts[key] = value
    return facts


def write_doc(results, table, doc):
    facts = machine(results)
    block = [
        "<!-- bench:begin: written by `python3 bench/ratios.py RESULTS --write-doc "
        "docs/benchmarks.md`; do not edit by hand -->",
        "",
        f"Command: `{facts.get('command', 'scripts/bench.sh')}`, "
        f"{facts.get('started', '?')} to {facts.get('ended', '?')}.",
        f"Machine: {facts.get('nproc', '?')} cores (`nproc`), {facts.get('cpu', '?')} "
        "(`/proc/cpuinfo`); load average (`/proc/loadavg`: 1, 5, 15 minutes) "
        f"{facts.get('load_start', '?')} at the start and {facts.get('load_end', '?')} "
        "at the end.",
        "",
    ] + markdown(table) + ["", "<!-- bench:end -->"]
    with open(doc, encoding="utf-8") as f:
        text = f.read()
    begin = text.find("<!-- bench:begin")
    end = text.find("<!-- bench:end -->")
    if begin < 0 or end < 0:
        print(f"{doc}: no bench:begin/bench:end marks", file=sys.stderr)
        return 1
    text = text[:begin] + "\n".join(block) + text[end + len("<!-- bench:end -->"):]
    with open(doc, "w", encoding="utf-8") as f:
        f.write(text)
    return 0


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    context, runs = load_runs(argv[1])
    table = rows(runs)
    if "--write-doc" in argv:
        return write_doc(argv[1], table, argv[argv.index("--write-doc") + 1])
    if "--markdown" in argv:
        print("| figure | ratio | against | goal | |")
        print("|---|---|---|---|---|")
        for what, unit, value, goal, met in table:
            print(f"| {what} | {fmt(value)} | {unit} | {goal} | {met} |")
    else:
        width = max(len(r[0]) for r in table)
        for what, unit, value, goal, met in table:
            print(f"{what:<{width}}  {fmt(value):>7}  {unit:<30} {goal:<22} {met}")
    host = context.get("host_name", "?")
    print(f"\n{context.get('num_cpus', '?')} CPUs on {host}, {context.get('date', '')}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
