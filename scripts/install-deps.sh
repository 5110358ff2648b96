#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the server need.
# Idempotent and non-interactive; quick when everything is present already.
set -euo pipefail

PACKAGES=(
  # build and libraries
  cmake ninja-build g++ lld pkg-config libgtest-dev libgmock-dev libbenchmark-dev
  libjemalloc-dev libpugixml-dev zlib1g-dev libminizip-dev libjpeg-dev libjpeg62-turbo-dev libtiff-dev libssl-dev
  libxml2-dev libxslt1-dev libpcre2-dev libasio-dev libboost-dev
  firebird-dev firebird3.0-server-core firebird3.0-utils
  libomniorb4-dev omniidl omniorb
  # the libFuzzer targets of fuzz/ (clang with its fuzzer and sanitizer runtimes)
  clang-14 libclang-rt-14-dev
  # real peers used by the tests
  python3 python3-zeep python3-stdnum curl xsltproc libxml2-utils zip unzip qpdf poppler-utils
  libtiff-tools libjpeg-turbo-progs openssl tinyproxy fop default-jre-headless
  firebird3.0-server
  # a FUSE file system without unnamed files (O_TMPFILE) for the upload tests,
  # which skip where no FUSE mount can be made (not root, no /dev/fuse)
  bindfs
  # a locale with "," as decimal separator for the number-format tests
  locales
)
# System services that come with the packages above, each with its package.
# Debian enables and starts such a service when it installs the package; the
# project runs private instances of its own on ports and state of its own
# (scripts/firebird-server.sh, the tests' tinyproxy), so a service whose
# package this run installed is stopped again and disabled at boot. A service
# that was on the machine before this run is the machine's and is left
# exactly as it is, running or not, enabled or not.
declare -A SERVICE_PACKAGE=([firebird3.0]=firebird3.0-server [tinyproxy]=tinyproxy)
# The root of the machine whose services are looked at (the tests point it at
# a fake machine, with fake service tools first on PATH).
ROOT=${INSTALL_DEPS_ROOT:-}
TEST_LOCALE=de_DE.UTF-8

# One dpkg-query for every package (a call per package takes seconds on a
# busy machine).
declare -A installed=()
while read -r name state; do
  [ "$state" = "install ok installed" ] && installed["${name%%:*}"]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${PACKAGES[@]}" 2>/dev/null || true)
missing=()
for p in "${PACKAGES[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done

# The whole list first: grep -q in a pipeline stops reading at its match, and
# under pipefail the writer's SIGPIPE would read as "missing".
locale_missing() {
  local all
  all=$(locale -a 2>/dev/null || true)
  ! grep -qix 'de_DE\.utf-\?8' <<<"$all"
}

service_enabled() {  # enabled at boot as a systemd unit or a SysV script
  [ -e "$ROOT/etc/systemd/system/multi-user.target.wants/$1.service" ] ||
    compgen -G "$ROOT/etc/rc[2-5].d/S??$1" >/dev/null
}

