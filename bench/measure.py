#!/usr/bin/env python3
"""Timed rounds of vantrel and its peers on the inputs that bench/run.sh prepared.

Progress goes to stderr; the table goes to stdout and to DIR/results.txt.
"""
import argparse
import datetime
import os
import statistics
import subprocess
import sys
import time

MB = 1e6
MIB = 1024 * 1024


class Tool:
    """One command line, timed once per round under /usr/bin/time -v."""

    def __init__(self, label, argv, output=None, reads=None):
        self.label, self.argv, self.output, self.reads = label, argv, output, reads
        self.output_size = None  # bytes, of the last run
        self.wall = {}  # round -> seconds
        self.rss = {}  # round -> bytes
        self.failure = None

    def run(self, rnd, cwd):
        if self.failure:
            return
        time_file = os.path.join(cwd, "time.txt")
        # Into the page cache again before every run: a peer may leave the
        # input out of it (osmium does), and the next command would then be
        # timed reading the disk.
        if self.reads:
            warm(self.reads)
        start = time.perf_counter()
        proc = subprocess.run(["/usr/bin/time", "-v", "-o", time_file] + self.argv, cwd=cwd,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wall = time.perf_counter() - start
        if proc.returncode != 0:
            tail = proc.stderr.decode(errors="replace").strip().splitlines()[-3:]
            self.failure = f"exit {proc.returncode}: " + " | ".join(tail)
            progress(f"  {self.label}: FAILED ({self.failure})")
            return
        with open(time_file) as f:
            for line in f:
                if "Maximum resident set size" in line:
                    self.rss[rnd] = int(line.split(":")[1]) * 1024
        self.wall[rnd] = wall
        # The output goes as soon as it is measured: unlinked, its pages are
        # never written back, so no run waits on the disk for an earlier
        # run's output, and every run starts on a file that does not exist.
        if self.output and os.path.exists(self.output):
            self.output_size = os.path.getsize(self.output)
            os.remove(self.output)
        progress(f"  {self.label}: {wall:.3f} s, {self.rss[rnd] / MIB:.1f} MiB")

    def median(self):
        return statistics.median(self.wall.values()) if self.wall else None

    def peak(self):
        return max(self.rss.values()) if self.rss else None


def ratio(num, den):
    """Median over the rounds in which both ran of num's time / den's time."""
    if num is None or den is None:
        return None
    pairs = [num.wall[r] / den.wall[r] for r in num.wall if r in den.wall]
    return statistics.median(pairs) if pairs else None


def progress(text):
    print(text, file=sys.stderr, flush=True)


def run_rounds(title, tools, rounds, cwd):
    """Each round runs every tool once, starting one tool later than the round before."""
    tools = [t for t in tools if t]
    for rnd in range(rounds):
        progress(f"{title}: round {rnd + 1}/{rounds}")
        for i in range(len(tools)):
            tools[(rnd + i) % len(tools)].run(rnd, cwd)


def run_pairs(title, pairs, rounds, cwd):
    """Each round runs the two tools of every pair one right after the other,
    in turn first: a pair's ratio then spans seconds, not a whole round."""
    pairs = [p for p in pairs if p[0] and p[1]]
    for rnd in range(rounds):
        progress(f"{title}: round {rnd + 1}/{rounds}")
        for first, second in pairs:
            for tool in (first, second) if rnd % 2 == 0 else (second, first):
                tool.run(rnd, cwd)


_read_from_disk = set()


def warm(path):
    """Reads path whole. The first time, its pages leave the page cache first:
    a file just written is cached in small pieces that cost every run mapping
    it more (real ids, every core: 0.19 s more processor time a run), and a
    peer that drops its input leaves it to come back in large ones. Read from
    the disk once, every input is cached alike."""
    with open(path, "rb") as f:
        if path not in _read_from_disk:
            _read_from_disk.add(path)
            os.fsync(f.fileno())
            os.posix_fadvise(f.fileno(), 0, 0, os.POSIX_FADV_DONTNEED)
        while f.read(1 << 24):
            pass


def fmt(value, form, missing="-"):
    return missing if value is None else format(value, form)


def peak_mib(tool):
    return fmt(tool.peak() and tool.peak() / MIB, ".1f")


def table(header, rows):
    widths = [max(len(str(r[i])) for r in [header] + rows) for i in range(len(header))]
    line = lambda r: "  ".join(str(c).ljust(w) if i == 0 else str(c).rjust(w)
                               for i, (c, w) in enumerate(zip(r, widths)))
    return [line(header)] + [line(r) for r in rows]


def peak_over(tool, base):
    """tool's peak RSS minus base's, in MiB."""
    if not (tool and base and tool.peak() and base.peak()):
        return None
    return (tool.peak() - base.peak()) / MIB


def cpu_list(cpus):
    """taskset's notation for sorted cpu numbers: [0, 1, 2, 5] -> '0-2,5'."""
    ranges = []
    for cpu in cpus:
        if ranges and ranges[-1][1] == cpu - 1:
            ranges[-1][1] = cpu
        else:
            ranges.append([cpu, cpu])
    return ",".join(str(lo) if lo == hi else f"{lo}-{hi}" for lo, hi in ranges)


def poly_points(path):
    # Coordinate lines are indented; name, ring and END lines are not.
    with open(path) as f:
        return sum(1 for line in f if line.startswith((" ", "\t")))


def machine():
    model = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem = int(f.readline().split()[1]) / (1024 * 1024)
    return f"{model}, {os.cpu_count()} cores, {mem:.0f} GiB"


def version(argv):
    proc = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    lines = [l for l in proc.stdout.decode(errors="replace").splitlines() if l.strip()]
    return lines[0].split("  ")[0].strip() if lines else "?"  # osmconvert adds a title after two spaces


class Check:
    def __init__(self):
        self.lines = []

    def add(self, text, value, limit, at_least):
        if value is None:
            verdict = "n/a "
        else:
            verdict = "ok  " if (value >= limit if at_least else value <= limit) else "FAIL"
        bound = f"at least {limit:g}" if at_least else f"at most {limit:g}"
        self.lines.append(f"  [{verdict}] {text}: {fmt(value, '.2f')} ({bound})")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--copies", type=int, required=True)
    ap.add_argument("--small", type=int, required=True, help="copies in the memory-flatness input")
    ap.add_argument("--rounds", type=int, required=True)
    ap.add_argument("--vantrel", default="", help="empty when it could not be built")
    ap.add_argument("--floor", required=True)
    ap.add_argument("--commit", default="?")
    ap.add_argument("--baseline", default="", help="an earlier vantrel binary, timed in the same rounds")
    args = ap.parse_args()

    d, n = args.dir, args.copies
    started = time.perf_counter()
    path = lambda name: os.path.join(d, name)
    # The real-id twins come first: their ids are spread as real OSM ids are.
    real_input = lambda copies: path(f"in-{copies}-real-ids.osm")
    full, dense = real_input(n), path(f"in-{n}.osm")
    full_size, dense_size = os.path.getsize(full), os.path.getsize(dense)
    out = []
    cores = sorted(os.sched_getaffinity(0))
    # The unpinned runs are the all-cores rows; fewer cores are given with taskset.
    pinned_counts = [k for k in (1, 2, 4, 8) if k < len(cores)]

    out.append(f"vantrel benchmark, {datetime.datetime.now():%Y-%m-%d %H:%M}, commit {args.commit}, "
               f"{len(cores)} cores this process may run on")
    out.append(f"machine: {machine()}")
    out.append(f"peers: {version(['osmconvert', '-h'])}; {version(['osmium', '--version'])}")
    out.append(f"input: {full} ({full_size / MB:.1f} MB, {n} copies of the extract, real ids), "
               f"and for comparison {dense} ({dense_size / MB:.1f} MB, dense ids); "
               f"{args.rounds} rounds ({5 * args.rounds} for linearity, the large polygon and 1 core against the baseline), "
               f"wall time median, MB = 1e6 bytes")
    if not args.vantrel:
        out.append("vantrel: NOT BUILT (see build.log in the scratch folder); peers only")
    out.append("")

    def vantrel(label, inp, poly, outp, complete=False, binary=None, cpus=None):
        binary = binary or args.vantrel
        if not binary:
            return None
        pin = ["taskset", "-c", cpu_list(cpus)] if cpus else []
        return Tool(label, pin + [binary, inp, poly, outp] + (["complete"] if complete else []), outp, inp)

    def clip_tools(inp, poly, tag, note=""):
        """vantrel, osmconvert and osmium in both modes on one input and polygon."""
        o = lambda key: path(f"out-{tag}-{key}.osm")
        return {
            "vs": vantrel("vantrel simple" + note, inp, poly, o("vantrel-simple")),
            "vc": vantrel("vantrel complete" + note, inp, poly, o("vantrel-complete"), complete=True),
            "cs": Tool("osmconvert -B" + note, ["osmconvert", inp, f"-B={poly}", f"-o={o('osmconvert-simple')}"],
                       o("osmconvert-simple"), inp),
            "cc": Tool("osmconvert -B --complete-ways" + note,
                       ["osmconvert", inp, f"-B={poly}", "--complete-ways", f"-o={o('osmconvert-complete')}"],
                       o("osmconvert-complete"), inp),
            "ms": Tool("osmium extract -s simple" + note,
                       ["osmium", "extract", "-s", "simple", "-p", poly, inp, "-o", o("osmium-simple"),
                        "-f", "xml", "--overwrite"], o("osmium-simple"), inp),
            "mc": Tool("osmium extract -s complete_ways" + note,
                       ["osmium", "extract", "-s", "complete_ways", "-p", poly, inp, "-o", o("osmium-complete"),
                        "-f", "xml", "--overwrite"], o("osmium-complete"), inp),
        }

    def clip_table(t, size):
        rows = []
        for key, tool in t.items():
            if tool is None:
                continue
            base = {"cs": "vs", "ms": "vs", "cc": "vc", "mc": "vc"}.get(key)
            kept = tool.output_size / size * 100 if tool.output_size is not None else None
            med = tool.median()
            rows.append([tool.label if not tool.failure else tool.label + " (FAILED)",
                         fmt(med, ".3f"), fmt(med and size / MB / med, ".0f"),
                         peak_mib(tool), fmt(kept, ".2f"),
                         fmt(ratio(tool, t[base]) if base else None, ".2f")])
        lines = table(["", "median s", "MB/s", "peak MiB", "out % of in", "peer / vantrel"], rows)
        return lines + [f"  {tool.label}: {tool.failure}" for tool in t.values() if tool and tool.failure]

    modes = (("vs", "simple"), ("vc", "complete"))
    checks = Check()
    main_tools = {}
    baseline_pairs = []  # (row label, baseline tool, tool of now)
    one_core_baseline = {}  # (polygon, mode) -> (baseline on 1 core, now on 1 core)
    for poly_name in ("border", "band"):
        poly = path(f"{poly_name}-{n}.poly")
        t = clip_tools(full, poly, poly_name)
        same_rounds = list(t.values())
        if poly_name == "border":
            t["fl"] = Tool("floor probe (read 4 MiB, memchr '\"')", [args.floor, full], reads=full)
            # The dense-id runs share the border's rounds, so that real / dense
            # is taken pair by pair like the peers' ratios.
            every = clip_tools(dense, poly, "border-dense", " (dense ids)")
            dense_tools = {key: every[key] for key in ("vs", "vc", "cs", "cc")}
            # The scaling rows too, so that each speed-up is taken pair by pair.
            scaling = {k: {mode: vantrel(f"vantrel {name}, taskset -c {cpu_list(cores[:k])}", full, poly,
                                         path(f"out-border-{k}-cores-{name}.osm"), complete=mode == "vc",
                                         cpus=cores[:k])
                           for mode, name in modes}
                       for k in pinned_counts}
            scaling[len(cores)] = t
            # The mark tables alone decide real / dense on one thread.
            dense_one_core = vantrel("vantrel simple (dense ids), 1 core", dense, poly,
                                     path("out-border-dense-1-core-simple.osm"), cpus=cores[:1])
            same_rounds += [t["fl"], dense_one_core] + list(dense_tools.values())
            same_rounds += [scaling[k][mode] for k in pinned_counts for mode, _ in modes]
        if args.vantrel and args.baseline:
            # An earlier build in the same rounds: before and after, pair by pair.
            for mode, name in modes:
                base = vantrel(f"vantrel {name}, baseline", full, poly, path(f"out-{poly_name}-baseline-{name}.osm"),
                               complete=mode == "vc", binary=args.baseline)
                baseline_pairs.append((f"{poly_name}, {name}", base, t[mode]))
                same_rounds.append(base)
                # On one core, before and after lie a few percent apart: each
                # pair runs back to back, in rounds of its own (below).
                pair = tuple(vantrel(f"vantrel {name}{label}, 1 core", full, poly,
                                     path(f"out-{poly_name}{tag}-1-core-{name}.osm"), complete=mode == "vc",
                                     binary=binary, cpus=cores[:1])
                             for label, tag, binary in ((", baseline", "-baseline", args.baseline),
                                                        ("", "", args.vantrel)))
                one_core_baseline[(poly_name, mode)] = pair
                baseline_pairs.append((f"{poly_name}, {name}, 1 core", pair[0], pair[1]))
        main_tools[poly_name] = t
        run_rounds(poly_name, same_rounds, args.rounds, d)
        run_pairs(f"{poly_name}, 1 core against the baseline",
                  [pair for (name, _), pair in one_core_baseline.items() if name == poly_name], 5 * args.rounds, d)

        out.append(f"Polygon {poly_name}-{n}.poly ({poly_points(poly)} points), real ids")
        out += clip_table(t, full_size)
        if poly_name == "border":
            out.append(f"vantrel simple / floor probe: {fmt(ratio(t['vs'], t['fl']), '.2f')}")
        out.append("")

    b, s = main_tools["border"], main_tools["band"]
    out.append(f"Dense ids: in-{n}.osm, polygon border-{n}.poly, in the border's rounds")
    out += clip_table(dense_tools, dense_size)
    real_over_dense = {mode: ratio(b[mode], dense_tools[mode]) for mode in ("vs", "vc")}
    out.append(f"vantrel, real ids / dense ids: simple {fmt(real_over_dense['vs'], '.2f')}, "
               f"complete {fmt(real_over_dense['vc'], '.2f')}")
    out.append("")

    out.append(f"Scaling: vantrel on border-{n}.poly, real ids, in the border's rounds; "
               f"fewer cores under taskset -c, all {len(cores)} unpinned (the border's rows)")
    rows, failures = [], []
    for mode, name in modes:
        for k, row in scaling.items():
            tool = row[mode]
            failed = tool and tool.failure and k in pinned_counts
            if failed:
                failures.append(f"  {tool.label}: {tool.failure}")
            rows.append([f"vantrel {name}" + (" (FAILED)" if failed else ""), k,
                         cpu_list(cores[:k]) if k in pinned_counts else "-",
                         fmt(tool and tool.median(), ".3f"), fmt(ratio(scaling[1][mode], tool), ".2f"),
                         peak_mib(tool) if tool else "-"])
    out += table(["", "cores", "taskset -c", "median s", "speed-up over 1 core", "peak MiB"], rows) + failures
    out.append("")

    if baseline_pairs:
        out.append(f"Against the baseline {args.baseline}, real ids, in the same rounds; on 1 core back to back, "
                   f"{5 * args.rounds} rounds")
        rows = [[label, fmt(base.median(), ".3f"), fmt(now.median(), ".3f"), fmt(ratio(now, base), ".3f"),
                 peak_mib(base), peak_mib(now)] for label, base, now in baseline_pairs]
        out += table(["", "baseline s", "now s", "now / baseline", "baseline MiB", "now MiB"], rows)
        out.append("")

    checks.add("border, osmconvert -B / vantrel simple", ratio(b["cs"], b["vs"]), 3, True)
    checks.add("border, osmium -s simple / vantrel simple", ratio(b["ms"], b["vs"]), 10, True)
    checks.add("border, vantrel simple / floor probe", ratio(b["vs"], b["fl"]), 2, False)
    checks.add("border, osmconvert --complete-ways / vantrel complete", ratio(b["cc"], b["vc"]), 4, True)
    checks.add("border, osmium -s complete_ways / vantrel complete", ratio(b["mc"], b["vc"]), 10, True)
    checks.add("band, osmconvert -B / vantrel simple", ratio(s["cs"], s["vs"]), 2, True)
    for mode in ("vs", "vc"):
        peaks = [x[mode].peak() for x in (b, s) if x[mode] and x[mode].peak()]
        checks.add(f"peak RSS MiB on the full input, {'simple' if mode == 'vs' else 'complete'}",
                   max(peaks) / MIB if peaks else None, 40, False)
    checks.add("border, vantrel simple, real ids / dense ids", real_over_dense["vs"], 1.15, False)
    # The same three on one thread (taskset -c), where the mark tables alone
    # are measured: more threads add their chunks to the memory.
    for mode, name in modes:
        one_core = [x for x in (scaling[1][mode], one_core_baseline.get(("band", mode), (None, None))[1])
                    if x and x.peak()]
        checks.add(f"peak RSS MiB on the full input, {name}, 1 core",
                   max(x.peak() for x in one_core) / MIB if one_core else None, 40, False)
    checks.add("border, vantrel simple, real ids / dense ids, 1 core", ratio(scaling[1]["vs"], dense_one_core), 1.15,
               False)
    all_cores = f"all {len(cores)} cores"
    for poly_name, at_least in (("border", 15), ("band", 8)):
        x = main_tools[poly_name]
        checks.add(f"{poly_name}, osmconvert -B / vantrel simple, {all_cores}", ratio(x["cs"], x["vs"]), at_least, True)
        checks.add(f"{poly_name}, osmconvert -B --complete-ways / vantrel complete, {all_cores}",
                   ratio(x["cc"], x["vc"]), at_least, True)
    fewer_than_8 = [k for k in scaling if 1 < k < 8]
    for mode, name in modes:
        for k in fewer_than_8:
            checks.add(f"border, vantrel {name}, speed-up on {k} cores over 1",
                       ratio(scaling[1][mode], scaling[k][mode]), 0.6 * k, True)
    for mode, name in modes:
        checks.add(f"border, vantrel {name}, peak RSS MiB on {all_cores} minus on 1 core",
                   peak_over(b[mode], scaling[1][mode]), 64, False)
    for (poly_name, mode), (base, now) in one_core_baseline.items():
        checks.add(f"{poly_name}, vantrel {dict(modes)[mode]} on 1 core / baseline on 1 core", ratio(now, base), 1.03,
                   False)

    if args.vantrel:
        # The comparisons of vantrel with itself run five times the rounds:
        # their runs are short, and their targets lie a few percent apart,
        # closer than one run on a busy machine varies.
        fine_rounds = 5 * args.rounds
        # Time per GB across sizes, on a polygon that keeps the same share of each.
        spread = path(f"spread-{n}.poly")
        sizes = [n // 4, n // 2, n]
        lin = [vantrel(os.path.basename(real_input(c)), real_input(c), spread, path(f"out-spread-{c}.osm"))
               for c in sizes]
        run_rounds("linearity", lin, fine_rounds, d)
        per_gb = [tool.median() / (os.path.getsize(real_input(c)) / 1e9) if tool.wall else None
                  for tool, c in zip(lin, sizes)]
        out.append(f"Linearity: vantrel simple with spread-{n}.poly (the border on 4 copies, one in each quarter), "
                   f"real ids")
        out += table(["", "MB", "median s", "s per GB"],
                     [[tool.label, f"{os.path.getsize(real_input(c)) / MB:.1f}", fmt(tool.median(), ".3f"),
                       fmt(g, ".3f")] for tool, c, g in zip(lin, sizes, per_gb)])
        spread_pct = (max(per_gb) / min(per_gb) - 1) * 100 if None not in per_gb else None
        out.append(f"time per GB, largest over smallest: {fmt(spread_pct, '+.1f')}%")
        out.append("")
        checks.add("time per GB, 1/4, 1/2, 1/1 of the input, max/min - 1 in %", spread_pct, 15, False)

        # A 1,000,000-point ring against the 700-point border it subdivides.
        border, big = path(f"border-{n}.poly"), path(f"border1m-{n}.poly")
        pb = [vantrel(f"border-{n}.poly ({poly_points(border)} points)", full, border, path("out-border-again.osm")),
              vantrel(f"border1m-{n}.poly ({poly_points(big)} points)", full, big, path("out-border1m.osm"))]
        empty = path("in-0.osm")
        load = [vantrel(f"in-0.osm, border-{n}.poly", empty, border, path("out-empty-border.osm")),
                vantrel(f"in-0.osm, border1m-{n}.poly", empty, big, path("out-empty-border1m.osm"))]
        run_rounds("large polygon", pb + load, fine_rounds, d)
        out.append("Large polygon: vantrel simple, the border and its subdivision (same area), real ids")
        out += table(["", "median s", "peak MiB"],
                     [[t.label, fmt(t.median(), ".3f"), peak_mib(t)] for t in pb + load])
        slow = ratio(pb[1], pb[0])
        out.append(f"1,000,000 points / border on the full input: {fmt(slow, '.3f')}; "
                   f"polygon load (run on the empty input): {fmt(load[1].median(), '.3f')} s")
        out.append("")
        checks.add("1,000,000-point polygon / border, full input", slow, 1.10, False)
        checks.add("1,000,000-point polygon load, s", load[1].median(), 1, False)

        # Peak memory must not grow with the input.
        small = real_input(args.small)
        mem = [vantrel("simple", small, path(f"border-{n}.poly"), path("out-small-simple.osm")),
               vantrel("complete", small, path(f"border-{n}.poly"), path("out-small-complete.osm"), complete=True)]
        run_rounds("memory", mem, args.rounds, d)
        out.append("Memory: vantrel peak RSS in MiB, border polygon")
        out += table(["", f"{os.path.basename(small)} ({os.path.getsize(small) / MB:.0f} MB)",
                      f"{os.path.basename(full)} ({full_size / MB:.0f} MB)",
                      f"{os.path.basename(dense)} ({dense_size / MB:.0f} MB)"],
                     [[t.label, peak_mib(t), peak_mib(b[k]), peak_mib(dense_tools[k])]
                      for t, k in zip(mem, ("vs", "vc"))])
        out.append("")
    else:
        out.append("Linearity, large polygon and memory flatness: skipped, vantrel not built")
        out.append("")

    out.append("Targets, on the real-id input")
    out += checks.lines
    out.append("")
    out.append(f"total measuring time: {time.perf_counter() - started:.0f} s")

    text = "\n".join(out) + "\n"
    with open(path("results.txt"), "w") as f:
        f.write(text)
    sys.stdout.write(text)


if __name__ == "__main__":
    main()
