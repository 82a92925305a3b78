#!/usr/bin/env bash
# The inside of bench/http/run.sh: runs in korvadel-sandbox's private mount
# and network namespace, so the tmpfs over /tovapp, the shares and port 8080
# are its own, and loopback is up.
# Arguments: WHAT BUILD_DIR.
set -euo pipefail
shopt -s inherit_errexit
what=$1
build=$2
cd "$(dirname "$0")/../.."
seconds=${BENCH_SECONDS:-10}
user=bench
page_url=http://127.0.0.1:8080/
static_url=http://127.0.0.1:8081/

results=$build/bench-http/$(date -u +%Y%m%d-%H%M%S)-$what
mkdir -p "$results"
results=$(realpath "$results")
# Each benchmark writes its result lines to a file of its own.
lines=

mkdir -p /tovapp/var /tovapp/run/appvar /tovapp/run/home/$user /tovapp/run/sys \
  /tovapp/run/certs /tovapp/bench
script/dev-certs /tovapp/run/certs >/dev/null

gateway_pid=
service_pid=
nginx_pid=
cleanup() {
  local p
  for p in $nginx_pid $service_pid $gateway_pid; do kill "$p" 2>/dev/null || true; done
  wait || true
}
trap cleanup EXIT

log() { printf '== %s\n' "$*" >&2; }

# wait_for DESCRIPTION PID COMMAND...: retries COMMAND for up to 30 s while
# process PID lives.
wait_for() {
  local what=$1 pid=$2 i
  shift 2
  for ((i = 0; i < 3000; i++)); do
    "$@" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || { echo "sandbox.sh: $what exited; see $results" >&2; return 1; }
    sleep 0.01
  done
  echo "sandbox.sh: $what did not come up" >&2
  return 1
}

# fixture N: the fixture of N applications for $user, with a data folder for
# each of them; prints its path.
fixture() {
  local f=/tovapp/bench/apps-$1.json
  if [[ ! -f $f ]]; then
    python3 bench/http/make-fixture.py "$1" "$user" >"$f"
    python3 - "$f" "$user" <<'PY'
import json, os, sys
for app in json.load(open(sys.argv[1]))["users"][sys.argv[2]]:
    os.makedirs(os.path.join("/tovapp/run/appvar", app["deploy_id"], "data"), exist_ok=True)
PY
  fi
  echo "$f"
}

# deploy_ids N K: the first K deploy IDs of the fixture of N applications.
deploy_ids() {
  python3 - "$(fixture "$1")" "$user" "$2" <<'PY'
import json, sys
apps = json.load(open(sys.argv[1]))["users"][sys.argv[2]]
print(" ".join(a["deploy_id"] for a in apps[: int(sys.argv[3])]))
PY
}

start_gateway() {
  local f
  f=$(fixture "$1")
  rm -f /tovapp/run/sys/tov-apis.socket
  # One output line per call: thrown away, it would only cost the gateway.
  "$build/tools/dev-gateway/dev-gateway" --socket /tovapp/run/sys/tov-apis.socket \
    --certs /tovapp/run/certs --fixture "$f" >/dev/null 2>>"$results/gateway.err" &
  gateway_pid=$!
  wait_for "the gateway" "$gateway_pid" test -S /tovapp/run/sys/tov-apis.socket
}

stop_gateway() {
  kill "$gateway_pid"
  wait "$gateway_pid" || true
  gateway_pid=
}

# The request log on standard output is thrown away; the service's log
# lines on standard error are kept.
# BENCH_SERVICE_TUNABLES, when set, is the service's GLIBC_TUNABLES (only
# the service's: wrk, nginx and the gateway keep their defaults).
start_service() {
  if [[ -n ${BENCH_SERVICE_TUNABLES:-} ]]; then
    GLIBC_TUNABLES=$BENCH_SERVICE_TUNABLES "$build/share/korvadel" >/dev/null \
      2>>"$results/service-stderr.log" &
  else
    "$build/share/korvadel" >/dev/null 2>>"$results/service-stderr.log" &
  fi
  service_pid=$!
  wait_for "the service" "$service_pid" curl -sf -o /dev/null http://127.0.0.1:8080/help
}

# Stops the service, which unmounts its shares, and forgets what it recorded.
stop_service() {
  kill -TERM "$service_pid"
  wait "$service_pid" || true
  service_pid=
  rm -f /tovapp/var/share_state.json
}

