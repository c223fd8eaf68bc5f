#!/usr/bin/env python3
"""Many extracts in one reading of the real-id input, against one run per
extract and osmium extract --config, with peak memory.

  (a) the border placed on 8 different copies
  (b) 100 boxes tiling the whole input (every node in exactly one box)
  (c) 8 nested extracts: 4 borders, each inside a box around its copy
  (d) one extract through --config against the positional run

Reads DIR/in-C-real-ids.osm and DIR/border-C.poly as bench/run.sh prepared
them (read only); writes polygons, configs and outputs into SCRATCH.
vantrel reads the extracts with --config, from a config of its own (the
outputs named whole). Progress goes to stderr;
the table to stdout and to SCRATCH/many-extracts-results.txt.
"""
import argparse
import datetime
import filecmp
import json
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from measure import MIB, Check, Tool, fmt, machine, progress, ratio, run_pairs, run_rounds, table  # noqa: E402

COPY_WIDTH = 0.33  # degrees between copies, as make_input places them


def shifted_poly(source, copies_right, target):
    """The polygon file moved by that many copies to the east."""
    out = []
    with open(source) as f:
        for line in f:
            words = line.split()
            if line.startswith((" ", "\t")) and len(words) == 2:
                out.append(f"   {float(words[0]) + copies_right * COPY_WIDTH:.10E}   {float(words[1]):.10E}\n")
            else:
                out.append(line)
    with open(target, "w") as f:
        f.writelines(out)


