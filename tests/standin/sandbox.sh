#!/bin/bash
# Runs a command in a private sandbox for Velmora, with no internet:
#   - its own network (only "lo"), where the service host resolves to 127.0.0.1
#     and the local stand-in of the service answers HTTPS on port 443 with a
#     certificate made here (trusted only by builds made with VELMORA_TEST_BUILD);
#   - a temporary HOME (with Downloads/) and XDG folders inside it;
#   - an X display (Xvfb, or the real one with --interactive when $DISPLAY is set);
#   - a private D-Bus session bus with a stand-in of the notification service;
#   - a recorder as the default handler of http, https, mailto and tel URLs.
#
# Usage:
#   sandbox.sh [--host HOST] <build-dir> -- <command> [args...]
#   sandbox.sh --interactive [--host HOST] <build-dir> [-- velmora-args...]
#
# The command sees, besides HOME and the XDG folders:
#   SANDBOX_DIR           the sandbox's folder
#   SANDBOX_SERVICE_HOST  the service host
#   SANDBOX_CERT_FILE     the stand-in's certificate (for a client that checks it)
#   SANDBOX_STANDIN_LOG   JSON lines, one per request the stand-in received
#   SANDBOX_OPENED_LOG    one line per URL handed to the desktop's default handler
#   SANDBOX_OPENED_ENV_LOG  one line per such URL: the handler's XDG_CACHE_HOME, "(unset)" without one
#   SANDBOX_NOTIFY_LOG    JSON lines, one per notification sent to the desktop
#   SANDBOX_NOTIFY_CLOSED_LOG  JSON lines, one per notification the program closed there
# The service host comes from --host, else $VELMORA_SERVICE_HOST, else the build's CMakeCache.
# The sandbox folder is removed afterwards unless the command failed or SANDBOX_KEEP=1;
# with --interactive it is <build-dir>/standin/interactive and stays. One interactive
# sandbox runs per build folder: started again while it runs, sandbox.sh touches
# none of its files and asks its program, over its session bus, to show its window
# (as a second launch on a desktop does).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
self="$here/$(basename "${BASH_SOURCE[0]}")"
say() { printf 'sandbox: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }

# Waits until a file exists and is not empty, or fails after a number of seconds.
wait_for_file() {
  local file="$1" seconds="$2" what="$3" pid="${4:-}"
  local deadline=$((SECONDS + seconds))
  until [[ -s "$file" ]]; do
    if [[ -n "$pid" ]] && ! kill -0 "$pid" 2>/dev/null; then die "$what exited before it was ready"; fi
    ((SECONDS < deadline)) || die "$what was not ready after ${seconds}s"
    sleep 0.05
  done
}

stop_pid() {
  local pid="$1"
  [[ -n "$pid" ]] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  local deadline=$((SECONDS + 5))
  while kill -0 "$pid" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.05; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# Runs a command in the background and waits for it, so that a signal to this
# script is handled at once: it is passed on to the command, then we leave.
child_pid=""
child_stop_signal=TERM
run_child() {
  "$@" &
  child_pid=$!
  local status=0
  wait "$child_pid" || status=$?
  child_pid=""
  return "$status"
}
on_signal() {
  [[ -n "$child_pid" ]] && kill -"$child_stop_signal" "$child_pid" 2>/dev/null
  [[ -n "$child_pid" ]] && wait "$child_pid" 2>/dev/null
  exit "$1"
}
trap 'on_signal 143' TERM
trap 'on_signal 130' INT

cache_value() {
  sed -n "s/^$1:[A-Z]*=//p" "$2/CMakeCache.txt" | head -n 1
}

# --- Outside: settings, certificate, then into new namespaces. ---------------
outer() {
  local interactive=0 host="${VELMORA_SERVICE_HOST:-}"
  while (($#)); do
    case "$1" in
      --interactive) interactive=1; shift ;;
      --host) host="$2"; shift 2 ;;
      -h|--help) sed -n '2,24p' "$self"; exit 0 ;;
      *) break ;;
    esac
  done
  (($#)) || die "usage: sandbox.sh [--interactive] [--host HOST] <build-dir> [-- command...]"
  local build
  build="$(cd "$1" 2>/dev/null && pwd)" || die "no build folder: $1"
  shift
  [[ -f "$build/CMakeCache.txt" ]] || die "$build is not a CMake build folder"
  [[ "${1:-}" == "--" ]] && shift
  [[ -n "$host" ]] || host="$(cache_value VELMORA_SERVICE_HOST "$build")"
  [[ "$host" =~ ^[a-z0-9]([a-z0-9.-]*[a-z0-9])?$ ]] || die "not a bare host name: '$host'"

  local standin="$build/tests/standin/velmora_standin"
  local notifier="$build/tests/standin/velmora_notification_standin"
  for tool in "$standin" "$notifier"; do
    [[ -x "$tool" ]] || die "missing $tool (ninja -C $build velmora_standin velmora_notification_standin)"
  done
  local command=("$@")
  if ((interactive)); then
    local program="$build/src/velmora"
    [[ -x "$program" ]] || die "missing $program (ninja -C $build velmora)"
    [[ "$(cache_value VELMORA_TEST_BUILD "$build")" =~ ^(ON|1|TRUE|YES)$ ]] ||
      say "warning: $build is not a test build (VELMORA_TEST_BUILD=OFF): it will not trust the stand-in"
    command=("$program" "$@")
  fi
  ((${#command[@]})) || die "no command to run"
  for tool in unshare ip openssl dbus-run-session; do
    command -v "$tool" >/dev/null || die "missing $tool (see scripts/setup.sh)"
  done

  local dir
  if ((interactive)); then
    dir="$build/standin/interactive"
    mkdir -p "$dir"
    # Held while this sandbox runs (every process in it inherits it).
    exec 8>>"$build/standin/interactive.lock"
    flock -n 8 || { reach_running "$dir" "$build"; return; }
    rm -f "$dir/bus-address"
  fi

  local cert key
  cert="$(cache_value VELMORA_TEST_CERT_FILE "$build")"
  [[ -n "$cert" ]] || cert="$build/standin/service-cert.pem"
  key="${cert%.pem}-key.pem"
  make_certificate "$cert" "$key" "$host"

  ((interactive)) || dir="$(mktemp -d "${TMPDIR:-/tmp}/velmora-sandbox.XXXXXX")"

  local unshare_args=(--net --mount --pid --fork --mount-proc --kill-child=SIGTERM)
  ((EUID == 0)) || unshare_args+=(--map-root-user)
  if ! unshare "${unshare_args[@]}" true 2>/dev/null; then
    die "cannot create a private network namespace here (unshare ${unshare_args[*]} was refused)." \
        "Without it the service host cannot be mapped to the stand-in on 127.0.0.1:443 and the" \
        "program would reach for the real service; run as root or allow unprivileged user namespaces."
  fi

  export SANDBOX_STAGE=net SANDBOX_INTERACTIVE="$interactive" SANDBOX_DIR="$dir" SANDBOX_SERVICE_HOST="$host"
  export SANDBOX_CERT_FILE="$cert" SANDBOX_KEY_FILE="$key" SANDBOX_STANDIN="$standin" SANDBOX_NOTIFIER="$notifier"
  export SANDBOX_HERE="$here"
  # unshare ignores TERM while it waits; once it is gone, its child (the
  # namespace's first process) gets TERM, cleans up, and the namespace ends.
  child_stop_signal=KILL
  local status=0
  run_child unshare "${unshare_args[@]}" "$self" "${command[@]}" || status=$?
  if ((interactive)); then
    say "logs and home folder kept in $dir"
  elif ((status != 0)) || [[ "${SANDBOX_KEEP:-0}" == 1 ]]; then
    say "command ended with status $status; sandbox kept in $dir"
  else
    rm -rf "$dir"
  fi
  return "$status"
}

# Another run's interactive sandbox of this build folder runs: its program is
# asked over that sandbox's session bus (a socket file in its folder) to show
# its window, as a second launch does; else says how to bring it back.
reach_running() {
  local dir="$1" build="$2" id address
  id="$(cache_value VELMORA_IDENTIFIER "$build")"
  address="$(cat "$dir/bus-address" 2>/dev/null || true)"
  if [[ -n "$address" ]] &&
     DBUS_SESSION_BUS_ADDRESS="$address" timeout 10 gapplication launch "$id" 2>/dev/null; then
    say "Velmora already runs in this build's stand-in sandbox, started by another run; its window is shown again."
    return 0
  fi
  say "Velmora already runs in this build's stand-in sandbox, started by another run, and did not answer."
  say "Bring its window back with:  DBUS_SESSION_BUS_ADDRESS='$address' gapplication launch $id"
  say "or end it with Ctrl+C (or Ctrl+Q in its window), then start it again."
  return 1
}

# A self-signed certificate for the service host, made again when it is missing,
# expires within a day or names another host. Sandboxes started side by side
# take turns, so none pairs its key with another's certificate.
make_certificate() {
  local cert="$1" key="$2" host="$3"
  mkdir -p "$(dirname "$cert")"
  (
    flock 9
    if [[ -s "$cert" && -s "$key" ]] &&
       openssl x509 -in "$cert" -noout -checkend 86400 >/dev/null 2>&1 &&
       openssl x509 -in "$cert" -noout -checkhost "$host" 2>/dev/null | grep -q "does match"; then
      exit 0
    fi
    tmp_cert="$cert.$$.tmp" tmp_key="$key.$$.tmp"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 \
        -subj "/CN=$host" -addext "subjectAltName=DNS:$host" -addext "extendedKeyUsage=serverAuth" \
        -keyout "$tmp_key" -out "$tmp_cert" 2>/dev/null || die "openssl could not make the test certificate"
    mv -f "$tmp_key" "$key"
    mv -f "$tmp_cert" "$cert"
    say "made a test certificate for $host: $cert"
  ) 9>"$cert.lock" || exit 1
}

# --- In the new namespaces: network, files, stand-in, display, bus. ----------
net_stage() {
  local dir="$SANDBOX_DIR"
  pids=()
  cleanup_net() { local p; for p in "${pids[@]}"; do stop_pid "$p"; done; }
  trap cleanup_net EXIT

  ip link set lo up || die "cannot bring up lo"
  # GLib asks for IPv4 addresses alone with AI_ADDRCONFIG, which finds nothing
  # while the only IPv4 address is a loopback one; an address from a range kept
  # for documentation makes IPv4 "configured" and reaches nowhere.
  ip addr add 192.0.2.1/32 dev lo || die "cannot add an address to lo"

  # Only the hosts file changes: the service host, and nothing else, is local.
  printf '127.0.0.1\tlocalhost\n::1\tlocalhost\n127.0.0.1\t%s\n' "$SANDBOX_SERVICE_HOST" >"$dir/hosts"
  mount --bind "$dir/hosts" /etc/hosts || die "cannot bind-mount the private hosts file"

  export HOME="$dir/home"
  export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share"
  export XDG_CACHE_HOME="$HOME/.cache" XDG_STATE_HOME="$HOME/.local/state"
  export XDG_RUNTIME_DIR="$dir/run"
  mkdir -p "$HOME/Downloads" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME/applications" "$XDG_CACHE_HOME" \
           "$XDG_STATE_HOME" "$dir/bin" "$dir/dbus-services"
  rm -rf "$XDG_RUNTIME_DIR"
  mkdir -m 0700 "$XDG_RUNTIME_DIR"

  export SANDBOX_STANDIN_LOG="$dir/standin-requests.jsonl"
  export SANDBOX_OPENED_LOG="$dir/opened-urls.log"
  export SANDBOX_OPENED_ENV_LOG="$dir/opened-env.log"
  export SANDBOX_NOTIFY_LOG="$dir/notifications.jsonl"
  export SANDBOX_NOTIFY_CLOSED_LOG="$dir/notifications-closed.jsonl"
  : >"$SANDBOX_STANDIN_LOG"
  : >"$SANDBOX_OPENED_LOG"
  : >"$SANDBOX_OPENED_ENV_LOG"
  : >"$SANDBOX_NOTIFY_LOG"
  : >"$SANDBOX_NOTIFY_CLOSED_LOG"
  install_url_recorder

  rm -f "$dir/standin.ready"
  # Plain HTTP on port 80 too, and HTTPS on 8443, another origin of the same host.
  "$SANDBOX_STANDIN" --listen 127.0.0.1:443 --listen-http 127.0.0.1:80 --listen-more 127.0.0.1:8443 \
      --cert "$SANDBOX_CERT_FILE" --key "$SANDBOX_KEY_FILE" --log "$SANDBOX_STANDIN_LOG" --ready "$dir/standin.ready" --host "$SANDBOX_SERVICE_HOST" &
  pids+=($!)
  wait_for_file "$dir/standin.ready" 10 "the service stand-in" "$!"

  local display_ok=0
  if ((SANDBOX_INTERACTIVE)) && [[ -n "${DISPLAY:-}" ]]; then
    if [[ "$DISPLAY" =~ ^:[0-9]+(\.[0-9]+)?$ || "$DISPLAY" =~ ^unix: ]]; then
      # The X socket in /tmp/.X11-unix is a file and reachable from here.
      if [[ -z "${XAUTHORITY:-}" && -n "${SANDBOX_REAL_HOME:-}" && -f "$SANDBOX_REAL_HOME/.Xauthority" ]]; then
        export XAUTHORITY="$SANDBOX_REAL_HOME/.Xauthority"
      fi
      display_ok=1
    else
      say "DISPLAY=$DISPLAY goes over the network, which the sandbox does not have; using Xvfb instead"
    fi
  fi
  if ((!display_ok)); then
    command -v Xvfb >/dev/null || die "missing Xvfb (see scripts/setup.sh)"
    # The display's socket file in a folder of this sandbox's own: the shared
    # /tmp/.X11-unix holds every sandbox's display under the same numbers,
    # since each has its own network, and web content, which runs in a
    # network of its own, reaches the display through that file alone.
    mkdir -p /tmp/.X11-unix
    mount -t tmpfs -o mode=1777,size=1m tmpfs /tmp/.X11-unix || die "cannot make a private X socket folder"
    rm -f "$dir/display"
    Xvfb -displayfd 9 -screen 0 1920x1080x24 -nolisten tcp -noreset 9>"$dir/display" 2>"$dir/xvfb.log" &
    pids+=($!)
    wait_for_file "$dir/display" 10 "Xvfb" "$!"
    export DISPLAY=":$(tr -d '[:space:]' <"$dir/display")"
    unset XAUTHORITY WAYLAND_DISPLAY
    ((SANDBOX_INTERACTIVE)) && say "no local display: running on Xvfb $DISPLAY (nothing to see; Ctrl+C ends)"
  fi

  sed -e "s|@RUNTIME_DIR@|$XDG_RUNTIME_DIR|" -e "s|@SERVICE_DIR@|$dir/dbus-services|" \
      "$SANDBOX_HERE/session-bus.conf" >"$dir/session-bus.conf"
  unset DBUS_SESSION_BUS_ADDRESS SESSION_MANAGER XDG_CURRENT_DESKTOP XDG_SESSION_DESKTOP DESKTOP_SESSION
  export LANG="${LANG:-C.UTF-8}" NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory
  export SANDBOX_STAGE=bus
  local status=0
  run_child dbus-run-session --config-file="$dir/session-bus.conf" -- "$self" "$@" || status=$?
  return "$status"
}

# The desktop's default handler for web, mail and telephone URLs: a recorder.
install_url_recorder() {
  local recorder="$SANDBOX_DIR/bin/url-recorder"
  cat >"$recorder" <<EOF
#!/bin/sh
for url in "\$@"; do
  printf '%s\n' "\${XDG_CACHE_HOME-(unset)}" >>'$SANDBOX_OPENED_ENV_LOG'
  printf '%s\n' "\$url" >>'$SANDBOX_OPENED_LOG'
  printf 'sandbox: the desktop would open %s\n' "\$url" >&2
done
EOF
  chmod +x "$recorder"
  cat >"$XDG_DATA_HOME/applications/recorder.desktop" <<EOF
[Desktop Entry]
Type=Application
Name=URL recorder
Exec="$recorder" %u
NoDisplay=true
MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;x-scheme-handler/tel;
EOF
  local list="$XDG_CONFIG_HOME/mimeapps.list" scheme
  {
    for section in "Default Applications" "Added Associations"; do
      printf '[%s]\n' "$section"
      for scheme in http https mailto tel; do printf 'x-scheme-handler/%s=recorder.desktop;\n' "$scheme"; done
    done
  } >"$list"
}

# --- On the private session bus: the notification stand-in, then the command. -
bus_stage() {
  local dir="$SANDBOX_DIR"
  notifier_pid=""
  cleanup_bus() { stop_pid "$notifier_pid"; }
  trap cleanup_bus EXIT

  rm -f "$dir/notifications.ready"
  local echo_flag=()
  ((SANDBOX_INTERACTIVE)) && echo_flag=(--echo)
  "$SANDBOX_NOTIFIER" --log "$SANDBOX_NOTIFY_LOG" --closed-log "$SANDBOX_NOTIFY_CLOSED_LOG" --ready "$dir/notifications.ready" "${echo_flag[@]}" &
  notifier_pid=$!
  wait_for_file "$dir/notifications.ready" 10 "the notification stand-in" "$notifier_pid"

  unset SANDBOX_STAGE SANDBOX_STANDIN SANDBOX_NOTIFIER SANDBOX_HERE SANDBOX_KEY_FILE SANDBOX_REAL_HOME
  if ((SANDBOX_INTERACTIVE)); then
    # For a second start of this sandbox, which reaches the program over this bus.
    printf '%s\n' "$DBUS_SESSION_BUS_ADDRESS" >"$dir/bus-address"
    say "Velmora runs against the local stand-in of https://$SANDBOX_SERVICE_HOST/ (no internet);"
    say "downloads go to $HOME/Downloads; links for the browser are listed, not opened."
    say "Ctrl+W hides the window: start the same command again to show it. Ctrl+Q or Ctrl+C ends."
  fi
  unset SANDBOX_INTERACTIVE
  local status=0
  run_child "$@" || status=$?
  return "$status"
}

case "${SANDBOX_STAGE:-}" in
  net) net_stage "$@" ;;
  bus) bus_stage "$@" ;;
  *) export SANDBOX_REAL_HOME="${HOME:-}"; outer "$@" ;;
esac
