#!/usr/bin/env bash
# Installs the program for the current user, as an installed build that can
# update itself: the program in a folder of its own, stripped, with its debug
# information beside it as "<program>.debug" (which the program names, so a
# debugger finds it) and an "uninstall" script, the install record the
# updater looks for (install.json in the data folder, naming that folder and
# the program), and a desktop entry that starts it and takes its
# kavexdesktop:// links.
#
#   scripts/install.sh [--prefix DIR] [--program FILE] [-DNAME=VALUE ...]
#
# --prefix: the program's folder (default ~/.local/opt/kavex-desktop); it
# must be empty, absent or an earlier install of this script.
# --program: the file to install; without it the program is built first into
# build/ (or $KAVEX_BUILD_DIR), as scripts/run.sh builds it, with the -D
# settings given (the update feed and key, for example).
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
  echo "install: $*" >&2
  exit 1
}

home="${HOME:-}"
[ -n "$home" ] && [ "${home#/}" != "$home" ] || fail "HOME is not an absolute path"
prefix="$home/.local/opt/kavex-desktop"
program=""
settings=()
while [ "$#" -gt 0 ]; do
  case "$1" in
    --prefix) [ "$#" -ge 2 ] || fail "--prefix needs a folder"; prefix="$2"; shift 2 ;;
    --program) [ "$#" -ge 2 ] || fail "--program needs a file"; program="$2"; shift 2 ;;
    -D?*) settings+=("$1"); shift ;;
    *) fail "unknown argument: $1 (usage: scripts/install.sh [--prefix DIR] [--program FILE] [-DNAME=VALUE ...])" ;;
  esac
done

if [ -z "$program" ]; then
  scripts/install-deps.sh
  KAVEX_TARGET=kavex scripts/build.sh -DKAVEX_TESTS=OFF -DKAVEX_BENCH=OFF "${settings[@]}"
  program="${KAVEX_BUILD_DIR:-build}/apps/kavex/kavex"
fi
[ -f "$program" ] && [ -x "$program" ] || fail "no program to install at $program"

