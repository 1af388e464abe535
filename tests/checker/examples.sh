#!/usr/bin/env bash
# The shipped examples as an operator would use them, with their paths
# moved into a temporary folder: the systemd units pass systemd-analyze
# verify without a word; the timer's service runs as a non-root user and
# its report is read through the link in the collector folder; the
# --serve unit's command answers as a non-root user and stops on SIGTERM;
# the cron.d line (user field, flock) writes a report; the alert rules
# pass promtool and its unit test. Usage: examples.sh SOURCE_DIR PROGRAM
set -euo pipefail
source=$(cd "$1" && pwd)
program=$2
ex=$source/examples
fail() { echo "FAIL: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "skipped: the runs as another user need root"; exit 77; }
for tool in systemd-analyze setpriv promtool /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is missing"; exit 77; }
done
work=$(mktemp -d)
trap 'kill "${serve_pid:-}" 2>/dev/null || true; rm -rf "$work"' EXIT
chmod 755 "$work"
install -m 755 "$program" "$work/vexilor-check"
printf '[Options]\nTimeout=300\n[Local]\nServer1=Closed;127.0.0.1:1\n' >"$work/Vexilor.ini"
chmod 644 "$work/Vexilor.ini"
mkdir -p "$work/state" "$work/collector" "$work/serve-state"
chown nobody:nogroup "$work/state" "$work/serve-state"
# Moves a line of an example to the temporary folder.
move() {
  sed -e "s#/usr/bin/vexilor-check#$work/vexilor-check#g" \
      -e "s#/var/lib/vexilor-check#$work/state#g" \
      -e "s#/var/lib/prometheus/node-exporter#$work/collector#g" \
      -e "s#/etc/vexilor/Vexilor.ini#$work/Vexilor.ini#g" \
      -e "s#%S/vexilor-serve#$work/serve-state#g" \
      -e "s#/run/lock/#$work/#g" -e "s#127.0.0.1:9117#127.0.0.1:0#g" "$@"
}
value() { grep "^$1=" "$2" | head -1 | cut -d= -f2-; }

# --- the units ---
mkdir "$work/units"
for u in vexilor-check.service vexilor-check.timer vexilor-check-serve.service; do
  move "$ex/$u" >"$work/units/$u"
done
out=$(cd "$work/units" && systemd-analyze verify --man=no ./*.service ./*.timer 2>&1) ||
  fail "systemd-analyze verify: $out"
[ -z "$out" ] || fail "systemd-analyze verify says: $out"
for key in DynamicUser=yes StateDirectory= ProtectSystem=strict ExecReload=; do
  grep -q "^$key" "$ex/vexilor-check-serve.service" || fail "the --serve unit lacks $key"
done

# The timer's service: the link first (with root's rights), then the checks
# as the unit's user (nobody here, as prometheus is on Debian).
unit=$work/units/vexilor-check.service
pre=$(value ExecStartPre "$unit")
[ "${pre:0:1}" = "+" ] || fail "ExecStartPre does not run with root's rights: $pre"
${pre:1}
state_env=$(value Environment "$unit")
rc=0
env -i "$state_env" setpriv --reuid=nobody --regid=nogroup --clear-groups \
  $(value ExecStart "$unit") || rc=$?
[ "$rc" -eq 2 ] || fail "the timer's service exited with $rc"
[ -L "$work/collector/vexilor.prom" ] || fail "no link in the collector folder"
setpriv --reuid=nobody --regid=nogroup --clear-groups cat "$work/collector/vexilor.prom" \
  >"$work/read.prom" || fail "the report cannot be read through the link"
grep -q '^vexilor_up{group="Local",title="Closed".*} 0$' "$work/read.prom" ||
  fail "report: $(cat "$work/read.prom")"
[ -f "$work/state/vexilor/history.sqlite" ] || [ ! -e "$work/state/vexilor" ] ||
  fail "state folder in an odd shape"

# The --serve unit's command as a non-root user: answers, stops on SIGTERM.
unit=$work/units/vexilor-check-serve.service
env -i "$(value Environment "$unit")" setpriv --reuid=nobody --regid=nogroup --clear-groups \
  $(value ExecStart "$unit") >"$work/serve.out" 2>"$work/serve.err" &
serve_pid=$!
for _ in $(seq 100); do grep -qs serving "$work/serve.out" && break; sleep 0.05; done
url=$(sed -n 's#.*serving \(http://[^ ]*\) for.*#\1#p' "$work/serve.out")
[ -n "$url" ] || fail "--serve did not start: $(cat "$work/serve.err")"
/usr/bin/python3 - "$url" <<'PY' || fail "the --serve unit's server"
import sys, time, urllib.request
for _ in range(50):
    body = urllib.request.urlopen(sys.argv[1] + "sensors", timeout=5).read().decode()
    if '"DOWN"' in body: break
    time.sleep(0.1)
assert '"name":"Local/Closed","status":"DOWN"' in body, body
PY
kill -TERM "$serve_pid"
wait "$serve_pid" || fail "--serve exited with $? on SIGTERM"
serve_pid=

# --- the cron.d line: a user field, flock, and a report that parses ---
rm "$work/collector/vexilor.prom"  # the timer's link: one of the two is used
line=$(grep -v '^#' "$ex/vexilor-check.cron" | grep '^\*')
set -f
set -- $line
set +f
[ "$6" = root ] || fail "the cron.d line names no user: $line"
[ "$7" = flock ] || fail "the cron.d line takes no lock: $line"
shift 6
command=$(echo "$*" | move)
PATH=$work:$PATH sh -c "$command" && rc=0 || rc=$?
[ "$rc" -eq 2 ] || fail "the cron.d command exited with $rc"
/usr/bin/python3 -c "
import sys
from prometheus_client.parser import text_string_to_metric_families
names = [f.name for f in text_string_to_metric_families(open(sys.argv[1]).read())]
assert 'vexilor_up' in names, names" "$work/collector/vexilor.prom" || fail "cron report"
# While one run holds the lock, the next minute's is skipped at once.
flock "$work/vexilor-check.lock" sleep 2 &
sleep 0.2
t0=$(date +%s%N)
PATH=$work:$PATH sh -c "$command" && rc=0 || rc=$?
[ "$rc" -eq 1 ] && [ $(( ($(date +%s%N) - t0) / 1000000 )) -lt 1000 ] ||
  fail "a second run did not skip on the lock (status $rc)"
wait

# --- Prometheus: the scrape configuration and the alert rules ---
cp "$ex/vexilor-alerts.yml" "$ex/prometheus-vexilor.yml" "$source/tests/checker/vexilor-alerts-test.yml" "$work/"
(cd "$work" && promtool check config prometheus-vexilor.yml >/dev/null) || fail "promtool check config"
(cd "$work" && promtool check rules vexilor-alerts.yml >/dev/null) || fail "promtool check rules"
(cd "$work" && promtool test rules vexilor-alerts-test.yml) || fail "promtool test rules"
echo "examples: all pass"