class Layout:
    """One set of extracts: its config for vantrel, its config for osmium, its outputs."""

    def __init__(self, scratch, name, areas):
        # areas: (kind, value) with kind "poly" (a file) or "bbox" ([l, b, r, t])
        self.name, self.areas = name, areas
        self.folder = os.path.join(scratch, name)
        os.makedirs(self.folder, exist_ok=True)
        self.outputs = [os.path.join(self.folder, f"out-{i}.osm") for i in range(len(areas))]
        def extracts(output_of):
            listed = []
            for i, (kind, value) in enumerate(areas):
                entry = {"output": output_of(i)}
                if kind == "poly":
                    entry["polygon"] = {"file_name": value, "file_type": "poly"}
                else:
                    entry["bbox"] = value
                listed.append(entry)
            return listed

        self.vantrel_config = os.path.join(self.folder, "vantrel.json")
        with open(self.vantrel_config, "w") as f:
            json.dump({"extracts": extracts(lambda i: self.outputs[i])}, f, indent=1)
        self.config = os.path.join(self.folder, "osmium.json")
        with open(self.config, "w") as f:
            json.dump({"directory": os.path.join(self.folder, "osmium"),
                       "extracts": extracts(lambda i: f"osmium-{i}.osm")}, f, indent=1)

    def many_command(self, vantrel, plain, complete, keep=False):
        """vantrel --config on every extract at once; the outputs removed after, unless kept."""
        script = f"'{vantrel}' --config '{self.vantrel_config}' '{plain}'" + (" complete" if complete else "") + " > /dev/null"
        if not keep:
            script += " && rm -f " + " ".join(f"'{o}'" for o in self.outputs)
        return ["sh", "-c", script]

    def single_commands(self, vantrel, plain, complete, keep=False):
        """Every extract run alone, one after the other, as one shell command;
        the outputs removed after, unless kept."""
        words = []
        for (kind, value), out in zip(self.areas, self.outputs):
            if kind == "poly":
                words.append(f"'{vantrel}' '{plain}' '{value}' '{out}'")
            else:
                words.append(f"'{vantrel}' --bbox {','.join(repr(v) for v in value)} '{plain}' '{out}'")
            if complete:
                words[-1] += " complete"
        script = " && ".join(words) + " > /dev/null"
        if not keep:
            script += " && rm -f " + " ".join(f"'{o}'" for o in self.outputs)
        return ["sh", "-c", script]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", default="/tmp/vb", help="the prepared inputs (read only)")
    ap.add_argument("--scratch", required=True)
    ap.add_argument("--copies", type=int, default=100)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--osmium-rounds", type=int, default=1, help="osmium takes minutes a run")
    ap.add_argument("--vantrel", required=True)
    ap.add_argument("--no-osmium", action="store_true")
    args = ap.parse_args()

    n, s = args.copies, args.scratch
    os.makedirs(s, exist_ok=True)
    plain = os.path.join(args.dir, f"in-{n}-real-ids.osm")
    border = os.path.join(args.dir, f"border-{n}.poly")
    main_copy = n // 2  # the border file stands on this copy

    borders = []
    for copy in (6, 18, 31, 43, 56, 68, 81, 93):
        target = os.path.join(s, f"border-copy-{copy}.poly")
        shifted_poly(border, copy - main_copy, target)
        borders.append(("poly", target))
    a = Layout(s, "a-eight-borders", borders)

    # Columns over the copies, rows over the extract's latitudes; the outer
    # tiles reach the ends of the world. Edges fall between 7-decimal values.
    columns, rows = 25, 4
    west, east, south, north = 9.47, 9.47 + (n - 1) * COPY_WIDTH + 0.17, 47.04, 47.28
    xs = [-180.0] + [round(west + (east - west) * c / columns, 8) + 5e-9 for c in range(1, columns)] + [180.0]
    ys = [-90.0] + [round(south + (north - south) * r / rows, 8) + 5e-9 for r in range(1, rows)] + [90.0]
    b = Layout(s, "b-hundred-boxes",
               [("bbox", [xs[c], ys[r], xs[c + 1], ys[r + 1]]) for c in range(columns) for r in range(rows)])

    nested = []
    for copy in (12, 37, 62, 87):
        nested.append(("poly", os.path.join(s, f"border-copy-{copy}.poly")))
        shifted_poly(border, copy - main_copy, nested[-1][1])
        left = 9.46 + copy * COPY_WIDTH
        nested.append(("bbox", [round(left, 6), 47.03, round(left + 0.19, 6), 47.29]))
    c = Layout(s, "c-nested", nested)
    d = Layout(s, "d-one-border", [("poly", border)])

    checks, body = Check(), []
    single = {}
    for complete in (False, True):
        mode = "complete" if complete else "simple"
        extra = ["complete"] if complete else []
        out = os.path.join(s, "one.osm")
        single[mode] = Tool(f"vantrel one border {mode}", [args.vantrel, plain, border, out] + extra, out, plain)
        for layout in (a, b, c, d):
            many = Tool(f"{layout.name} config {mode}", layout.many_command(args.vantrel, plain, complete), None, plain)
            alone = Tool(f"{layout.name} one by one {mode}", layout.single_commands(args.vantrel, plain, complete),
                         None, plain)
            layout.tools = getattr(layout, "tools", {})
            layout.tools[mode] = (many, alone)
        pairs = [(single[mode], layout.tools[mode][0]) for layout in (a, b, c, d)]
        pairs += [(layout.tools[mode][0], layout.tools[mode][1]) for layout in (a, b, c)]
        run_pairs(f"{mode}", pairs, args.rounds, s)
        # The nested outputs against their own runs, once more, compared.
        Tool("nested config", c.many_command(args.vantrel, plain, complete, keep=True), None, plain).run(0, s)
        kept = [f"{o}.many" for o in c.outputs]
        for o, k in zip(c.outputs, kept):
            os.replace(o, k)
        Tool("nested one by one", c.single_commands(args.vantrel, plain, complete, keep=True), None, plain).run(0, s)
        same = all(filecmp.cmp(o, k, shallow=False) for o, k in zip(c.outputs, kept))
        checks.lines.append(f"  [{'ok  ' if same else 'FAIL'}] (c) {mode}: every nested output identical to its own run")
        for path in c.outputs + kept:
            if os.path.exists(path):
                os.remove(path)

    osmium = {}
    if not args.no_osmium and shutil.which("osmium"):
        for layout in (a, b, c):
            for strategy in ("simple", "complete_ways"):
                folder = os.path.join(layout.folder, "osmium")
                argv = ["sh", "-c", f"mkdir -p '{folder}' && osmium extract --overwrite -s {strategy} "
                        f"-c '{layout.config}' '{plain}' > /dev/null && rm -rf '{folder}'"]
                osmium[(layout.name, strategy)] = Tool(f"osmium {layout.name} {strategy}", argv, None, plain)
        run_rounds("osmium", list(osmium.values()), args.osmium_rounds, s)

    for layout in (a, b, c, d):
        for mode, strategy in (("simple", "simple"), ("complete", "complete_ways")):
            many, alone = layout.tools[mode]
            peer = osmium.get((layout.name, strategy))
            body.append((f"{layout.name} {mode}", len(layout.areas), fmt(many.median(), ".3f"),
                         fmt(ratio(many, single[mode]), ".2f"),
                         fmt(alone.median(), ".3f") if layout is not d else "-",
                         fmt(ratio(alone, many), ".1f") if layout is not d else "-",
                         fmt(peer and peer.median(), ".1f") if peer else "-",
                         fmt(peer and ratio(peer, many), ".0f") if peer else "-",
                         fmt(many.peak() and many.peak() / MIB, ".0f"),
                         fmt(peer and peer.peak() and peer.peak() / MIB, ".0f") if peer else "-"))

    for mode, strategy in (("simple", "simple"), ("complete", "complete_ways")):
        a_many, a_alone = a.tools[mode]
        b_many, _ = b.tools[mode]
        d_many, _ = d.tools[mode]
        checks.add(f"(a) {mode}: 8 borders / one border", ratio(a_many, single[mode]), 1.5, False)
        checks.add(f"(a) {mode}: 8 runs / config", ratio(a_alone, a_many), 5, True)
        if (a.name, strategy) in osmium:
            checks.add(f"(a) {mode}: osmium {strategy} / config", ratio(osmium[(a.name, strategy)], a_many), 30, True)
        checks.add(f"(b) {mode}: 100 boxes / one border", ratio(b_many, single[mode]), 4, False)
        checks.add(f"(b) {mode}: peak MiB", b_many.peak() and b_many.peak() / MIB, 1024, False)
        if (b.name, strategy) in osmium:
            peer = osmium[(b.name, strategy)]
            if peer.failure:
                checks.lines.append(f"  [ok  ] (b) {mode}: osmium {strategy} failed ({peer.failure})")
            else:
                checks.add(f"(b) {mode}: osmium {strategy} / config", ratio(peer, b_many), 20, True)
        checks.add(f"(d) {mode}: one extract through --config / positional", ratio(d_many, single[mode]), 1.02, False)

    lines = [f"Many extracts, {datetime.date.today()}, {machine()}, {args.rounds} rounds paired "
             f"(osmium {args.osmium_rounds}), input {os.path.getsize(plain) / 1e6:.0f} MB real ids; medians.",
             f"one border alone: simple {fmt(single['simple'].median(), '.3f')} s, "
             f"complete {fmt(single['complete'].median(), '.3f')} s", ""]
    header = ("extracts", "n", "config s", "/ one border", "one by one s", "one by one / config", "osmium s",
              "osmium / config", "peak MiB", "osmium peak MiB")
    lines += table(header, body) + [""] + checks.lines
    text = "\n".join(lines)
    print(text)
    with open(os.path.join(s, "many-extracts-results.txt"), "w") as f:
        f.write(text + "\n")


if __name__ == "__main__":
    main()
