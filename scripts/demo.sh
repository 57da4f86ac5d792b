#!/usr/bin/env bash
# Shows a desktop session come up and go on this host, as root:
#   installs what is needed, builds, creates a demo account, puts the test streaming server in
#   place of /opt/plimo-server/plimo-server, starts the daemon (plain HTTP on 127.0.0.1:7778,
#   debug log), asks POST /auth for a 1600x900 desktop, shows the session's processes, its
#   screen size and a screenshot, then reports the remote user's disconnect and shows that
#   nothing of the session is left. Then POST /app runs xterm at 1280x800, a screenshot shows
#   its window fitted to the screen, and the end of xterm takes the session down. Everything it
#   set up is undone when it ends; it exits 0 only when all of this worked.
# The display takes only clients with the session's cookie, so the X clients here present it
# as an admin would: root's with the X server's own authority file (its -auth argument), the
# application session's as its user with the file its Xvfb reads.
# PLIMO_DEMO_BUILD names a built tree (plimo-launcher, fixtures/) to use instead of installing
# and building; PLIMO_DEMO_OUT the folder for the screenshots and the log (BUILD/demo).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  echo "demo: run as root" >&2
  exit 1
fi

readonly demo_user=plimodemo
readonly port=7778
readonly status_socket=/tmp/plimo_launcher_service.s
readonly server_dir=/opt/plimo-server

step() { printf '\n== %s\n' "$*"; }
fail() {
  printf '\ndemo: FAILED: %s\n' "$*" >&2
  exit 1
}

if [ -n "${PLIMO_DEMO_BUILD:-}" ]; then
  build=$(cd "$PLIMO_DEMO_BUILD" && pwd)
  step "Using the build in $build"
else
  build=$PWD/build
  step "Installing packages and building"
  bash scripts/install-deps.sh
  cmake -S . -B build -G Ninja >/dev/null
  ninja -C build plimo-launcher fixture_plimo_server_fixture
fi
daemon=$build/plimo-launcher
# The network worker's account and its empty root.
bash scripts/worker-account.sh
fixture=$build/fixtures/plimo_server_fixture
{ [ -x "$daemon" ] && [ -x "$fixture" ]; } || fail "no $daemon or $fixture"
out_dir=${PLIMO_DEMO_OUT:-$build/demo}
mkdir -p "$out_dir"
out_dir=$(cd "$out_dir" && pwd)
work=$(mktemp -d)

daemon_pid=
notify_pid=
server_saved=
made_server_dir=
made_tls_dir=
made_pam_service=
started_bus=
# What the daemon's sessions leave for the next start, removed when this run brought it.
left_by_sessions=()
for path in /tmp/plimo-launcher-xorg.conf /run/plimo-launcher; do
  [ -e "$path" ] || left_by_sessions+=("$path")
done
cleanup() {
  set +e
  if [ -n "$daemon_pid" ] && kill -0 "$daemon_pid" 2>/dev/null; then
    kill -TERM "$daemon_pid"
    wait "$daemon_pid"
  fi
  [ -n "$notify_pid" ] && kill "$notify_pid" 2>/dev/null
  # An X server the daemon's teardown did not end (only one on the daemon's configuration).
  pkill -f 'Xorg :99 -config /(tmp|etc/X11)/plimo-launcher-xorg.conf' 2>/dev/null
  if id "$demo_user" >/dev/null 2>&1; then
    pkill -KILL -u "$demo_user" 2>/dev/null
    sleep 0.5
    # What the desktop leaves in /tmp and the runtime folder outlive the account otherwise.
    find /tmp -maxdepth 1 -user "$demo_user" -exec rm -rf {} + 2>/dev/null
    rm -rf "/run/user/$(id -u "$demo_user")"
    userdel -r -f "$demo_user" >/dev/null 2>&1
  fi
  if [ -n "$made_server_dir" ]; then
    rm -rf "$server_dir"
  else
    rm -f "$server_dir/plimo-server" "$server_dir/fixture.json"
    [ -n "$server_saved" ] && mv -f "$server_saved" "$server_dir/plimo-server"
  fi
  rm -rf "${left_by_sessions[@]}"
  [ -n "$made_tls_dir" ] && rm -rf "$made_tls_dir"
  [ -n "$made_pam_service" ] && rm -f /etc/pam.d/plimo-service
  # Only now: Xorg hangs at exit without the bus.
  [ -n "$started_bus" ] && [ -f /run/dbus/pid ] && kill "$(cat /run/dbus/pid)" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Real hosts run a system bus; Xorg hangs at exit without one.
if ! dbus-send --system --print-reply --dest=org.freedesktop.DBus / \
    org.freedesktop.DBus.GetId >/dev/null 2>&1; then
  mkdir -p /run/dbus
  rm -f /run/dbus/pid /run/dbus/system_bus_socket
  (
    for fd in /proc/self/fd/*; do
      fd=${fd##*/}
      if [ "$fd" -gt 2 ]; then exec {fd}>&-; fi
    done 2>/dev/null
    exec dbus-daemon --system --fork
  )
  started_bus=1
