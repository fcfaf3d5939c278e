#!/bin/sh
# Builds the fuzz targets (fuzz/*_fuzz.cpp) with clang, libFuzzer, ASan and
# UBSan, and fuzzes each for a while, one after the other, then prints the
# executions and findings of every target.
#
#   tools/fuzz.sh [-t seconds] [-r runs] [target...]
#
# (default: 60 s, every target). With -r a target also stops after that
# many executions: it then runs in one process, since the fork driver checks
# a count only between its jobs, and a finding ends that target's run. The
# corpus is read in full first, so a count below its size runs it once.
#
# Each target starts from its committed corpus, fuzz/corpus/<name>, plus
# what earlier runs found interesting (build/fuzz/corpus/<name>), and uses
# fuzz/<name>.dict and the libFuzzer flags of fuzz/<name>.options, one per
# line, where they exist. A finding (crash, leak, timeout, excess memory)
# is kept under build/fuzz/findings/<name>/; once its fault is mended, copy
# it to fuzz/corpus/<name>/ as regress-<what>, so the test build replays it.
# The exit status is 1 when anything was found.
set -e

seconds=${FUZZ_TIME:-60}
runs=${FUZZ_RUNS:-}
while getopts t:r: opt; do
    case $opt in
    t) seconds=$OPTARG ;;
    r) runs=$OPTARG ;;
    *) echo "usage: $0 [-t seconds] [-r runs] [target...]" >&2; exit 2 ;;
    esac
done
shift $((OPTIND - 1))

src=$(cd "$(dirname "$0")/.." && pwd)
build=$src/build/fuzz

# The level target draws: it needs a display, set up as for the tests, and
# the tests' suppressions of leaks inside the GL driver.
if [ -z "$DISPLAY" ]; then
    exec "$src/tools/with-display.sh" "$0" -t "$seconds" ${runs:+-r "$runs"} "$@"
fi
export LP_NUM_THREADS=0 MESA_SHADER_CACHE_DISABLE=true
export LSAN_OPTIONS="suppressions=$src/tests/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

CC=clang CXX=clang++ cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DVORN_SANITIZE=ON -DVORN_FUZZ=ON -DVORN_TESTS=OFF >/dev/null

if [ $# -eq 0 ]; then
    for f in "$src"/fuzz/*_fuzz.cpp; do
        n=$(basename "$f" _fuzz.cpp)
        set -- "$@" "$n"
    done
fi

progs=""
for n in "$@"; do
    [ -f "$src/fuzz/${n}_fuzz.cpp" ] || { echo "no fuzz target '$n'" >&2; exit 2; }
    progs="$progs ${n}_fuzz"
done
# shellcheck disable=SC2086
cmake --build "$build" -j "${JOBS:-4}" --target $progs

summary=$(mktemp)
trap 'rm -f "$summary"' EXIT
found=0
for n in "$@"; do
    work=$build/corpus/$n
    findings=$build/findings/$n
    log=$build/logs/$n.log
    mkdir -p "$work" "$findings" "$(dirname "$log")"
    before=$(ls "$findings" | wc -l)

    extra=""
    [ -f "$src/fuzz/$n.dict" ] && extra="-dict=$src/fuzz/$n.dict"
    [ -f "$src/fuzz/$n.options" ] && extra="$extra $(grep -v '^#' "$src/fuzz/$n.options" | tr '\n' ' ')"
    # One worker that outlives its findings: a crash, leak, timeout or
    # oversized allocation is recorded and the run goes on. A count of runs
    # holds only in one process, which stops at its first finding.
    if [ -n "$runs" ]; then
        mode="-runs=$runs -print_final_stats=1"
        echo "fuzzing $n for $seconds s or $runs executions (log: $log)"
    else
        mode="-fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1"
        echo "fuzzing $n for $seconds s (log: $log)"
    fi

    # The first corpus directory takes the new inputs; the committed one is
    # only read.
    start=$(date +%s)
    # shellcheck disable=SC2086
    "$build/fuzz/${n}_fuzz" $mode \
        -max_total_time="$seconds" -timeout=10 -malloc_limit_mb=256 -rss_limit_mb=2048 \
        -artifact_prefix="$findings/" $extra "$work" "$src/fuzz/corpus/$n" >"$log" 2>&1 || true
    wall=$(($(date +%s) - start))

    # The final count of one process, or the last status line of either
    # ("#<executions>: cov: ..." from the fork driver, "#<executions>\tNEW
    # cov: ..." from one process), and the fork driver's "time: <n>s".
    execs=$(grep -o '^stat::number_of_executed_units: [0-9]*' "$log" | tail -n 1 | tr -dc 0-9)
    [ -n "$execs" ] || execs=$(grep -o '^#[0-9][0-9]*' "$log" | tail -n 1 | tr -d '#')
    new=$(( $(ls "$findings" | wc -l) - before ))
    [ "$new" -gt 0 ] && found=1
    secs=$(grep -o 'time: [0-9]*s' "$log" | tail -n 1 | tr -dc 0-9)
    [ -n "$secs" ] || secs=$wall
    printf '%-10s %12s executions %6s s %4d findings\n' "$n" "${execs:-0}" "${secs:-0}" "$new" >>"$summary"
done

echo
cat "$summary"
if [ "$found" -ne 0 ]; then
    echo "findings are in $build/findings/"
    exit 1
fi
