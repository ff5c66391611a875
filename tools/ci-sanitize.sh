#!/usr/bin/env bash
# The whole suite again, built with AddressSanitizer and UndefinedBehaviorSanitizer
# (preset "sanitize", build directory build-sanitize). Extra arguments go to the configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

step() { printf '+ %s\n' "$*" >&2; "$@"; }

# Any report fails its test: leaks included, and UBSan stops at the first finding (the build
# also compiles with -fno-sanitize-recover). Forked children that _exit skip the leak check, which
# is what the death tests, the crash test's writers and the sandbox's helpers do.
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=0:exitcode=23:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:allocator_may_return_null=0:print_summary=1:suppressions=$PWD/tools/asan.supp"
export LSAN_OPTIONS="exitcode=23:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:print_summary=1"

step cmake --preset sanitize "$@"
step cmake --build --preset sanitize -j"$jobs"
# The installed-tree check builds an uninstrumented caller, which cannot load an instrumented
# library, and the embedded one builds a library of its own: they say nothing about memory and
# run in the plain build.
step ctest --preset sanitize -j"$jobs" -E '^(InstalledTree|SourceTree)\.'