# INSTALL_DEPS_ALWAYS=1 reads the package lists even when nothing is missing
# (tests/tools/install-deps-lock.sh uses it to check the wait for the lock).
if [ ${#missing[@]} -eq 0 ] && ! locale_missing && [ "${INSTALL_DEPS_ALWAYS:-0}" != 1 ]; then
  exit 0
fi

# Root needs no sudo (minimal systems have none); anyone else needs it.
SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "install-deps: run this script as root, or install sudo: packages or a locale need installing" >&2
    exit 1
  fi
  SUDO=(sudo)
fi

# Another package run (a fresh machine's unattended upgrades, a second
# terminal) may hold the package lock for a few minutes: apt_get waits for it
# up to INSTALL_DEPS_LOCK_WAIT seconds (default 600), saying so once, and
# fails with one line if it stays taken. Other failures print apt's output.
LOCK_WAIT=${INSTALL_DEPS_LOCK_WAIT:-600}
apt_get() {
  local out status told=0 deadline=$((SECONDS + LOCK_WAIT))
  out=$(mktemp)
  while :; do
    status=0
    "${SUDO[@]}" apt-get -o DPkg::Lock::Timeout=0 "$@" >"$out" 2>&1 || status=$?
    if [ "$status" -eq 0 ]; then
      cat "$out"
      rm -f "$out"
      return 0
    fi
    if ! grep -q -e 'Could not get lock' -e 'Unable to acquire the dpkg frontend lock' -e 'Unable to lock' "$out"; then
      cat "$out" >&2
      rm -f "$out"
      return "$status"
    fi
    if [ "$SECONDS" -ge "$deadline" ]; then
      rm -f "$out"
      echo "install-deps: another package manager held the package lock for ${LOCK_WAIT} s; run this again when it has finished" >&2
      return 1
    fi
    if [ "$told" -eq 0 ]; then
      echo "install-deps: another package manager holds the package lock; waiting for it (up to ${LOCK_WAIT} s)"
      told=1
    fi
    sleep 2
  done
}

if [ "${INSTALL_DEPS_ALWAYS:-0}" = 1 ] && [ ${#missing[@]} -eq 0 ]; then
  apt_get update -qq
fi

# The services whose packages this run installs: only these are stopped and
# disabled below.
fresh=()
for s in "${!SERVICE_PACKAGE[@]}"; do
  for p in "${missing[@]}"; do
    [ "$p" = "${SERVICE_PACKAGE[$s]}" ] && fresh+=("$s")
  done
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # The Firebird server package asks for a SYSDBA password; preset it so that
  # it installs without a prompt. masterkey is known to everyone: the README's
  # production steps change it first, and the line below says so.
  echo "firebird3.0-server shared/firebird/sysdba_password/first_install password masterkey" | "${SUDO[@]}" debconf-set-selections || true
  echo "firebird3.0-server shared/firebird/sysdba_password/new_password password masterkey" | "${SUDO[@]}" debconf-set-selections || true
  apt_get update -qq
  apt_get install -y -qq --no-install-recommends "${missing[@]}"
  for p in "${missing[@]}"; do
    [ "$p" = firebird3.0-server ] || continue
    echo "install-deps: firebird3.0-server installed with SYSDBA's password masterkey; before the system's server runs for production, change it (README.md, \"A Firebird server for production\")"
  done
fi

if locale_missing; then
  echo "install-deps: generating the locale $TEST_LOCALE"
  "${SUDO[@]}" sed -i "s/^# *\($TEST_LOCALE UTF-8\)/\1/" /etc/locale.gen
  grep -qx "$TEST_LOCALE UTF-8" /etc/locale.gen || echo "$TEST_LOCALE UTF-8" | "${SUDO[@]}" tee -a /etc/locale.gen >/dev/null
  "${SUDO[@]}" locale-gen >/dev/null
fi

# Debian enables and starts a service after installing its package. The one
# this run installed is stopped again and kept from starting at boot; the
# machine's own services are never touched.
for s in "${fresh[@]}"; do
  service_enabled "$s" || continue
  echo "install-deps: stopping the system service $s that this run installed, and disabling it at boot (the project runs its own)"
  if [ -d "$ROOT/run/systemd/system" ]; then
    "${SUDO[@]}" systemctl stop "$s" >/dev/null 2>&1 || true
  else
    "${SUDO[@]}" invoke-rc.d "$s" stop >/dev/null 2>&1 || true
  fi
  if command -v systemctl >/dev/null 2>&1; then
    "${SUDO[@]}" systemctl disable "$s" >/dev/null 2>&1 || true
  else
    "${SUDO[@]}" rm -f "$ROOT/etc/systemd/system/multi-user.target.wants/$s.service"
  fi
  "${SUDO[@]}" update-rc.d "$s" disable >/dev/null 2>&1 || true
  if service_enabled "$s"; then echo "install-deps: could not disable $s" >&2; exit 1; fi
done
