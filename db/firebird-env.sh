# shellcheck shell=bash
# Shared by scripts/create-db.sh and scripts/firebird-server.sh (sourced).
# Finds the system's Firebird 3 and links a Firebird root folder to it.

# The folder of the system's Firebird 3 (plugins, intl, firebird.msg).
fb_system_dir() {
  local engine
  for engine in /usr/lib/*/firebird/3.0/plugins/libEngine12.so /usr/lib/firebird/3.0/plugins/libEngine12.so; do
    if [ -f "$engine" ]; then
      dirname "$(dirname "$engine")"
      return 0
    fi
  done
  echo "Firebird 3 is not installed (no libEngine12.so); run scripts/install-deps.sh" >&2
  return 1
}

# fb_link_root DIR: makes DIR/plugins, DIR/intl and DIR/firebird.msg point at
# the system's Firebird, replacing links that point nowhere.
fb_link_root() {
  local root="$1" sys name
  sys="$(fb_system_dir)" || return 1
  mkdir -p "$root"
  for name in plugins intl firebird.msg; do
    if [ ! -e "$root/$name" ]; then
      ln -sfn "$sys/$name" "$root/$name"
    fi
  done
}

# fb_sql_quote TEXT: TEXT as an SQL string literal.
fb_sql_quote() {
  printf "'%s'" "${1//\'/\'\'}"
}
