#!/usr/bin/env bash
# Runs a command with a virtual display, a private D-Bus session bus and a
# home folder of its own (removed afterwards), so that what the command saves
# or caches never meets the user's files or another run's. GLib keeps the
# first home folder it reads, so it is set here, before the command starts.
set -euo pipefail
home="$(mktemp -d "${TMPDIR:-/tmp}/velmora-gui-home.XXXXXX")"
trap 'rm -rf "$home"' EXIT
status=0
env -u XDG_DATA_HOME -u XDG_CACHE_HOME -u XDG_CONFIG_HOME -u XDG_STATE_HOME HOME="$home" \
  xvfb-run -a -s "-screen 0 1920x1200x24" dbus-run-session -- "$@" || status=$?
exit "$status"
