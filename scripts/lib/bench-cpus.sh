# Sourced by the measuring scripts. The figures are for a two-core machine:
# on a larger one the measuring half of a script runs held to two CPUs
# (QUELTO_BENCH_CPUS, "0,1" by default; "all" for no limit), so that runs on
# different machines compare. Sets bench_cpus_note for the page.

# bench_pinned COMMAND...: runs COMMAND (exec) held to the chosen CPUs.
bench_pinned() {
  local cpus=${QUELTO_BENCH_CPUS:-}
  local all
  all=$(nproc --all)
  if [ -z "$cpus" ] && [ "$(nproc)" -gt 2 ]; then cpus=0,1; fi
  if [ -n "$cpus" ] && [ "$cpus" != all ] && command -v taskset >/dev/null; then
    export QUELTO_BENCH_PINNED="held to CPUs $cpus of the machine's $all"
    exec taskset -c "$cpus" "$@"
  fi
  exec "$@"
}

# A sentence for the page when the run was held to some CPUs, else empty.
bench_cpus_note() {
  if [ -n "${QUELTO_BENCH_PINNED:-}" ]; then
    echo " The run was ${QUELTO_BENCH_PINNED} (QUELTO_BENCH_CPUS)."
  fi
}