# share_first N K: shares the first K applications, so the page has both lists.
share_first() {
  local id code
  for id in $(deploy_ids "$1" "$2"); do
    code=$(curl -s -o /dev/null -w '%{http_code}' -H "X-HC-User-ID: $user" \
      --data-urlencode "deployid=$id" http://127.0.0.1:8080/mount)
    [[ $code == 302 ]] || { echo "sandbox.sh: sharing $id answered $code" >&2; return 1; }
  done
}

# page_size N: the size of the list page of N applications.
page_size() {
  local bytes
  bytes=$(curl -sf -H "X-HC-User-ID: $user" "$page_url" | wc -c)
  echo "page apps=$1 bytes=$bytes" >>"$lines"
  log "list page of $1 applications: $bytes bytes"
}

# run_wrk WHAT APPS C URL: a warm-up, then the measured run.
run_wrk() {
  local out=$results/$1-$2-c$3.txt threads=$(($3 < 2 ? 1 : 2))
  log "wrk $1, $2 applications, $3 connections"
  wrk -t"$threads" -c"$3" -d2s --timeout 30s -H "X-HC-User-ID: $user" "$4" >/dev/null
  wrk -t"$threads" -c"$3" -d"${seconds}s" --timeout 30s --latency \
    -H "X-HC-User-ID: $user" "$4" >"$out"
  python3 bench/http/figures.py wrk "$1" "$2" "$3" "$out" | tee -a "$lines" >&2
}

# run_floor APPS C: the package manager call alone, same user, same concurrency.
run_floor() {
  log "floor, $1 applications, $2 concurrent calls"
  "$build/bench/query_loop" --user "$user" --concurrency "$2" --duration "${seconds}s" \
    --warmup 2s | tee -a "$lines" >&2
}

# nginx serving the page the service rendered, as a static file on loopback.
start_nginx() {
  local dir=/tovapp/nginx
  mkdir -p $dir/www $dir/tmp
  curl -sf -H "X-HC-User-ID: $user" "$page_url" -o $dir/www/index.html
  cat >$dir/nginx.conf <<EOF
user root;
worker_processes auto;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  server {
    listen 127.0.0.1:8081;
    root $dir/www;
    location = / {
      default_type "text/html; charset=utf-8";
      try_files /index.html =404;
    }
  }
}
EOF
  nginx -p $dir -c $dir/nginx.conf -g 'daemon off;' 2>>"$results/nginx.err" &
  nginx_pid=$!
  wait_for "nginx" "$nginx_pid" curl -sf -o /dev/null "$static_url"
  cmp -s $dir/www/index.html <(curl -sf "$static_url") ||
    { echo "sandbox.sh: nginx serves another page" >&2; return 1; }
}

stop_nginx() {
  kill "$nginx_pid"
  wait "$nginx_pid" || true
  nginx_pid=
}

# memory APPS WHEN [RSS_KB THREADS]: the service's resident memory and
# threads now (or as sampled during a load), and its peak memory so far.
memory() {
  local status=/proc/$service_pid/status
  local rss=${3:-} threads=${4:-}
  [[ -n $rss ]] || rss=$(awk '/^VmRSS/ {print $2}' "$status")
  [[ -n $threads ]] || threads=$(awk '/^Threads/ {print $2}' "$status")
  echo "memory apps=$1 when=$2 rss_kb=$rss hwm_kb=$(awk '/^VmHWM/ {print $2}' "$status") threads=$threads" |
    tee -a "$lines" >&2
}

bench_list() {
  local c
  start_gateway 1000
  start_service
  share_first 1000 10
  page_size 1000
  start_nginx
  for c in 1 16 64; do
    run_wrk service 1000 "$c" "$page_url"
    run_floor 1000 "$c"
    run_wrk nginx 1000 "$c" "$static_url"
  done
  stop_nginx
  stop_service
  stop_gateway
}

bench_growth() {
  local n
  for n in 100 1000 10000; do
    start_gateway "$n"
    start_service
    share_first "$n" 10
    page_size "$n"
    run_wrk service "$n" 16 "$page_url"
    run_floor "$n" 16
    stop_service
    stop_gateway
  done
}

# A plaintext gateway on loopback for the floor comparison, so that neither
# side pays for TLS and both measure the same call.
plain_gateway=127.0.0.1:9090
start_plain_gateway() {
  local f
  f=$(fixture "$1")
  "$build/tools/dev-gateway/dev-gateway" --listen "$plain_gateway" --fixture "$f" \
    >/dev/null 2>>"$results/gateway.err" &
  gateway_pid=$!
  wait_for "the gateway" "$gateway_pid" bash -c "exec 3<>/dev/tcp/${plain_gateway%:*}/${plain_gateway#*:}"
}

