#!/usr/bin/env bash
# Replays fuzz/regressions/, then runs every fuzz target for a fixed time on a
# scratch copy of its seed corpus (new corpus entries never land in the
# repository). Exits non-zero when a target crashes.
# Usage: bash fuzz/run.sh [build-dir] [seconds-per-target], the targets built
# as fuzz/README.md says.
# Extra libFuzzer flags may be given in FUZZ_ARGS.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build-fuzz}
seconds=${2:-60}
build=$(cd "$build" 2>/dev/null && pwd) || { echo "fuzz/run.sh: no build folder ${1:-build-fuzz}; build the fuzz targets first" >&2; exit 1; }

# target, corpus folders (joined by commas), dictionary: every
# fuzz/*_fuzzer.cpp, the polygon's, the decoders' and the config reader's on
# their own seeds, the others on OSM documents.
targets=()
for source in "$root"/fuzz/*_fuzzer.cpp; do
    target=$(basename "$source" .cpp)
    case $target in
        polygon_*) targets+=("$target poly,geojson poly.dict") ;;
        bzip2_blocks_* | compressed_input_*) targets+=("$target $target compressed.dict") ;;
        extract_config_*) targets+=("$target $target config.dict") ;;
        *) targets+=("$target osm osm.dict") ;;
    esac
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-fuzz-run-XXXXXX")
# Syntax errors and completion lines go to standard output: drop it.
common=(-close_fd_mask=1 -timeout=25 -rss_limit_mb=2048)
failed=0

for entry in "${targets[@]}"; do
    read -r target corpus dict <<<"$entry"
    [[ -x "$build/$target" ]] || { echo "fuzz/run.sh: $build/$target missing; build the fuzz targets" >&2; exit 1; }
    mkdir -p "$scratch/$target/corpus" "$scratch/$target/tmp"
    for folder in ${corpus//,/ }; do cp "$root/fuzz/corpus/$folder"/* "$scratch/$target/corpus/"; done
    shopt -s nullglob
    regressions=("$root/fuzz/regressions/$target"/*)
    shopt -u nullglob
    if (( ${#regressions[@]} > 0 )); then
        if TMPDIR="$scratch/$target/tmp" "$build/$target" "${common[@]}" "${regressions[@]}" \
                >"$scratch/$target/regressions.log" 2>&1; then
            echo "$target: ${#regressions[@]} regression inputs pass"
        else
            echo "$target: a regression input fails:"
            grep -E "^(==[0-9]+==ERROR|SUMMARY|Running:|.*runtime error|broken|.*differ|.*disagrees|.*clipping:)" \
                "$scratch/$target/regressions.log" | head -20
            failed=1
        fi
    fi
done

pids=()
for entry in "${targets[@]}"; do
    read -r target corpus dict <<<"$entry"
    # shellcheck disable=SC2086
    TMPDIR="$scratch/$target/tmp" "$build/$target" "${common[@]}" -max_total_time="$seconds" -print_final_stats=1 \
        -dict="$root/fuzz/$dict" -artifact_prefix="$scratch/$target/" ${FUZZ_ARGS:-} "$scratch/$target/corpus" \
        >"$scratch/$target/fuzz.log" 2>&1 &
    pids+=($!)
done

for i in "${!targets[@]}"; do
    read -r target corpus dict <<<"${targets[$i]}"
    wait "${pids[$i]}"
    status=$?
    runs=$(grep -oE 'stat::number_of_executed_units: [0-9]+' "$scratch/$target/fuzz.log" | grep -oE '[0-9]+$' | tail -1)
    # With -fork the parent reports "#runs: cov: ..." lines instead.
    [[ -n "$runs" ]] || runs=$(grep -oE '^#[0-9]+:' "$scratch/$target/fuzz.log" | tr -d '#:' | tail -1)
    shopt -s nullglob
    artifacts=("$scratch/$target"/crash-* "$scratch/$target"/leak-* "$scratch/$target"/timeout-* "$scratch/$target"/oom-*)
    shopt -u nullglob
    # -ignore_crashes lets a run go on past a crash: its inputs still count.
    (( ${#artifacts[@]} > 0 && status == 0 )) && status=1
    if (( status == 0 )); then
        echo "$target: ${runs:-?} runs in ${seconds}s, no crash"
    else
        failed=1
        echo "$target: CRASH (status $status) after ${runs:-?} runs; log $scratch/$target/fuzz.log"
        for artifact in "${artifacts[@]:0:5}"; do echo "  input: $artifact"; done
        (( ${#artifacts[@]} > 5 )) && echo "  ... ${#artifacts[@]} inputs in all"
        grep -E "^(==[0-9]+==ERROR|SUMMARY|artifact_prefix|Test unit written|.*runtime error|broken|.*differ|.*disagrees|.*clipping:)" \
            "$scratch/$target/fuzz.log" | head -20
    fi
done

if (( failed )); then
    echo "fuzz/run.sh: failures; crash inputs and logs kept in $scratch"
    exit 1
fi
rm -rf "$scratch"
