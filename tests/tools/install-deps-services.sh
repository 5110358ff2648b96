#!/usr/bin/env bash
# Checks that scripts/install-deps.sh leaves the machine's own system services
# alone (an enabled, running firebird3.0 or tinyproxy stays enabled and
# running) and stops and disables at boot only a service whose package it
# installed in the same run. Runs on a fake machine: a folder standing for /
# (INSTALL_DEPS_ROOT) and fake package and service tools first on PATH
# (dpkg-query, apt-get, debconf-set-selections, locale, sudo, systemctl,
# service, invoke-rc.d, update-rc.d, deb-systemd-helper), which record every
# call; no real package or service is touched.
#   tests/tools/install-deps-services.sh
set -euo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
work=$(mktemp -d "${TMPDIR:-/tmp}/install-deps-services.XXXXXX")
trap 'rm -rf "$work"' EXIT

bin="$work/bin"
mkdir -p "$bin"

# Every fake appends its command line to $FAKE_CALLS.
fake() {
  local name="$1" body="$2"
  printf '#!/usr/bin/env bash\necho "%s $*" >> "$FAKE_CALLS"\n%s\n' "$name" "$body" > "$bin/$name"
  chmod +x "$bin/$name"
}
# dpkg-query: every package is installed except those listed in $FAKE_ROOT/missing.
fake dpkg-query 'for a in "$@"; do case "$a" in -*) ;; *)
  if grep -qx "$a" "$FAKE_ROOT/missing" 2>/dev/null; then echo "dpkg-query: no packages found matching $a" >&2
  else echo "$a install ok installed"; fi ;; esac; done'
# apt-get install: Debian's way, the service of a package comes enabled and running.
fake apt-get 'case " $* " in *" install "*) ;; *) exit 0 ;; esac
  for a in "$@"; do case "$a" in
  firebird3.0-server) s=firebird3.0 ;; tinyproxy) s=tinyproxy ;; *) continue ;; esac
  mkdir -p "$FAKE_ROOT/etc/rc2.d"; ln -sf "../init.d/$s" "$FAKE_ROOT/etc/rc2.d/S01$s"
  if [ -d "$FAKE_ROOT/run/systemd/system" ]; then mkdir -p "$FAKE_ROOT/etc/systemd/system/multi-user.target.wants"
    ln -sf "/lib/systemd/system/$s.service" "$FAKE_ROOT/etc/systemd/system/multi-user.target.wants/$s.service"; fi
  touch "$FAKE_ROOT/running-$s"; done'
fake debconf-set-selections 'cat >/dev/null'
fake locale 'echo C.utf8; echo de_DE.utf8'
fake sudo 'exec "$@"'
fake systemctl 'case "$1" in
  stop) rm -f "$FAKE_ROOT/running-$2" ;;
  disable) rm -f "$FAKE_ROOT/etc/systemd/system/multi-user.target.wants/$2.service" ;; esac'
fake invoke-rc.d '[ "$2" = stop ] && rm -f "$FAKE_ROOT/running-$1"; true'
fake service '[ "$2" = stop ] && rm -f "$FAKE_ROOT/running-$1"; true'
fake update-rc.d 'if [ "$2" = disable ]; then for f in "$FAKE_ROOT"/etc/rc[2-5].d/S??"$1"; do
  [ -e "$f" ] || [ -L "$f" ] || continue; b=$(basename "$f"); mv "$f" "$(dirname "$f")/K${b#S}"; done; fi'
fake deb-systemd-helper 'true'

# A fake machine with the services given as enabled and running, and the
# packages given as missing. systemd: "systemd" or "sysv".
make_machine() {
  local root="$1" init="$2" missing="$3"; shift 3
  rm -rf "$root"
  mkdir -p "$root/etc/rc2.d" "$root/etc/systemd/system/multi-user.target.wants"
  [ "$init" = systemd ] && mkdir -p "$root/run/systemd/system"
  printf '%s\n' $missing > "$root/missing"
  local s
  for s in "$@"; do
    ln -s "../init.d/$s" "$root/etc/rc2.d/S01$s"
    [ "$init" = systemd ] && ln -s "/lib/systemd/system/$s.service" \
      "$root/etc/systemd/system/multi-user.target.wants/$s.service"
    touch "$root/running-$s"
  done
}
enabled() {
  [ -e "$1/etc/systemd/system/multi-user.target.wants/$2.service" ] || compgen -G "$1/etc/rc2.d/S??$2" >/dev/null
}
running() { [ -e "$1/running-$2" ]; }

