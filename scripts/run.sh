#!/usr/bin/env bash
# Installs what is missing, builds the agent and starts it; without a display it starts it
# under a virtual one (Xvfb).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build run
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target tavrel-agent
agent=build/release/agent/tavrel-agent
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "no display: starting the agent under a virtual display (Xvfb)"
  # Nothing of the window shows on this screen: say where it is, how to look at it and how to
  # stop, once xvfb-run has chosen the display and its key. The session bus starts inside the
  # virtual display, so the services it starts see it too.
  exec xvfb-run -a -s "-screen 0 1280x800x24" bash -c '
    echo "the window is on display $DISPLAY; a screenshot of it, from another terminal:"
    echo "  DISPLAY=$DISPLAY XAUTHORITY=$XAUTHORITY import -window root shot.png"
    echo "Ctrl+C ends the program."
    exec dbus-run-session -- "$@"' run "$agent" "$@"
fi
exec "$agent" "$@"
