#!/usr/bin/env bash
# vantrel against osmconvert and osmium on a large generated input.
# Usage: bench/run.sh   (see bench/README.md for the settings)
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
data=$repo/../shared/data
dir=${VANTREL_BENCH_DIR:-/tmp/vantrel-bench}
rounds=${VANTREL_BENCH_ROUNDS:-5}
copies=${VANTREL_BENCH_COPIES:-100}
small=7  # copies in the ~100 MB input of the memory-flatness check
started=$SECONDS
mkdir -p "$dir"

missing=()
command -v osmconvert >/dev/null || missing+=(osmctools)
command -v osmium >/dev/null || missing+=(osmium-tool)
[ -x /usr/bin/time ] || missing+=(time)
command -v taskset >/dev/null || missing+=(util-linux)
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "run.sh: missing ${missing[*]}; run as root to install them" >&2
        exit 1
    fi
    echo "installing ${missing[*]}" >&2
    apt-get update -qq
    apt-get install -y -qq "${missing[@]}" >&2
fi

echo "building vantrel (Release) in build-bench/" >&2
vantrel=$repo/build-bench/vantrel
if ! { cmake -S "$repo" -B "$repo/build-bench" -DCMAKE_BUILD_TYPE=Release -DVANTREL_TESTS=OFF &&
       cmake --build "$repo/build-bench" --target vantrel -j "$(nproc)"; } >"$dir/build.log" 2>&1; then
    echo "run.sh: vantrel did not build (see $dir/build.log); measuring the peers only" >&2
    vantrel=
fi

for tool in make_input floor_probe; do
    g++ -std=c++20 -O2 -Wall -Wextra -o "$dir/$tool" "$repo/bench/$tool.cpp"
done

counts=("$copies" $((copies / 2)) $((copies / 4)) "$small" 0)
wanted=()
for c in "${counts[@]}"; do
    wanted+=("in-$c.osm")
    [ "$c" -eq 0 ] || wanted+=("in-$c-real-ids.osm")
done
for p in border border1m band spread; do wanted+=("$p-$copies.poly"); done
for f in "${wanted[@]}"; do
    if [ ! -e "$dir/$f" ]; then
        echo "generating inputs in $dir" >&2
        if [ ! -e "$dir/liechtenstein.osm" ]; then
            bzcat "$data/liechtenstein.osm.bz2" >"$dir/liechtenstein.osm.part"
            mv "$dir/liechtenstein.osm.part" "$dir/liechtenstein.osm"
        fi
        "$dir/make_input" "$dir/liechtenstein.osm" "$data/liechtenstein.poly" "$dir" "${counts[@]}" >&2
        break
    fi
done

commit=$(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo "?")
[ -z "$(git -C "$repo" status --porcelain 2>/dev/null)" ] || commit="$commit+uncommitted"
python3 "$repo/bench/measure.py" --dir "$dir" --copies "$copies" --small "$small" --rounds "$rounds" \
    --vantrel "$vantrel" --floor "$dir/floor_probe" --commit "$commit" --baseline "${VANTREL_BENCH_BASELINE:-}"
echo "total run time: $((SECONDS - started)) s" | tee -a "$dir/results.txt"
