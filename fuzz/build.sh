#!/usr/bin/env bash
# Builds the libFuzzer targets into the folder given (default build-fuzz/).
# Usage: bash fuzz/build.sh [out-dir]
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=${1:-build-fuzz}
mkdir -p "$out"
out=$(cd "$out" && pwd)

cxx=${CXX_FUZZ:-clang++}
if ! command -v "$cxx" >/dev/null; then
    echo "fuzz/build.sh: $cxx not found (install clang)" >&2
    exit 1
fi

# The program's own code gets coverage and sanitizers; only the link adds the
# fuzzer's main. UB must stop the run, not just print.
flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -ffp-contract=off
       -fno-sanitize-recover=all -Wall -Wextra -I"$out/src")
lib_sanitize=-fsanitize=fuzzer-no-link,address,undefined
link_sanitize=-fsanitize=fuzzer,address,undefined

# Fail early with the package name when the fuzzer runtime is missing.
probe="$out/.probe"
if ! echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' |
        "$cxx" -x c++ - $link_sanitize -o "$probe" 2>"$probe.log"; then
    cat "$probe.log" >&2
    echo "fuzz/build.sh: the libFuzzer runtime is missing (apt-get install libclang-rt-14-dev)" >&2
    exit 1
fi
rm -f "$probe" "$probe.log"

# Compile from a copy, so that one build sees one state of the sources.
rm -rf "$out/src" "$out/obj"
cp -R "$root/src" "$out/src"
mkdir -p "$out/obj"
mapfile -t sources < <(cd "$out" && find src -name '*.cpp' ! -path src/driver/main.cpp | sort)
jobs=$(nproc 2>/dev/null || echo 4)

compile() {  # source object
    "$cxx" "${flags[@]}" $lib_sanitize -c "$1" -o "$2"
}
pids=()
objects=()
for source in "${sources[@]}"; do
    object="$out/obj/$(echo "${source%.cpp}" | tr / _).o"
    objects+=("$object")
    compile "$out/$source" "$object" &
    pids+=($!)
    if (( ${#pids[@]} >= jobs )); then
        wait "${pids[0]}"
        pids=("${pids[@]:1}")
    fi
done
for pid in "${pids[@]}"; do wait "$pid"; done

targets=(osm_reader_fuzzer polygon_fuzzer clip_run_fuzzer)
pids=()
for target in "${targets[@]}"; do
    "$cxx" "${flags[@]}" $link_sanitize "$root/fuzz/$target.cpp" "${objects[@]}" -o "$out/$target" &
    pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done
echo "fuzz targets in $out: ${targets[*]}"