# measure BINARY LABEL APPS URL: GET URL at 16 connections against BINARY
# (started and stopped here, on the plaintext gateway), with its CPU time
# per request, its peak resident memory under the load and its resident
# memory idle after start.
measure() {
  local bin=$1 label=$2 n=$3 url=$4 hz idle t0 t1 out=$results/$2-$3-$(date +%s%N).txt
  TOVAPP_API_GATEWAY_ADDRESS=$plain_gateway "$bin" >/dev/null 2>>"$results/service-stderr.log" &
  service_pid=$!
  wait_for "the service" "$service_pid" curl -sf -o /dev/null http://127.0.0.1:8080/help
  sleep 1
  idle=$(awk '/^VmRSS/ {print $2}' "/proc/$service_pid/status")
  wrk -t2 -c16 -d2s --timeout 30s -H "X-HC-User-ID: $user" "$url" >/dev/null
  echo 5 >"/proc/$service_pid/clear_refs"
  t0=$(awk '{print $14 + $15}' "/proc/$service_pid/stat")
  wrk -t2 -c16 -d"${seconds}s" --timeout 30s --latency -H "X-HC-User-ID: $user" "$url" >"$out"
  t1=$(awk '{print $14 + $15}' "/proc/$service_pid/stat")
  hz=$(getconf CLK_TCK)
  python3 bench/http/figures.py wrk "$label" "$n" 16 "$out" |
    sed "s/\$/ cpu_ticks=$((t1 - t0)) hz=$hz peak_kb=$(awk '/^VmHWM/ {print $2}' "/proc/$service_pid/status") idle_kb=$idle/" |
    tee -a "$lines" >&2
  stop_service
}

# GET "/" against its floor: three alternating rounds at 100, 1,000 and
# 10,000 applications, with nginx serving the same page beside them; with
# BENCH_BASELINE (a korvadel binary, say of an earlier commit) its runs
# stand beside, in the same rounds.
bench_floor() {
  local n round
  for n in 100 1000 10000; do
    start_plain_gateway "$n"
    # The page's delivery alone: nginx serving what this build renders.
    TOVAPP_API_GATEWAY_ADDRESS=$plain_gateway start_service
    start_nginx
    stop_service
    for round in 1 2 3; do
      log "round $round, $n applications"
      measure "$build/share/korvadel" service "$n" "$page_url"
      TOVAPP_API_GATEWAY_ADDRESS=$plain_gateway run_floor "$n" 16
      run_wrk nginx "$n" 16 "$static_url"
      [[ -z ${BENCH_BASELINE:-} ]] || measure "$BENCH_BASELINE" baseline "$n" "$page_url"
    done
    stop_nginx
    stop_gateway
  done
}

# The HTTP engine against BENCH_BASELINE: "/help" and GET "/" at 100 and
# 1,000 applications, three alternating rounds.
bench_engine() {
  local n round
  [[ -n ${BENCH_BASELINE:-} ]] || { echo "sandbox.sh: engine needs BENCH_BASELINE" >&2; return 1; }
  for n in 100 1000; do
    start_plain_gateway "$n"
    for round in 1 2 3; do
      log "round $round, $n applications"
      measure "$build/share/korvadel" help "$n" http://127.0.0.1:8080/help
      measure "$BENCH_BASELINE" baseline_help "$n" http://127.0.0.1:8080/help
      measure "$build/share/korvadel" service "$n" "$page_url"
      measure "$BENCH_BASELINE" baseline "$n" "$page_url"
    done
    stop_gateway
  done
}

bench_share() {
  start_gateway 100
  start_service
  log "share and unshare, 300 cycles over 30 applications"
  # shellcheck disable=SC2046
  "$build/bench/share_cycle" --user "$user" --cycles 300 $(deploy_ids 100 30) |
    tee -a "$lines" >&2
  log "the read-only toggle both ways, 300 cycles over 30 shares"
  # shellcheck disable=SC2046
  "$build/bench/share_cycle" --toggle --user "$user" --cycles 300 $(deploy_ids 100 30) |
    tee -a "$lines" >&2
  stop_service
  stop_gateway
  log "the mount and umount commands alone, 300 cycles over the same folders"
  # shellcheck disable=SC2046
  "$build/bench/share_cycle" --direct --user "$user-direct" --cycles 300 \
    $(deploy_ids 100 30) | tee -a "$lines" >&2
}