failed=0
check() {  # description, condition...
  local what="$1"; shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; failed=1; fi
}
not() { ! "$@"; }
# Calls that stop, disable or otherwise change a service.
service_calls() {
  grep -E '^(systemctl (stop|disable|mask)|invoke-rc\.d [^ ]+ stop|service [^ ]+ stop|update-rc\.d [^ ]+ (disable|remove)|deb-systemd-helper (disable|mask|purge))' \
    "$FAKE_CALLS" 2>/dev/null || true
}

run_script() {  # root; the script's output goes to $work/out
  FAKE_ROOT="$1" FAKE_CALLS="$1/calls" INSTALL_DEPS_ROOT="$1" PATH="$bin:$PATH" \
    bash "$repo/scripts/install-deps.sh" >"$work/out" 2>&1
}

for init in sysv systemd; do
  root="$work/root-$init"
  export FAKE_ROOT="$root" FAKE_CALLS="$root/calls"

  # 1. Everything installed; the machine's own firebird3.0 and tinyproxy are
  #    enabled and running: nothing is changed, nothing is installed.
  make_machine "$root" "$init" "" firebird3.0 tinyproxy
  status=0
  run_script "$root" || status=$?
  check "$init: nothing missing: exit 0" test "$status" -eq 0
  check "$init: nothing missing: no service stopped or disabled" test -z "$(service_calls)"
  check "$init: nothing missing: nothing installed" not grep -q '^apt-get' "$root/calls"
  for s in firebird3.0 tinyproxy; do
    check "$init: nothing missing: $s still enabled and running" eval 'enabled "$root" "$s" && running "$root" "$s"'
  done

  # 2. Another package missing: the install runs, the services stay as they are.
  make_machine "$root" "$init" "qpdf" firebird3.0 tinyproxy
  status=0
  run_script "$root" || status=$?
  check "$init: another package installed: exit 0" test "$status" -eq 0
  check "$init: another package installed: apt-get installs it" grep -q '^apt-get .*install .* qpdf' "$root/calls"
  check "$init: another package installed: no service stopped or disabled" test -z "$(service_calls)"
  for s in firebird3.0 tinyproxy; do
    check "$init: another package installed: $s still enabled and running" eval 'enabled "$root" "$s" && running "$root" "$s"'
  done

  # 3. The Firebird server package installed by this run, tinyproxy the
  #    machine's own: only firebird3.0 is stopped and disabled, as before.
  make_machine "$root" "$init" "firebird3.0-server" tinyproxy
  status=0
  run_script "$root" || status=$?
  check "$init: firebird3.0-server installed: exit 0" test "$status" -eq 0
  check "$init: firebird3.0-server installed: apt-get installs it" grep -q '^apt-get .*install .* firebird3.0-server' "$root/calls"
  check "$init: firebird3.0-server installed: stopped" not running "$root" firebird3.0
  check "$init: firebird3.0-server installed: disabled at boot" not enabled "$root" firebird3.0
  check "$init: firebird3.0-server installed: says so" grep -q 'stopping the system service firebird3.0 that this run installed' "$work/out"
  check "$init: firebird3.0-server installed: tinyproxy untouched" test -z "$(service_calls | grep tinyproxy)"
  check "$init: firebird3.0-server installed: tinyproxy still enabled and running" \
    eval 'enabled "$root" tinyproxy && running "$root" tinyproxy'

  # 4. Both installed by this run: both stopped and disabled.
  make_machine "$root" "$init" "firebird3.0-server tinyproxy"
  status=0
  run_script "$root" || status=$?
  check "$init: both installed: exit 0" test "$status" -eq 0
  for s in firebird3.0 tinyproxy; do
    check "$init: both installed: $s stopped and disabled" eval '! enabled "$root" "$s" && ! running "$root" "$s"'
  done
done
if [ "$failed" -eq 0 ]; then echo "install-deps-services: all passed"; fi
exit "$failed"