fi

# The key pair is loaded even with TLS off.
tls_dir=/etc/plimo-launcher/tls
if [ ! -e "$tls_dir/server.crt" ] && [ ! -e "$tls_dir/server.key" ]; then
  # A demo pair left behind would be kept by the package, which makes a pair only where none is.
  if [ ! -e /etc/plimo-launcher ]; then
    made_tls_dir=/etc/plimo-launcher
  else
    made_tls_dir=$tls_dir
  fi
  install -d -m 0700 "$tls_dir"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$tls_dir/server.key" -out "$tls_dir/server.crt" -days 365 -subj /CN=localhost \
    2>/dev/null
  chmod 0600 "$tls_dir/server.key"
elif [ ! -e "$tls_dir/server.crt" ] || [ ! -e "$tls_dir/server.key" ]; then
  fail "half a key pair in $tls_dir: the daemon needs both files (the demo replaces neither)"
fi
if [ ! -f /etc/pam.d/plimo-service ]; then
  install -m 0644 packaging/pam/plimo-service /etc/pam.d/plimo-service
  made_pam_service=1
fi

step "Creating the account $demo_user"
if id "$demo_user" >/dev/null 2>&1; then
  pkill -KILL -u "$demo_user" 2>/dev/null || true
  userdel -r -f "$demo_user" >/dev/null 2>&1 || true
fi
useradd -m -s /bin/bash "$demo_user"
# The password lives in this shell only: it reaches chpasswd and curl through pipes, written by
# the shell's own printf.
password=$(openssl rand -hex 12)
printf '%s:%s\n' "$demo_user" "$password" | chpasswd
echo "uid $(id -u "$demo_user"), home /home/$demo_user"

step "Installing the test streaming server as $server_dir/plimo-server (reports SERVER_READY)"
if [ ! -d "$server_dir" ]; then
  install -d -m 0755 "$server_dir"
  made_server_dir=1
elif [ -e "$server_dir/plimo-server" ]; then
  server_saved="$server_dir/.plimo-server.demo-saved"
  mv -f "$server_dir/plimo-server" "$server_saved"
fi
install -m 0755 "$fixture" "$server_dir/plimo-server"
printf '{"socket": "%s", "mode": "ready"}\n' "$status_socket" >"$server_dir/fixture.json"
chmod 0644 "$server_dir/fixture.json"

step "Starting the daemon on 127.0.0.1:$port"
probe=0
curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$port/" || probe=$?
[ "$probe" -eq 7 ] || fail "something already listens on port $port"
# No systemd here: a local socket receives the readiness message.
export NOTIFY_SOCKET=$work/notify
socat -u "UNIX-RECV:$NOTIFY_SOCKET" "OPEN:$work/notify.log,creat,append" &
notify_pid=$!
for _ in $(seq 50); do [ -S "$NOTIFY_SOCKET" ] && break; sleep 0.1; done
daemon_log=$out_dir/daemon.log
"$daemon" -tls_off -debug -addr "127.0.0.1:$port" -socket "$status_socket" \
  >"$daemon_log" 2>&1 &