bench_memory() {
  local n c wrk_pid peak rss peak_threads threads
  for n in 1000 10000; do
    start_gateway "$n"
    start_service
    sleep 2
    memory "$n" idle_after_start
    share_first "$n" 10
    curl -sf -o /dev/null -H "X-HC-User-ID: $user" "$page_url"
    memory "$n" after_one_page
    for c in 16 64; do
      log "memory under load: $n applications, $c connections"
      wrk -t2 -c"$c" -d"${seconds}s" --timeout 30s --latency -H "X-HC-User-ID: $user" \
        "$page_url" >"$results/memory-$n-c$c.txt" &
      wrk_pid=$!
      peak=0
      peak_threads=0
      while kill -0 "$wrk_pid" 2>/dev/null; do
        rss=$(awk '/^VmRSS/ {print $2}' "/proc/$service_pid/status")
        threads=$(awk '/^Threads/ {print $2}' "/proc/$service_pid/status")
        ((rss > peak)) && peak=$rss
        ((threads > peak_threads)) && peak_threads=$threads
        sleep 0.2
      done
      wait "$wrk_pid"
      memory "$n" "under_load_c$c" "$peak" "$peak_threads"
    done
    sleep 5
    memory "$n" idle_after_load
    stop_service
    stop_gateway
  done
}

bench_startup() {
  start_gateway 1000
  log "launch to first answer, 20 launches, the gateway up"
  "$build/bench/first_answer" --runs 20 -- "$build/share/korvadel" >"$results/first_answer.txt"
  grep '^first_answer' "$results/first_answer.txt" | tee -a "$lines" >&2
  stop_gateway
}

# The log's growth under a flood of requests any client can send at will,
# 20 s each: distinct cross-site requests with 15 KB header values, then
# every kind of such request in turn (cross-site, a long Sec-Fetch-Site,
# over-long deploy IDs, unshares that change nothing). A fresh service and
# log for each, so that each starts from a quiet log; with BENCH_BASELINE
# its runs stand beside.
bench_flood() {
  local kinds bin label
  start_gateway 100
  for kinds in cross-site all; do
    for bin in "$build/share/korvadel" ${BENCH_BASELINE:+"$BENCH_BASELINE"}; do
      label=this_build
      [[ $bin == "$build/share/korvadel" ]] || label=baseline
      rm -f /tovapp/var/logs/korvadel.log*
      "$bin" >/dev/null 2>>"$results/service-stderr.log" &
      service_pid=$!
      wait_for "the service" "$service_pid" curl -sf -o /dev/null http://127.0.0.1:8080/help
      log "flood of $kinds requests against $label, 4 threads, 20 s"
      "$build/bench/log_flood" --threads 4 --seconds 20 --kinds "$kinds" |
        sed "s/^flood /flood binary=$label /" | tee -a "$lines" >&2
      cp /tovapp/var/logs/korvadel.log "$results/flood-$kinds-$label.log"
      stop_service
    done
  done
  stop_gateway
}

{
  echo "# $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores: $(lscpu | sed -n 's/^Model name: *//p')"
  echo "# build: $build ($(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build/CMakeCache.txt")), $seconds s per run, commit $(git rev-parse --short HEAD 2>/dev/null || echo unknown)"
  [[ -z ${BENCH_SERVICE_TUNABLES:-} ]] || echo "# the service's GLIBC_TUNABLES: $BENCH_SERVICE_TUNABLES"
  echo "# load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
} | tee "$results/machine.txt" >&2

if [[ $what == all ]]; then
  benches=(list growth share memory startup)
else
  benches=("$what")
fi
for w in "${benches[@]}"; do
  lines=$results/$w.txt
  : >"$lines"
  "bench_$w"
done

echo "# load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$results/machine.txt" >&2
echo
cat "$results/machine.txt"
echo
for w in "${benches[@]}"; do
  echo "### $w"
  echo
  python3 bench/http/figures.py tables "$results/$w.txt"
done
if [[ -f /tovapp/var/logs/korvadel.log ]]; then
  cp /tovapp/var/logs/korvadel.log "$results/korvadel.log"
  echo "Failure lines in the service's log: $(grep -c 'Failed' "$results/korvadel.log" || true)"
fi
for f in gateway.err nginx.err; do
  if [[ -s $results/$f ]]; then
    echo "$f:"
    tail -n 20 "$results/$f"
  fi
done
echo "Raw output: $results"
