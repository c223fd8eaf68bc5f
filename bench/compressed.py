#!/usr/bin/env python3
"""vantrel on compressed copies of the real-id input, against the decompressors
alone and osmium, and its compressed outputs against the parallel compressors.

Reads the inputs bench/run.sh prepared (DIR/in-C-real-ids.osm, DIR/border-C.poly,
DIR/band-C.poly) and makes the compressed copies beside them once. Progress goes
to stderr; the table to stdout and to DIR/compressed-results.txt.
"""
import argparse
import datetime
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from measure import MIB, Check, Tool, fmt, machine, progress, ratio, run_pairs, table  # noqa: E402


def make_copy(command, source, target):
    """target made from source by command (reads stdin, writes stdout), once."""
    if os.path.exists(target):
        return
    progress(f"making {os.path.basename(target)}")
    with open(source, "rb") as src, open(target + ".part", "wb") as dst:
        subprocess.run(command, stdin=src, stdout=dst, check=True)
    os.rename(target + ".part", target)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--copies", type=int, default=100)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--vantrel", required=True)
    ap.add_argument("--baseline", default="", help="an earlier vantrel, for the pipe row")
    args = ap.parse_args()

    d, n = args.dir, args.copies
    path = lambda name: os.path.join(d, name)
    cores = str(len(os.sched_getaffinity(0)))
    plain = path(f"in-{n}-real-ids.osm")
    border, band = path(f"border-{n}.poly"), path(f"band-{n}.poly")
    # As osmium writes .osm.bz2 (one stream of many blocks) and as pbzip2
    # writes the planet (a stream for each block).
    copies = {
        "bz2 one stream": ("in.osm.bz2", ["lbzip2", "-9", "-n", cores, "-c"]),
        "bz2 many streams": ("in-pbzip2.osm.bz2", ["pbzip2", "-9", "-p" + cores, "-c"]),
        "gz": ("in.osm.gz", ["pigz", "-6", "-p", cores, "-c"]),
        "zst": ("in.osm.zst", ["zstd", "-3", "-T0", "-q", "-c"]),
        # As pzstd writes it: a frame for each few MiB, decoded in parallel.
        "zst many frames": ("in-pzstd.osm.zst", ["pzstd", "-3", "-p", cores, "-q", "-c"]),
        "xz": ("in.osm.xz", ["xz", "-6", "-T0", "-c"]),
    }
    gunzip = ["igzip", "-dc"] if shutil.which("igzip") else ["gzip", "-dc"]
    decoders = {
        "bz2 one stream": ["lbzip2", "-dc", "-n", cores],
        "bz2 many streams": ["lbzip2", "-dc", "-n", cores],
        "gz": gunzip,
        "zst": ["zstd", "-dcq"],
        "zst many frames": ["zstd", "-dcq"],
        "xz": ["xz", "-dc", "-T0"],
    }
    if not shutil.which("pzstd"):
        del copies["zst many frames"]
    for name, (file, command) in copies.items():
        make_copy(command, plain, path(file))

    out = path("compressed-out.osm")
    null = lambda argv, reads: Tool(" ".join(argv[:1]), ["sh", "-c", " ".join(argv) + " '" + reads + "' > /dev/null"],
                                    reads=reads)
    rows, pairs, checks = [], [], Check()
    for name, (file, _) in copies.items():
        compressed = path(file)
        simple = Tool(f"vantrel {name}", [args.vantrel, compressed, border, out], out, compressed)
        complete = Tool(f"vantrel {name} complete", [args.vantrel, compressed, border, out, "complete"], out, compressed)
        decoder = null(decoders[name], compressed)
        pairs += [(simple, decoder), (complete, decoder)]
        rows.append((name, simple, complete, decoder))
    osmium = None
    if shutil.which("osmium"):
        osmium = Tool("osmium extract -s simple", ["osmium", "extract", "-s", "simple", "-p", border, "-O", "-o",
                                                   out + ".osm", path(copies["bz2 one stream"][0])],
                      out + ".osm", path(copies["bz2 one stream"][0]))
        pairs.append((rows[0][1], osmium))
    piped = Tool("cat | vantrel -", ["sh", "-c", f"cat '{plain}' | '{args.vantrel}' - '{border}' '{out}'"], out, plain)
    piped_before = None
    if args.baseline:
        piped_before = Tool("cat | baseline /dev/stdin",
                            ["sh", "-c", f"cat '{plain}' | '{args.baseline}' /dev/stdin '{border}' '{out}'"], out, plain)
        pairs.append((piped, piped_before))
    writes = []
    for suffix, peer in ((".gz", ["pigz", "-6", "-p", cores, "-c"]), (".zst", ["zstd", "-3", "-T0", "-q", "-c"]),
                         (".bz2", ["lbzip2", "-9", "-n", cores, "-c"])):
        written = Tool(f"vantrel band > {suffix}", [args.vantrel, plain, band, out + suffix], out + suffix, plain)
        band_plain = path("band-plain.osm")
        if not os.path.exists(band_plain):
            subprocess.run([args.vantrel, plain, band, band_plain], stdout=subprocess.DEVNULL, check=True)
        compressor = Tool(peer[0], ["sh", "-c", " ".join(peer) + f" '{band_plain}' > '{out}{suffix}.peer'"],
                          out + suffix + ".peer", band_plain)
        band_alone = Tool("vantrel band", [args.vantrel, plain, band, out], out, plain)
        pairs += [(written, compressor), (band_alone, compressor)]
        writes.append((suffix, written, compressor, band_alone))
    run_pairs("compressed", pairs, args.rounds, d)

    lines = [f"Compressed inputs and outputs, {datetime.date.today()}, {machine()}, {args.rounds} rounds,",
             f"input {os.path.getsize(plain) / 1e6:.0f} MB of XML, border; medians; ratios paired by round.", ""]
    header = ("input", "simple s", "complete s", "decoder alone s", "simple / decoder", "complete / decoder",
              "peak MiB")
    body = []
    for name, simple, complete, decoder in rows:
        body.append((name, fmt(simple.median(), ".3f"), fmt(complete.median(), ".3f"), fmt(decoder.median(), ".3f"),
                     fmt(ratio(simple, decoder), ".2f"), fmt(ratio(complete, decoder), ".2f"),
                     fmt(simple.peak() and simple.peak() / MIB, ".0f")))
    lines += table(header, body) + [""]
    header = ("output", "vantrel band s", "peer compressing the band s", "vantrel band plain s", "peak MiB")
    body = [(suffix, fmt(w.median(), ".3f"), fmt(c.median(), ".3f"), fmt(b.median(), ".3f"),
             fmt(w.peak() and w.peak() / MIB, ".0f")) for suffix, w, c, b in writes]
    lines += table(header, body) + [""]
    for name, simple, complete, decoder in rows:
        if name.startswith("bz2"):
            checks.add(f"{name}, simple / lbzip2 -dc", ratio(simple, decoder), 1.15, False)
            checks.add(f"{name}, complete / lbzip2 -dc", ratio(complete, decoder), 2.3, False)
        elif name in ("gz", "zst"):
            checks.add(f"{name}, simple / {decoders[name][0]} -dc", ratio(simple, decoder), 1.2, False)
        elif name == "zst many frames":
            checks.add(f"{name}, simple / zstd -dc", ratio(simple, decoder), 1, False)
    if osmium:
        checks.add("osmium extract -s simple / vantrel, .osm.bz2", ratio(osmium, rows[0][1]), 10, True)
    if piped_before:
        checks.add("pipe: baseline / vantrel", ratio(piped_before, piped), 3, True)
    for suffix, written, compressor, _ in writes:
        checks.add(f"band output {suffix}: {compressor.label} / vantrel", ratio(compressor, written), 1, True)
    lines += checks.lines
    text = "\n".join(lines)
    print(text)
    with open(path("compressed-results.txt"), "w") as f:
        f.write(text + "\n")


if __name__ == "__main__":
    main()
