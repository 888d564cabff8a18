#!/usr/bin/env bash
# make sanitize: the extension built with AddressSanitizer + UndefinedBehaviorSanitizer
# and the whole test suite run on it, then a ThreadSanitizer build running the
# whole suite too. Any sanitizer report ends the run with an error. Not part of CI
# (a cold sanitizer build takes several minutes, the suite under ASan about half an
# hour and under TSan well over an hour on a loaded machine).
#
#   tools/sanitize.sh [asan|tsan|all] [pytest arguments...]
#   tools/sanitize.sh fuzz [tools/fuzz.py arguments...]    the fuzz targets on the ASan build
#   tools/sanitize.sh sweep [tools/sweep.py arguments...]  the hostile-value sweep on the ASan build
set -uo pipefail
cd "$(dirname "$0")/.."
PY=${PY:-.venv/bin/python}
JOBS=${JOBS:-3}
what=${1:-all}
shift || true

# Every folder has threaded code (the thread pool under the models and kernels,
# the pipeline lock and batcher, the store, the async bridge, the agents).
TSAN_TESTS=(tests)

# A build dir is configured afresh when it has no build.ninja, or when its cache
# names a source dir, interpreter, pybind11 or compiler that is no longer there
# or not the one this run uses (a venv re-created since, another checkout).
stale() {  # dir python pybind11_dir
    local cache="$1/CMakeCache.txt" line key value
    [ -f "$1/build.ninja" ] && [ -f "$cache" ] || return 0
    while IFS= read -r line; do
        key=${line%%:*}; value=${line#*=}
        case $key in
            CMAKE_HOME_DIRECTORY) [ "$value" -ef . ] || return 0 ;;
            Python_EXECUTABLE) [ "$value" = "$2" ] && [ -x "$value" ] || return 0 ;;
            pybind11_DIR) [ "$value" -ef "$3" ] || return 0 ;;
            CMAKE_CXX_COMPILER | CMAKE_MAKE_PROGRAM) [ -e "$value" ] || return 0 ;;
        esac
    done < "$cache"
    return 1
}

configure() {  # dir sanitizers
    local python pybind11_dir
    python="$(cd "$(dirname "$PY")" && pwd)/$(basename "$PY")"
    pybind11_dir="$("$PY" -m pybind11 --cmakedir)" || return 1
    if stale "$1" "$python" "$pybind11_dir"; then
        echo "[=] configuring $1"
        rm -f "$1/CMakeCache.txt"
        cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVK_SANITIZE="$2" \
            -DPython_EXECUTABLE="$python" -Dpybind11_DIR="$pybind11_dir" >/dev/null || return 1
    fi
    cmake --build "$1" -j "$JOBS"
}

# The sanitizer runtime must be loaded first, and libstdc++ with it (the
# interpreter itself does not link it, and the runtime intercepts its throw).
preload() { echo "$(g++ -print-file-name="$1") $(g++ -print-file-name=libstdc++.so)"; }

asan_env() {
    # Python's own allocator hides host objects from ASan; leaks of the
    # interpreter itself are not ours to report. Reports go to build/asan-reports:
    # pytest's capture of the test's output would lose them when the process aborts.
    env LD_PRELOAD="$(preload libasan.so)" PYTHONMALLOC=malloc VESKARIM_SANITIZER=address \
        ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:detect_stack_use_after_return=0:log_path=$PWD/build/asan-reports/report \
        UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$PWD/build/asan-reports/report PYTHONPATH=build/sanitize-asan/pkg "$@"
}

status=0
if [[ $what == fuzz || $what == sweep ]]; then
    configure build/sanitize-asan address,undefined || exit 1
    mkdir -p build/asan-reports
    asan_env "$PY" tools/$what.py "$@"
    exit $?
fi
if [[ $what == asan || $what == all ]]; then
    echo "== AddressSanitizer + UndefinedBehaviorSanitizer: the whole suite"
    configure build/sanitize-asan address,undefined || exit 1
    rm -rf build/asan-reports && mkdir -p build/asan-reports
    asan_env "$PY" -m pytest -p no:cacheprovider tests "$@" || { echo "[!] the suite failed under AddressSanitizer (a test failed or the interpreter died)"; status=1; }
    if compgen -G "build/asan-reports/report*" >/dev/null; then
        echo "[!] AddressSanitizer reports:"; grep -h "^SUMMARY" build/asan-reports/report* | sort | uniq -c
        status=1
    fi
fi
if [[ $what == tsan || $what == all ]]; then
    echo "== ThreadSanitizer: the whole suite"
    configure build/sanitize-tsan thread || exit 1
    # setarch -R: gcc 12's TSan needs the classic memory layout. tools/tsan.supp
    # says why each suppression is not a fault of the library.
    # Reports go to build/tsan-reports (a report in a test's child process would be
    # lost otherwise); threads left to end with the process are not leaks here.
    # TSan cannot start threads after a fork of a threaded process, which one
    # product test does on purpose.
    rm -rf build/tsan-reports && mkdir -p build/tsan-reports
    LD_PRELOAD="$(preload libtsan.so)" VESKARIM_SANITIZER=thread \
    TSAN_OPTIONS="report_thread_leaks=0:second_deadlock_stack=1:suppressions=$PWD/tools/tsan.supp:log_path=$PWD/build/tsan-reports/report" \
        PYTHONPATH=build/sanitize-tsan/pkg setarch "$(uname -m)" -R "$PY" -m pytest -p no:cacheprovider \
        --deselect tests/kernels/test_gemm.py::test_thread_count_follows_the_blas_settings_and_products_work_after_fork \
        "${TSAN_TESTS[@]}" "$@" || { echo "[!] the suite failed under ThreadSanitizer"; status=1; }
    if compgen -G "build/tsan-reports/report*" >/dev/null; then
        echo "[!] ThreadSanitizer reports:"; grep -h "^SUMMARY" build/tsan-reports/report* | sort | uniq -c
        status=1
    fi
fi
exit $status
