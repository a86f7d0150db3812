#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the benchmarks need; only what is missing.
set -euo pipefail

packages=(
  cmake ninja-build clang-19 g++ lld pkg-config ccache
  libboost1.81-dev libboost-url1.81-dev
  nlohmann-json3-dev libfmt-dev libcli11-dev
  libhowardhinnant-date-dev tzdata libicu-dev libtbb-dev
  libcurl4-openssl-dev libssl-dev zlib1g-dev libbrotli-dev libzstd-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev curl
)
# clang 19 compiles every build, with libstdc++ from g++ 12. What only the tests need: the browser of the event-stream
# and browser-security tests, and clang's sanitizer and libFuzzer runtimes. ./run.sh leaves them out
# (ZEPH_SKIP_TEST_DEPS=1).
if [ "${ZEPH_SKIP_TEST_DEPS:-0}" != 1 ]; then
  packages+=(chromium libclang-rt-19-dev)
fi

# One dpkg query for every package: asking per package costs seconds on each ./run.sh.
declare -A installed=()
while read -r name status; do
  [ "$status" = "installed" ] && installed["${name%%:*}"]=1
done < <(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${packages[@]}" 2>/dev/null || true)

missing=()
for p in "${packages[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done
# The MCP client tests drive the server with the official SDK and inspector CLI, pinned by tests/mcp's lock file.
# Node.js comes with the machine: Debian's npm package conflicts with it, so nothing here installs node or npm.
if [ "${ZEPH_SKIP_TEST_DEPS:-0}" != 1 ] && command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  mcp_dir="$(cd "$(dirname "$0")/.." && pwd)/tests/mcp"
  # npm ci again only when the lock file changed since the last install.
  if [ ! -f "$mcp_dir/node_modules/.package-lock.json" ] || [ "$mcp_dir/package-lock.json" -nt "$mcp_dir/node_modules/.package-lock.json" ]; then
    (cd "$mcp_dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  fi
fi

[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# A package manager busy elsewhere (the automatic upgrade at boot, another install) holds the dpkg and package-list
# locks, for minutes at times: apt-get is tried again until they are free, for at most ZEPH_APT_LOCK_WAIT seconds
# (default 900), saying what it waits for, rather than failing the run at once. Any other failure ends it.
lock_wait="${ZEPH_APT_LOCK_WAIT:-900}"
apt_get() {
  local deadline=$((SECONDS + lock_wait)) said=-1 err status lock
  err="$(mktemp)"
  while :; do
    status=0
    $SUDO env LC_ALL=C DEBIAN_FRONTEND=noninteractive apt-get "$@" 2>"$err" || status=$?
    lock=""
    if [ "$status" != 0 ] && grep -Eq 'Could not get lock|Unable to (acquire|lock)' "$err"; then
      lock="$(grep -Eo '/var/[A-Za-z0-9/_-]+(\.[A-Za-z0-9_-]+)*' "$err" | head -1 || true)"
    fi
    if [ "$status" = 0 ] || [ -z "$lock" ] || [ "$SECONDS" -ge "$deadline" ]; then
      [ "$status" = 0 ] || cat "$err" >&2
      [ -z "$lock" ] || echo "install-deps: $lock was still held after ${lock_wait} s" >&2
      rm -f "$err"
      return "$status"
    fi
    if [ $((SECONDS - said)) -ge 30 ] || [ "$said" -lt 0 ]; then
      echo "install-deps: waiting for $lock, held by another package manager (an automatic upgrade or another" \
        "install): $((deadline - SECONDS)) s left" >&2
      said=$SECONDS
    fi
    sleep 5
  done
}
apt_get update -qq
apt_get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
