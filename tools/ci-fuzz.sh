#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz and runs each one for a bounded time
# (20 seconds unless given: tools/ci-fuzz.sh [seconds]). Any crash, leak, timeout, memory blow-up
# or broken check of a target fails the run; the input that did it is kept under
# build-fuzz/findings/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-${TOVU_FUZZ_SECONDS:-20}}
build=${TOVU_FUZZ_BUILD_DIR:-build-fuzz}
jobs=$(nproc 2>/dev/null || echo 2)
targets=(conf_stream webpage_input replace_var expand_script function_param rule_to_jobs port_count tar_listing)

command -v clang++ >/dev/null || { echo "ci-fuzz: clang is missing (packages clang, libclang-rt-14-dev)" >&2; exit 1; }

step() { printf '+ %s\n' "$*" >&2; "$@"; }

step cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVU_SANITIZE=ON -DTOVU_BUILD_FUZZ=ON \
  -DTOVU_BUILD_TESTS=OFF -DTOVU_BUILD_BENCH=OFF
step cmake --build "$build" --target fuzzers -j"$jobs"

# New inputs go to a scratch corpus; the seeds in the tree are only read.
work=$(mktemp -d "${TMPDIR:-/tmp}/tovu-fuzz-run.XXXXXX")
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

# The targets are independent: run them side by side.
pids=()
for t in "${targets[@]}"; do
  findings="$build/findings/$t"
  mkdir -p "$work/$t" "$findings"
  seeds=("fuzz/corpus/$t")
  # Router descriptions and operation scripts of the sample database are section files too.
  [[ $t == conf_stream ]] && seeds+=(data/routerdb data/localrouter)
  # What an earlier run found is tried first, every time.
  [[ -d fuzz/findings/$t ]] && seeds+=("fuzz/findings/$t")
  dict=()
  [[ -s fuzz/dict/$t.dict ]] && dict=(-dict="fuzz/dict/$t.dict")
  "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
    "${dict[@]}" -artifact_prefix="$findings/" -print_final_stats=1 \
    "$work/$t" "${seeds[@]}" >"$work/$t.log" 2>&1 &
  pids+=($!)
done

failed=0
printf '%-16s %10s %8s %8s %8s  %s\n' target execs cov ft corpus result
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then result=ok; else result=FAILED; failed=1; fi
  done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$work/$t.log" | tail -n1 || true)
  [[ -n $done_line ]] || done_line=$(grep -E '^#[0-9]+[[:space:]]' "$work/$t.log" | tail -n1 || true)
  execs=$(sed -nE 's/^stat::number_of_executed_units: *([0-9]+).*/\1/p' "$work/$t.log" | tail -n1)
  cov=$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$done_line")
  ft=$(sed -nE 's/.* ft: ([0-9]+).*/\1/p' <<<"$done_line")
  corp=$(sed -nE 's/.* corp: ([0-9]+).*/\1/p' <<<"$done_line")
  printf '%-16s %10s %8s %8s %8s  %s\n' "$t" "${execs:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}" "$result"
  if [[ $result == FAILED ]]; then
    echo "---- $t (inputs kept in $build/findings/$t/):"
    grep -vE '^#[0-9]+[[:space:]]' "$work/$t.log" | tail -n 60
  fi
done
exit "$failed"
