#!/usr/bin/env bash
# Runs a command with a virtual display and a private D-Bus session bus.
set -euo pipefail
exec xvfb-run -a -s "-screen 0 1920x1200x24" dbus-run-session -- "$@"
