#!/usr/bin/env bash
# The end-to-end suites under valgrind memcheck: whole runs against the simulated routers, the
# job runner, and the secret canary (runs after a database update). Any memory error, or any block
# definitely or indirectly lost, fails the script.
#
#   tools/valgrind-e2e.sh [BUILD_DIR]     (default: build; configured as ./run does when missing)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
jobs=$(nproc 2>/dev/null || echo 2)
suites=(e2e_test job_runner_test secret_canary_test)

step() { printf '+ %s\n' "$*" >&2; "$@"; }

command -v valgrind >/dev/null || { echo "valgrind is not installed (Debian package valgrind)" >&2; exit 2; }
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  step cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
step cmake --build "$build" -j"$jobs" --target "${suites[@]}"

# Only the test process is checked: curl, wget, tar, python and the rest run natively
# (--trace-children=no), and forked children stay quiet until they exec. No vgdb: its pipes would
# be made in the host's /tmp and could not be removed from inside the sandbox the tests enter.
memcheck=(valgrind --tool=memcheck --leak-check=full --errors-for-leak-kinds=definite,indirect
          --error-exitcode=1 --trace-children=no --child-silent-after-fork=yes --vgdb=no
          --num-callers=30)

failed=()
for suite in "${suites[@]}"; do
  step "${memcheck[@]}" "$build/tests/$suite" || failed+=("$suite")
done
if ((${#failed[@]})); then
  echo "memcheck or test failures in: ${failed[*]}" >&2
  exit 1
fi
echo "memcheck clean: ${suites[*]}"
