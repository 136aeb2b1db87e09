#!/bin/sh
# `make test`: installs what is missing, builds each configuration once and runs its suites,
# then prints how long each stage took (also when one failed). Each preset's suites run
# concurrently (they mostly wait on sockets and time-outs; the ones that must not overlap hold
# a CTest resource lock), and while the next preset builds.
#   PRESETS   the configurations to build and test, in order
#   TEST_JOBS suites run at once within a preset (default 3)
#   JOBS      compile jobs (default 2)
set -u
cd "$(dirname "$0")/.."
PRESETS=${PRESETS:-"threads native asan tsan win64 win32"}
TEST_JOBS=${TEST_JOBS:-3}
JOBS=${JOBS:-2}
mkdir -p build
times=build/stage-times.txt
: >"$times"
started=$(date +%s)

build_pid=""
report() {
    status=$?
    # A build left running by a failure elsewhere is stopped with the run.
    [ -n "$build_pid" ] && kill -TERM -- "-$build_pid" 2>/dev/null
    echo
    echo "== stage times"
    cat "$times"
    printf '%-34s %6ss\n' "total" "$(($(date +%s) - started))"
    cat build/windows-widths.txt 2>/dev/null
    exit $status
}
trap report EXIT

# stage NAME COMMAND...: runs the command, records its time; the run stops at a failure.
stage() {
    name=$1
    shift
    echo "== $name"
    t0=$(date +%s)
    "$@"
    rc=$?
    printf '%-34s %6ss%s\n' "$name" "$(($(date +%s) - t0))" "$([ $rc -eq 0 ] || echo '  FAILED')" >>"$times"
    [ $rc -eq 0 ] || exit $rc
}

configure() { cmake --preset "$@" >/dev/null; }
build() { cmake --build "build/$1" -j "$JOBS"; }
run_suites() { (cd "build/$1" && ctest --output-on-failure -j "$TEST_JOBS"); }

# The Windows builds compare their zsig with the Linux one and serve a serial generator to
# their tests from the Linux simulator library, when the native build has them.
host_tools() {
    [ -x build/native/bin/zsig ] && printf ' -DZS_HOST_ZSIG=%s' "$PWD/build/native/bin/zsig"
    [ -f build/native/bin/libftd2xx.so ] &&
        printf ' -DZS_HOST_SIM_D2XX=%s' "$PWD/build/native/bin/libftd2xx.so"
    return 0
}

# Where Wine cannot run the build's own tools, the build takes them from the native build.
host_build_tools() {
    printf ' -DZS_HOST_ZSDESC=%s' "$PWD/build/native/bin/zsdesc"
    printf ' -DZS_HOST_MAKE_SAMPLES=%s' "$PWD/build/native/bin/zs_make_samples"
    printf ' -DZS_HOST_TABLES_GENERATOR=%s' "$PWD/build/native/bin/fourier_tables_generate"
}

rm -f build/windows-widths.txt
stage "install dependencies" ./scripts/install-deps.sh

# A preset's build runs in the background, under a lower priority, while the suites of the
# preset before it run: the suites mostly wait on sockets and time-outs, and taking the CPU
# first they keep their timing. Its output goes to build/PRESET.log (shown when it fails).
#   build_bg PRESET [TARGET...]: all of the preset, or only the targets named.
build_bg() {
    p=$1
    shift
    targets=""
    [ $# -gt 0 ] && targets="--target $*"
    # In a process group of its own, so that a failure elsewhere can stop all of it.
    setsid sh -c '
        t0=$(date +%s)
        # shellcheck disable=SC2086
        nice -n 15 cmake --build "build/$1" -j "$2" $3 >"build/$1.log" 2>&1
        rc=$?
        printf "%-34s %6ss%s\n" "$1: build" "$(($(date +%s) - t0))" "$([ $rc -eq 0 ] || echo "  FAILED")" >"build/$1.build-time"
        exit $rc' build-bg "$p" "$JOBS" "$targets" &
    build_pid=$!
}
build_wait() {
    p=$1
    wait "$build_pid"
    rc=$?
    build_pid=""
    cat "build/$p.build-time" >>"$times"
    if [ $rc -ne 0 ]; then
        tail -n 60 "build/$p.log"
        exit $rc
    fi
    echo "== $p: built (build/$p.log)"
}

# What runs once a preset is built: its suites, or for the library-only and 32-bit builds
# without Wine, their checks.
after=""
run_after() {
    case $after in
    "") ;;
    threads) echo "threads: the library builds clean under -Wthread-safety -Werror" ;;
    win*-nowine)
        q=${after%-nowine}
        stage "$q: checks without Wine" sh -c \
            "cd build/$q && ctest --output-on-failure -R '^(dll_imports_exports|windows_zip)\$'"
        echo "Windows ${q#win}-bit: the DLL and tools built and checked; test programs not built" \
            "and suites not run: this machine cannot start 32-bit programs" >>build/windows-widths.txt
        ;;
    win*)
        # The prefix is made by the first program Wine runs, not by suites starting at once.
        ./cmake/wine-run.sh "--$after" "build/$after/bin/zsig.exe" version >/dev/null 2>&1
        stage "$after: suites" run_suites "$after"
        echo "Windows ${after#win}-bit: every suite ran under Wine" >>build/windows-widths.txt
        ;;
    *) stage "$after: suites" run_suites "$after" ;;
    esac
    after=""
}

for p in $PRESETS; do
    next=$p
    case $p in
    threads)
        # clang's lock annotations are checked as it compiles: the build is the test.
        stage "threads: configure" configure threads
        run_after
        stage "threads: build library" cmake --build build/threads -j "$JOBS" --target ZentrelSignal
        ;;
    win64 | win32)
        # 64-bit Windows programs run under wine64, which needs nothing 32-bit from the kernel;
        # 32-bit ones need a kernel that starts 32-bit programs, which some machines lack.
        # There the build still runs in full and so do the checks that need no Wine.
        if [ "$p" = win64 ] || ./cmake/wine-run.sh --win32 --version >/dev/null 2>&1; then
            # shellcheck disable=SC2046
            stage "$p: configure" configure "$p" $(host_tools)
        else
            [ -x build/native/bin/zsdesc ] || stage "native: build" sh -c "cmake --preset native >/dev/null && cmake --build build/native -j $JOBS"
            # shellcheck disable=SC2046
            stage "$p: configure" configure "$p" $(host_build_tools)
            next=$p-nowine
        fi
        if [ "$next" = "$p-nowine" ]; then
            # Test programs that cannot start are not built: what ships is, for its checks.
            build_bg "$p" ZentrelSignal zsig zsdesc reference_description
        else
            build_bg "$p"
        fi
        run_after
        build_wait "$p"
        ;;
    *)
        stage "$p: configure" configure "$p"
        build_bg "$p"
        run_after
        build_wait "$p"
        ;;
    esac
    after=$next
done
run_after