# The program's own rules for its data folder and the desktop's for its entries.
xdg_data="$home/.local/share"
case "${XDG_DATA_HOME:-}" in /*) xdg_data="$XDG_DATA_HOME" ;; esac
data="${KAVEX_DATA_DIR:-$xdg_data/kavex-desktop}"
applications="$xdg_data/applications"
entry="$applications/kavex-desktop.desktop"
record="$data/install.json"
xdg_config="$home/.config"
case "${XDG_CONFIG_HOME:-}" in /*) xdg_config="$XDG_CONFIG_HOME" ;; esac
# Where xdg-mime keeps the default handler of the program's links.
mimeapps="$xdg_config/mimeapps.list"

prefix="$(realpath -m -- "$prefix")"
name="$(basename "$program")"
# These paths go into a desktop entry, a JSON record and a shell script as
# they are: refuse the few characters one of them would have to escape.
for path in "$prefix/$name" "$entry" "$record" "$mimeapps"; do
  case "$path" in
    *[\"\'\`\$\\%]* | *$'\n'* | *$'\t'*) fail "this path holds a character the install does not write: $path" ;;
  esac
done
marker="# Written by scripts/install.sh of Kavex."
# The folders this install makes (but the program's folder, which its
# uninstall removes whole), in the order it makes them: the uninstall removes
# each again, last made first, where it is empty by then (a data folder the
# program has used holds its settings, and stays).
made=()
note_missing() {
  local dir="$1" missing=()
  while [ ! -e "$dir" ] && [ ! -L "$dir" ]; do
    missing=("$dir" "${missing[@]}")
    dir="$(dirname "$dir")"
  done
  made+=("${missing[@]}")
}
note_missing "$(dirname "$prefix")"
mkdir -p "$prefix"
earlier=false
if [ -n "$(ls -A "$prefix")" ]; then
  { [ -f "$prefix/uninstall" ] && grep -qxF "$marker" "$prefix/uninstall"; } ||
    fail "$prefix holds other files; choose an empty folder with --prefix"
  earlier=true
fi
made_list="$prefix/.made-folders"
found="$prefix/.mimeapps.list.found"
absent="$prefix/.mimeapps.list.absent"
left="$prefix/.mimeapps.list.left"

# Each file is written beside its place and renamed into it: a reinstall
# over a running copy, or one that stops half-way, leaves a whole file.
put() {
  local target="$1" mode="$2" tmp
  tmp="$(dirname "$target")/.$(basename "$target").install-$$"
  cat >"$tmp"
  chmod "$mode" "$tmp"
  mv -f "$tmp" "$target"
}

# The program without its debug information, which goes beside it as
# "$name.debug", named in the program's .gnu_debuglink with its checksum, so
# gdb and the other tools that read it find it there. A program that holds
# none (built elsewhere, already stripped) is installed as it is.
debug="$name.debug"
sections=""
if command -v objcopy >/dev/null 2>&1 && command -v readelf >/dev/null 2>&1; then
  sections="$(readelf --section-headers --wide "$program" 2>/dev/null || true)"
fi
if [[ "$sections" == *" .debug_info "* ]]; then
  work="$(mktemp -d "$prefix/.install-XXXXXX")"
  objcopy --only-keep-debug "$program" "$work/$debug"
  chmod 644 "$work/$debug"
  objcopy --strip-all --add-gnu-debuglink="$work/$debug" "$program" "$work/$name"
  chmod 755 "$work/$name"
  mv -f "$work/$debug" "$prefix/$debug"
  mv -f "$work/$name" "$prefix/$name"
  rmdir "$work"
else
  put "$prefix/$name" 755 <"$program"
  rm -f "$prefix/$debug"
fi
[ -f frontend/public/kavex-mark.png ] && put "$prefix/kavex-mark.png" 644 <frontend/public/kavex-mark.png

put "$prefix/uninstall" 755 <<EOF
#!/bin/sh
$marker
# Removes the installed program, its desktop entry, the default the install
# set for its links and its install record; the settings, keys and backups in
# the data folder stay, and so does everything else in mimeapps.list.
set -eu
made=""
if [ -f "$made_list" ]; then made="\$(cat "$made_list")"; fi
rm -f "$entry"
# mimeapps.list gets back the bytes the install found, or goes where there
# was none, keeping what anything else changed in it since (a three-way
# merge of the file now, as the install left it, and as it was found).
# Where that cannot be told apart, only the install's line leaves it.
given_back=false
if [ -f "$mimeapps" ] && [ -f "$left" ] && command -v diff3 >/dev/null 2>&1; then
  base=/dev/null
  if [ -f "$found" ]; then base="$found"; fi
  if diff3 -m "$mimeapps" "$left" "\$base" >"$prefix/.mimeapps.list.merged"; then
    if [ -f "$absent" ] && [ ! -s "$prefix/.mimeapps.list.merged" ]; then
      rm -f "$mimeapps"
    else
      real="\$(readlink -f "$mimeapps")"
      cat "$prefix/.mimeapps.list.merged" >"\$real.kavex-uninstall"
      chmod --reference="\$real" "\$real.kavex-uninstall"
      mv -f "\$real.kavex-uninstall" "\$real"
    fi
    given_back=true
  fi
fi
for list in "$mimeapps" "$applications/mimeapps.list"; do
  if [ "\$list" = "$mimeapps" ] && \$given_back; then continue; fi
  if [ -f "\$list" ] && grep -qxE 'x-scheme-handler/kavexdesktop=kavex-desktop[.]desktop;?' "\$list"; then
    sed -i --follow-symlinks -E '/^x-scheme-handler\/kavexdesktop=kavex-desktop[.]desktop;?\$/d' "\$list"
  fi
done
if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database "$applications" >/dev/null 2>&1 || true
fi
if [ -f "$record" ] && grep -qF '"InstallLocation":"$prefix"' "$record"; then rm -f "$record"; fi
rm -rf "$prefix"
# The folders the install made, last made first, each while it is empty: one
# that holds anything, or that is a link now, stays. A desktop-entry folder
# the install made that holds no entry now keeps only the cache
# update-desktop-database wrote of it, which goes with it.
printf '%s\n' "\$made" | while IFS= read -r folder; do
  if [ -z "\$folder" ] || [ -L "\$folder" ] || [ ! -d "\$folder" ]; then continue; fi
  if [ "\$folder" = "$applications" ] && [ -f "\$folder/mimeinfo.cache" ] &&
    [ -z "\$(find "\$folder" -mindepth 1 -maxdepth 1 ! -name mimeinfo.cache -print -quit)" ]; then
    rm -f "\$folder/mimeinfo.cache"
  fi
  rmdir "\$folder" 2>/dev/null || true
done
echo "Kavex was removed from $prefix."
EOF

note_missing "$data"
mkdir -p "$data"
chmod 700 "$data"
put "$record" 600 <<EOF
{"InstallLocation":"$prefix","MainBinaryName":"$name"}
EOF

note_missing "$applications"
mkdir -p "$applications"
put "$entry" 644 <<EOF
[Desktop Entry]
Type=Application
Name=Kavex 助手
Comment=连接 AI 编程客户端与中转平台
Exec="$prefix/$name" %u
TryExec=$prefix/$name
Icon=$prefix/kavex-mark.png
Terminal=false
Categories=Development;
MimeType=x-scheme-handler/kavexdesktop;
StartupNotify=true
EOF
# mimeapps.list as the first install found it (its bytes, or that there was
# none) and as this one leaves it, for the uninstall to give back; a
# reinstall keeps the first record. An earlier install that kept none had
# already put its line in the file.
if ! $earlier; then
  if [ -f "$mimeapps" ]; then cat -- "$mimeapps" >"$found"; else : >"$absent"; fi
fi
# The entry takes the program's links; desktops without these tools find it anyway.
if command -v xdg-mime >/dev/null 2>&1; then
  note_missing "$(dirname "$mimeapps")"
  xdg-mime default kavex-desktop.desktop x-scheme-handler/kavexdesktop >/dev/null 2>&1 || true
fi
if [ -f "$found" ] || [ -f "$absent" ]; then
  if [ -f "$mimeapps" ]; then cat -- "$mimeapps" >"$left"; else rm -f "$left"; fi
fi
if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database "$applications" >/dev/null 2>&1 || true
fi
# Last made first, before what an earlier install made (a reinstall makes
# only what went missing since).
{
  for ((i = ${#made[@]} - 1; i >= 0; i--)); do
    if [ -d "${made[i]}" ]; then printf '%s\n' "${made[i]}"; fi
  done
  if [ -f "$made_list" ]; then cat -- "$made_list"; fi
} | put "$made_list" 600

echo "Kavex is installed in $prefix: start it from the applications menu (Kavex 助手) or with $prefix/$name."
echo "Remove it with $prefix/uninstall."