daemon_pid=$!
for _ in $(seq 100); do
  grep -q READY=1 "$work/notify.log" 2>/dev/null && break
  kill -0 "$daemon_pid" 2>/dev/null || fail "the daemon ended at start-up; its log: $daemon_log"
  sleep 0.1
done
grep -q READY=1 "$work/notify.log" || fail "the daemon did not report readiness; its log: $daemon_log"
echo "daemon pid $daemon_pid, log $daemon_log"

step "POST /auth for $demo_user, 1600x900"
code=$(printf '{"username": "%s", "password": "%s", "width": 1600, "height": 900, "depth": 24, "desktop": "xfce4-session", "keep_alive": false}' \
  "$demo_user" "$password" |
  curl -sS -o "$work/answer" -w '%{http_code}' --max-time 90 \
    -H 'Content-Type: application/json' --data-binary @- "http://127.0.0.1:$port/auth") ||
  code=000
echo "answer: HTTP $code $(cat "$work/answer" 2>/dev/null)"
if [ "$code" != 200 ]; then
  fail "POST /auth answered HTTP $code, not 200: no desktop session was started (daemon log: $daemon_log)"
fi

# The session's programs: what the daemon started (through sudo and runuser) and everything
# running as the demo user; not the daemon's network worker.
session_pids() {
  ps -eo pid=,ppid=,user:32= | awk -v root="$daemon_pid" '
    { parent[$1] = $2; if ($3 == "plimo-net") worker[$1] = 1 }
    END {
      for (p in parent) {
        if (p in worker) continue
        for (q = p; q != "" && q != 0 && q != 1; q = parent[q]) if (q == root && p != root) { print p; break }
      }
    }'
  pgrep -u "$demo_user" || true
}
show_session() {
  local pids
  pids=$(session_pids | sort -un | paste -sd, -)
  if [ -n "$pids" ]; then
    ps -o pid,ppid,user:12,comm,args -p "$pids" | cut -c1-150
  else
    echo "(none)"
  fi
}

step "The session's processes and their users"
# The desktop finishes starting in the background; give it a moment to draw.
sleep 5
show_session

# The authority file the session's X server reads: the -auth argument of its command line
# (what `ps -o args= -C Xorg` shows an admin).
server_authority() {  # server_authority COMMAND
  local pid
  for pid in $(session_pids); do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$1" ] || continue
    tr '\0' '\n' <"/proc/$pid/cmdline" | sed -n '/^-auth$/{n;p}' | tail -n 1
    return 0
  done
  return 1
}

step "Screen of :99 (xrandr as root, with the X server's authority file)"
auth=$(server_authority Xorg || true)
[ -n "$auth" ] || fail "no Xorg with -auth in the session"
echo "Xorg -auth $auth"
echo "\$ DISPLAY=:99 XAUTHORITY=$auth xrandr"
screen=$(DISPLAY=:99 XAUTHORITY=$auth xrandr) || fail "xrandr could not query :99"
head -n 3 <<<"$screen"
size=$(sed -n 's/.*current \([0-9]*\) x \([0-9]*\),.*/\1x\2/p' <<<"$screen")
[ "$size" = 1600x900 ] || fail "the screen of :99 is '$size', not 1600x900"

step "Screenshot of :99"
shot=$out_dir/screen-1600x900.png
rm -f "$shot"
# The desktop draws its background a few seconds after its processes appear: wait for a
# picture that is not all black.
for _ in $(seq 30); do
  DISPLAY=:99 XAUTHORITY=$auth import -window root "$shot" || fail "import could not read :99"
  [ "$(/usr/bin/identify -format '%[fx:maxima]' "$shot" 2>/dev/null)" != 0 ] && break
  sleep 1
done
echo "saved $shot"

step "The remote user connects, then disconnects"
"$fixture" report USER_CONNECTED "$status_socket"
sleep 2
"$fixture" report USER_DISCONNECTED "$status_socket"
left=
for _ in $(seq 60); do
  left=$(session_pids; pgrep -f 'Xorg :99 ' || true; pgrep -x plimo-server || true)
  [ -z "$left" ] && [ ! -e /tmp/.X11-unix/X99 ] && break
  sleep 0.5
done
if [ -n "$left" ]; then
  show_session
  fail "the session was not torn down within 30 s"
