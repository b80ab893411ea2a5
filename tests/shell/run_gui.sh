#!/usr/bin/env bash
# Runs a desktop test program on a private desktop: Xvfb, a session bus of its own with a
# notification daemon, and temporary HOME and XDG folders (WebKit writes caches there).
set -euo pipefail
program=$1
shift
tmp=$(mktemp -d /tmp/tavrel-gui.XXXXXX)
export HOME=$tmp/home XDG_CONFIG_HOME=$tmp/config XDG_DATA_HOME=$tmp/data
export XDG_CACHE_HOME=$tmp/cache XDG_RUNTIME_DIR=$tmp/run
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
export NO_AT_BRIDGE=1 GDK_BACKEND=x11 NO_COLOR=1
# GTK and WebKit keep process-long allocations by design; leak reports would be noise.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
status=0
dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" bash -c '
  dunst >/dev/null 2>&1 &
  daemon=$!
  for _ in $(seq 50); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null |
      grep -q true && break
    sleep 0.05
  done
  "$@"
  status=$?
  kill "$daemon" 2>/dev/null || true
  exit $status' run_gui "$program" "$@" || status=$?
rm -rf "$tmp"
exit $status
