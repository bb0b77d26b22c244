#!/usr/bin/env bash
# setup.sh [build] [browser]: installs the Debian packages of the named groups (default: both) that
# are missing, as root via apt-get. "build": compiler, tools and libraries; "browser": the headless
# Chromium of the sign-in end-to-end cases.
set -euo pipefail

build_packages=(
  g++ cmake ninja-build pkg-config ccache
  libturbojpeg0-dev libjpeg62-turbo-dev libcurl4-openssl-dev nlohmann-json3-dev libcpp-httplib-dev libmicrohttpd-dev
  libre2-dev libssl-dev libyuv-dev libpixman-1-dev libgtest-dev libgmock-dev libbenchmark-dev
)
browser_packages=(chromium)

groups=("$@")
[ ${#groups[@]} -gt 0 ] || groups=(build browser)
packages=()
for g in "${groups[@]}"; do
  case "$g" in
    build) packages+=("${build_packages[@]}") ;;
    browser) packages+=("${browser_packages[@]}") ;;
    *) echo "error: unknown package group '$g' (build, browser)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing missing packages: ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "error: packages missing and not running as root; install them with: apt-get install ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
# Unpacking without a sync per file; the package lists already on the machine are tried first, and
# refreshed only when they cannot serve the install (absent or out of date).
install=(apt-get install -y -qq --no-install-recommends -o Dpkg::Options::=--force-unsafe-io "${missing[@]}")
if ! "${install[@]}" 2>/dev/null; then
  apt-get update -qq
  "${install[@]}"
fi