fi
[ ! -e /tmp/.X11-unix/X99 ] || fail "the X socket of :99 is still there"
echo "no process of $demo_user, no Xorg on :99 (no /tmp/.X11-unix/X99), no plimo-server:"
echo "nothing of the session is left"
show_session

step "POST /app for $demo_user: xterm, 1280x800"
closed_before=$(grep -c '"message":"session is closed"' "$daemon_log" || true)
code=$(printf '{"username": "%s", "password": "%s", "width": 1280, "height": 800, "depth": 24, "app": "xterm"}' \
  "$demo_user" "$password" |
  curl -sS -o "$work/answer" -w '%{http_code}' --max-time 90 \
    -H 'Content-Type: application/json' --data-binary @- "http://127.0.0.1:$port/app") ||
  code=000
echo "answer: HTTP $code $(cat "$work/answer" 2>/dev/null)"
if [ "$code" != 200 ]; then
  fail "POST /app answered HTTP $code, not 200: no application session was started (daemon log: $daemon_log)"
fi
show_session

step "xterm's window on :99 (Xvfb, started by xvfb-run as $demo_user)"
auth=$(server_authority Xvfb || true)
[ -n "$auth" ] || fail "no Xvfb with -auth in the session"
echo "Xvfb -auth $auth"
# The application session's clients, as its user with the file its Xvfb reads: a file of the
# user's is never read as root. From /, which every user may enter.
as_app_user() { (cd / && runuser -u "$demo_user" -- env DISPLAY=:99 XAUTHORITY="$auth" "$@"); }
echo "\$ runuser -u $demo_user -- env DISPLAY=:99 XAUTHORITY=$auth xwininfo -root -children"
# The daemon fits the window about 4 s after the start and again every 3 s.
fitted=
windows=
for _ in $(seq 40); do
  windows=$(as_app_user xwininfo -root -children 2>"$work/xwininfo.err") || windows=
  if grep -q '"xterm".* 1280x800+0+0 ' <<<"$windows"; then
    fitted=1
    break
  fi
  sleep 0.5
done
grep '"xterm"' <<<"$windows" || cat "$work/xwininfo.err" >&2
[ -n "$fitted" ] || fail "xterm's window does not cover 0,0 1280x800 within 20 s"
app_shot=$out_dir/app-xterm-1280x800.png
rm -f "$app_shot"
for _ in $(seq 30); do
  as_app_user import -window root png:- >"$app_shot" || fail "import could not read :99"
  [ "$(/usr/bin/identify -format '%[fx:maxima]' "$app_shot" 2>/dev/null)" != 0 ] && break
  sleep 1
done
echo "saved $app_shot"

step "The remote user connects, then the application ends (pkill xterm as $demo_user)"
# A session whose remote user had already disconnected is left to the next start; with the user
# connected, the application's end tears it down.
"$fixture" report USER_CONNECTED "$status_socket"
sleep 2
runuser -u "$demo_user" -- pkill -x xterm
left=
for _ in $(seq 60); do
  left=$(session_pids; pgrep -f 'Xvfb :99 ' || true; pgrep -x plimo-server || true)
  [ -z "$left" ] && break
  sleep 0.5
done
if [ -n "$left" ]; then
  show_session
  fail "the application session was not torn down within 30 s"
fi
# The record follows the end of the last program: give it a moment.
for _ in $(seq 20); do
  closed=$(grep -c '"message":"session is closed"' "$daemon_log" || true)
  [ "$closed" -gt "$closed_before" ] && break
  sleep 0.5
done
[ "$closed" -gt "$closed_before" ] || fail "the daemon did not log \"session is closed\""
echo "daemon: \"session is closed\"; no process of $demo_user, no Xvfb on :99, no plimo-server:"
echo "nothing of the application session is left"
show_session

step "Stopping the daemon"
kill -TERM "$daemon_pid"
status=0
wait "$daemon_pid" || status=$?
daemon_pid=
echo "daemon exit status $status"
[ "$status" -eq 0 ] || fail "the daemon exited with status $status, not 0 (its log: $daemon_log)"
step "Done: screenshots $shot and $app_shot, daemon log $daemon_log"
