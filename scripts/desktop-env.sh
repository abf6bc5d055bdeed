#!/usr/bin/env bash
# Runs a command inside a private headless desktop: its own HOME and XDG folders, an X server
# (Xvfb), a D-Bus session, PipeWire with a virtual speaker and a virtual microphone, a
# notification daemon and an unlocked keyring. Everything it started is stopped afterwards.
#
#   scripts/desktop-env.sh CMD [ARGS...]
#
# Inside, the command finds:
#   DISPLAY                    the X server
#   KIVO_TEST_SPEAKER          sink name of the virtual speakers (the default output)
#   KIVO_TEST_MIC              source name of the virtual microphone (the default input)
#   KIVO_TEST_MIC_FEED         sink that feeds the virtual microphone: play into it to "speak"
#   KIVO_TEST_PULSE_PID_FILE   holds the pid of pipewire-pulse once it is up with the devices above.
#                              It is started again whenever it ends, as a session restarts a sound
#                              server that crashed (and given the devices again); while the file
#                              named by KIVO_TEST_PULSE_HOLD exists, that waits.
set -euo pipefail

if [[ $# -eq 0 ]]; then
  echo "usage: $0 CMD [ARGS...]" >&2
  exit 2
fi

if [[ "${KIVO_DESKTOP_ENV_INNER:-}" != 1 ]]; then
  root=$(mktemp -d /tmp/kivo-desktop.XXXXXX)
  mkdir -p "$root/home" "$root/runtime" "$root/config" "$root/data" "$root/cache" "$root/state"
  chmod 700 "$root/runtime"
  status=0
  # A benchmark's settings (KIVO_BENCH_*) are the only other variables that come inside.
  bench_settings=()
  while IFS= read -r name; do bench_settings+=("$name=${!name}"); done < <(compgen -e -X '!KIVO_BENCH_*')
  env -i \
    PATH="$PATH" LANG="${LANG:-C.UTF-8}" TERM="${TERM:-dumb}" CI="${CI:-}" "${bench_settings[@]}" \
    HOME="$root/home" XDG_RUNTIME_DIR="$root/runtime" XDG_CONFIG_HOME="$root/config" \
    XDG_DATA_HOME="$root/data" XDG_CACHE_HOME="$root/cache" XDG_STATE_HOME="$root/state" \
    KIVO_DESKTOP_ROOT="$root" KIVO_DESKTOP_ENV_INNER=1 \
    WEBKIT_DISABLE_COMPOSITING_MODE=1 \
    dbus-run-session -- bash "$0" "$@" 2> >(grep -v 'Failed to set fd limit' >&2) || status=$?
  rm -rf "$root"
  exit "$status"
fi

root="$KIVO_DESKTOP_ROOT"
log="$root/desktop.log"
pids=()

cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
  done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    for _ in $(seq 50); do
      kill -0 "${pids[i]}" 2>/dev/null || break
      sleep 0.05
    done
    kill -9 "${pids[i]}" 2>/dev/null || true
  done
}
trap cleanup EXIT

start() {  # start NAME CMD... : runs CMD in the background, logging to the desktop log
  local name=$1
  shift
  "$@" >>"$log.$name" 2>&1 &
  pids+=($!)
}

fail() {
  echo "desktop-env: $*" >&2
  for f in "$log".*; do
    [[ -f "$f" ]] && { echo "--- $f" >&2; tail -n 30 "$f" >&2; }
  done
  exit 1
}

wait_for() {  # wait_for WHAT CMD... : retries CMD for up to 30 s (a loaded machine starts slowly)
  local what=$1
  shift
  for _ in $(seq 600); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  fail "$what did not come up"
}

# The process that owns NAME on the session bus, asked without letting the bus start one.
bus_owner() {
  busctl --user --auto-start=no call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus \
    GetConnectionUnixProcessID s "$1" 2>/dev/null | awk '{print $2}' || true
}

# X server: let Xvfb pick a free display number and tell us which.
exec {dfd}<> <(:)
start xvfb Xvfb -displayfd "$dfd" -screen 0 1280x800x24 -nolisten tcp -noreset
read -r -t 30 display <&"$dfd" || fail "Xvfb did not report a display"
exec {dfd}>&-
export DISPLAY=":$display"
wait_for "X server" xdpyinfo

# Sound server. Each step waits for what the next one needs, so that no client races a server
# still making its runtime files: PipeWire's socket, then WirePlumber's default-device metadata
# (where the defaults set below are kept), then pipewire-pulse's socket. Every PulseAudio client
# (pactl too) makes "$XDG_RUNTIME_DIR/pulse" itself if it is missing, and pipewire-pulse gives up
# when that folder appears between its own check and its mkdir; so it is made here first.
start pipewire pipewire
wait_for "PipeWire" test -S "$XDG_RUNTIME_DIR/pipewire-0"
start wireplumber wireplumber
wait_for "WirePlumber" bash -c 'pw-metadata -n default | grep -q "Found \"default\" metadata"'
mkdir -m 700 "$XDG_RUNTIME_DIR/pulse"

export KIVO_TEST_SPEAKER=kivo_test_speaker
export KIVO_TEST_MIC=kivo_test_mic
export KIVO_TEST_MIC_FEED=kivo_test_mic_feed
export KIVO_TEST_PULSE_PID_FILE="$root/pipewire-pulse.pid"
export KIVO_TEST_PULSE_HOLD="$root/pipewire-pulse.hold"

# The virtual devices live in pipewire-pulse, so each start of it needs them made again. Each
# device is waited for by its whole name (the feed's monitor source, "$KIVO_TEST_MIC_FEED.monitor",
# would match a part of it) before it is made a default: a module's load may be answered before
# the server lists what it made.
listed() {  # listed sinks|sources NAME
  pactl list short "$1" | awk -v name="$2" '$2 == name { found = 1 } END { exit !found }'
}
until_listed() {  # until_listed sinks|sources NAME: up to 30 s
  local _
  for _ in $(seq 600); do
    listed "$1" "$2" && return 0
    sleep 0.05
  done
  return 1
}
make_devices() {
  pactl load-module module-null-sink sink_name="$KIVO_TEST_SPEAKER" \
    sink_properties=device.description=Kivo-Test-Speakers >/dev/null || return 1
  # The microphone: whatever is played into the feed sink comes out of a real (non-monitor) source.
  pactl load-module module-null-sink sink_name="$KIVO_TEST_MIC_FEED" \
    sink_properties=device.description=Kivo-Test-Microphone-Feed >/dev/null || return 1
  pactl load-module module-remap-source master="$KIVO_TEST_MIC_FEED.monitor" source_name="$KIVO_TEST_MIC" \
    source_properties=device.description=Kivo-Test-Microphone >/dev/null || return 1
  until_listed sinks "$KIVO_TEST_SPEAKER" && until_listed sources "$KIVO_TEST_MIC" || return 1
  pactl set-default-sink "$KIVO_TEST_SPEAKER" && pactl set-default-source "$KIVO_TEST_MIC" || return 1
}

# Keeps pipewire-pulse running: started again whenever it ends (after the hold file is gone), and
# its pid published only once it serves the devices with their defaults. Inherits no -e: a
# failed step is retried with the next start.
keep_pulse() {
  set +e
  local child=
  trap '[[ -n "$child" ]] && kill "$child" 2>/dev/null; exit 0' TERM
  while :; do
    while [[ -e "$KIVO_TEST_PULSE_HOLD" ]]; do sleep 0.05; done
    pipewire-pulse >>"$log.pipewire-pulse" 2>&1 &
    child=$!
    local ready=
    for _ in $(seq 600); do
      kill -0 "$child" 2>/dev/null || break
      if pactl info >/dev/null 2>&1; then
        ready=1
        break
      fi
      sleep 0.05
    done
    if [[ -n "$ready" ]] && make_devices >>"$log.pipewire-pulse" 2>&1; then
      # WirePlumber, not pactl, makes a configured default the one that streams are linked to.
      for _ in $(seq 600); do
        pw-metadata -n default 0 default.audio.sink 2>/dev/null | grep -q "\"$KIVO_TEST_SPEAKER\"" &&
          pw-metadata -n default 0 default.audio.source 2>/dev/null | grep -q "\"$KIVO_TEST_MIC\"" && break
        sleep 0.05
      done
      echo "$child" >"$KIVO_TEST_PULSE_PID_FILE.new" && mv "$KIVO_TEST_PULSE_PID_FILE.new" "$KIVO_TEST_PULSE_PID_FILE"
    fi
    wait "$child"
    rm -f "$KIVO_TEST_PULSE_PID_FILE"
    sleep 0.1
  done
}
keep_pulse >>"$log.keeper" 2>&1 &
pids+=($!)
wait_for "pipewire-pulse with the virtual devices" test -s "$KIVO_TEST_PULSE_PID_FILE"

# Notifications: our dunst must hold the name before the command runs, or the first
# notification would have the bus start another one.
start dunst dunst
dunst_pid=${pids[-1]}
for _ in $(seq 600); do
  [[ "$(bus_owner org.freedesktop.Notifications)" == "$dunst_pid" ]] && break
  kill -0 "$dunst_pid" 2>/dev/null || fail "dunst did not come up"
  sleep 0.05
done
[[ "$(bus_owner org.freedesktop.Notifications)" == "$dunst_pid" ]] || fail "dunst did not come up"

# Keyring: the in-memory session collection, which is always unlocked, as the default one. The
# calls never let the bus start a second daemon beside the one started here.
gnome-keyring-daemon --start --components=secrets >>"$log.keyring" 2>&1 || fail "gnome-keyring did not start"
wait_for "keyring" busctl --user --auto-start=no call org.freedesktop.secrets /org/freedesktop/secrets \
  org.freedesktop.Secret.Service SetAlias so default /org/freedesktop/secrets/collection/session
kpid=$(bus_owner org.freedesktop.secrets)
[[ -n "$kpid" ]] && pids+=("$kpid")

status=0
"$@" || status=$?
exit "$status"
