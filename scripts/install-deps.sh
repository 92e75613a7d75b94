#!/usr/bin/env bash
# Installs what the build needs on a fresh Debian 12 machine; with --tests,
# also the web servers the tests run private instances of.
# Safe to run again: packages already present are left alone.
set -euo pipefail
tests=
if [ "${1:-}" = --tests ]; then tests=yes; fi

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  clang libclang-rt-14-dev clang-16 libclang-rt-16-dev lld-16
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost1.81-dev libboost-url1.81-dev
  libssl-dev libcurl4-openssl-dev curl
  libfmt-dev libspdlog-dev
  libsqlite3-dev libzstd-dev libarchive-dev zlib1g-dev libbrotli-dev
  libicu-dev
  libsecret-1-dev gnome-keyring dbus dbus-x11
  libtomlplusplus-dev libyaml-dev libyaml-cpp-dev
  nlohmann-json3-dev
  python3
  # The test of docs/backup-format.md opens a backup with it.
  python3-cryptography
  libwebkit2gtk-4.1-dev libgtk-3-dev libayatana-appindicator3-dev libnotify-dev
  xdg-utils libglib2.0-bin
  xvfb xauth fonts-noto-cjk chromium
  # The window tests click through the X server.
  libxtst-dev
  # The page tests run without a window, on the browser's headless shell.
  chromium-headless-shell
)
# The remote backup's tests run a private WebDAV share on apache2, on rclone's
# WebDAV server, which keeps what came of an upload cut off halfway, on nginx
# with the dav-ext module (locks, no If-Match on a PUT) and on lighttpd's
# mod_webdav (no ETags, an OPTIONS answer that never ends). The program needs
# none of them, and the tests start their own instances: the system's
# services these packages bring are neither started nor left to start at boot.
servers=(apache2 rclone nginx-light libnginx-mod-http-dav-ext lighttpd lighttpd-mod-webdav)
services=(apache2 nginx lighttpd)
if [ -n "$tests" ]; then packages+=("${servers[@]}"); fi

# The front end is built with Node.js and npm; Debian's own packages serve when
# none is installed (Node.js 18 or later).
if ! command -v node >/dev/null 2>&1; then packages+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then packages+=(npm); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  # While a web server's package is installed its service must not start: on
  # a desktop another server may hold port 80, and its package's set-up would
  # then fail. A policy-rc.d of the machine's own stays as it is.
  policy=/usr/sbin/policy-rc.d
  made_policy=
  if [ -n "$tests" ] && [ ! -e "$policy" ]; then
    printf '#!/bin/sh\n# Written by Kavex'"'"'s install-deps.sh while it installs test servers.\nexit 101\n' |
      $sudo tee "$policy" >/dev/null
    $sudo chmod 755 "$policy"
    made_policy=yes
    trap '$sudo rm -f "$policy"' EXIT
  fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  if [ -n "$made_policy" ]; then
    $sudo rm -f "$policy"
    trap - EXIT
  fi
  # The services of servers this run installed do not start at boot either.
  if [ -n "$tests" ] && [ -d /run/systemd/system ]; then
    for service in "${services[@]}"; do
      for p in "${missing[@]}"; do
        case "$p" in "$service" | "$service"-*) $sudo systemctl disable --now "$service" >/dev/null 2>&1 || true; break ;; esac
      done
    done
  fi
fi
