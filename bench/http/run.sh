#!/usr/bin/env bash
# bench/http/run.sh WHAT: measures the service over HTTP, as root, in
# korvadel-sandbox's private mount and network namespace with a tmpfs over
# /tovapp (the host's /tovapp is never touched) and the development gateway
# over TLS on the platform's Unix socket. WHAT is one of
#   list     GET "/" for a user with 1,000 applications at 1, 16 and 64
#            connections, beside the floor (query_loop: the package manager
#            call alone) and the ceiling (nginx serving the same page)
#   growth   GET "/" and the floor for 100, 1,000 and 10,000 applications
#   floor    GET "/" against the floor on a plaintext gateway, three rounds
#            at 100, 1,000 and 10,000 applications: requests/s, CPU per
#            request, peak and idle memory (BENCH_BASELINE beside, if set),
#            and nginx serving the same page: what a service could reach
#   engine   "/help" and GET "/" against BENCH_BASELINE, three rounds
#   share    POST /mount and POST /unmount latencies over 300 cycles
#   memory   resident memory idle and under the GET "/" load
#   startup  launch to the first answered request, 20 launches
#   flood    the log's growth under 20 s of distinct requests that any
#            client can send at will, 4 threads: cross-site ones with
#            15 KB header values, then every such kind in turn
#   all      each of the above in turn (flood aside)
#
# Environment: BENCH_BUILD (build directory, default build-bench, configured
# as Release), BENCH_SECONDS (length of each load run, default 10),
# BENCH_SERVICE_TUNABLES (GLIBC_TUNABLES for the service alone, to try
# allocator settings), BENCH_BASELINE (another korvadel binary to measure
# beside this build's, for floor and engine).
# Prints Markdown tables at the end; the raw output of every run stays under
# $BENCH_BUILD/bench-http/.
set -euo pipefail
cd "$(dirname "$0")/../.."

case ${1:-} in
  list|growth|floor|engine|share|memory|startup|flood|all) ;;
  *) sed -n '2,29p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
esac
[[ $(id -u) -eq 0 ]] || { echo "run.sh: mounts need root" >&2; exit 1; }

# The load tools, for the benchmarks only: script/bootstrap need not carry them.
need=()
command -v wrk >/dev/null || need+=(wrk)
command -v nginx >/dev/null || need+=(nginx-light)
command -v curl >/dev/null || need+=(curl)
if ((${#need[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

build=${BENCH_BUILD:-build-bench}
cmake -G Ninja -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" korvadel dev-gateway korvadel-sandbox query_loop share_cycle first_answer \
  log_flood

exec "$build/tools/sandbox/korvadel-sandbox" --network -- \
  bash bench/http/sandbox.sh "$1" "$build"
