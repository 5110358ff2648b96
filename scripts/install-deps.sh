#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the server need.
# Idempotent and non-interactive; quick when everything is present already.
set -euo pipefail

PACKAGES=(
  # build and libraries
  cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev
  libpugixml-dev zlib1g-dev libminizip-dev libjpeg-dev libtiff-dev libssl-dev
  libxml2-dev libxslt1-dev libpcre2-dev libasio-dev libboost-dev
  firebird-dev firebird3.0-server-core firebird3.0-utils
  libomniorb4-dev omniidl omniorb
  # real peers used by the tests
  python3 python3-zeep python3-stdnum curl xsltproc libxml2-utils zip unzip qpdf poppler-utils
  libtiff-tools libjpeg-turbo-progs openssl tinyproxy fop default-jre-headless
  firebird3.0-server
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# The project runs a private Firebird instance of its own; the system service
# only needs a preset password so that its package installs without a prompt.
echo "firebird3.0-server shared/firebird/enabled boolean false" | $SUDO debconf-set-selections || true
echo "firebird3.0-server shared/firebird/sysdba_password/first_install password masterkey" | $SUDO debconf-set-selections || true
echo "firebird3.0-server shared/firebird/sysdba_password/new_password password masterkey" | $SUDO debconf-set-selections || true
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
# Debian starts the system Firebird service after installing it; the project
# never uses it, so keep it from holding the default port.
if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet firebird3.0 2>/dev/null; then
  $SUDO systemctl stop firebird3.0 || true
fi
