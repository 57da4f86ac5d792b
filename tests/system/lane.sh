#!/usr/bin/env bash
# Runs a command (a system test) in a lane of its own: new network, mount and PID namespaces,
# so that lanes run side by side and none touches the host's display :99, /tmp, accounts,
# PAM services or processes.
#   network  its own loopback (up) and abstract sockets: its :99, its ports
#   mount    private (nothing propagates to the host): an empty /tmp (with /tmp/.X11-unix),
#            /dev/shm, /run/user and /run/dbus; a copy of /etc, so that useradd, userdel and
#            a PAM service file change only the lane's; /home, /root, /opt, /usr, /var and
#            /run as overlays whose changes stay in the lane; no /opt/plimo-server
#   PID      its own /proc: process lookups, pkill -u and ps see only the lane; when the
#            command ends, whatever it left running ends with the lane
# and its own control groups, removed afterwards, and its own system D-Bus (the host's stays
# untouched). Without root it runs the command as it is: the system tests skip themselves then.
# Usage: lane.sh COMMAND [ARG...]
set -euo pipefail

# The lane's own control groups (unified, v1 pids and memory where mounted), below the ones it
# was started in: the session groups its daemons make are its own, and none stays afterwards.
laneGroups=()
startGroups=()
makeLaneGroups() {
  local ctrl path mount start own
  # Read whole first: the file changes as the lane moves, under a read that goes by offsets.
  own=$(cat /proc/self/cgroup)
  while IFS=: read -r _ ctrl path; do
    case $ctrl in
      '') mount=$(awk '$3 == "cgroup2" { print $2; exit }' /proc/self/mounts) ;;
      pids | memory)
        mount=$(awk -v c="$ctrl" '$3 == "cgroup" && ("," $4 ",") ~ ("," c ",") { print $2; exit }' \
          /proc/self/mounts)
        ;;
      *) continue ;;
    esac
    [ -n "$mount" ] || continue
    start=$mount${path%/}
    if mkdir "$start/plimo-lane-$$" 2>/dev/null; then
      if echo $$ >"$start/plimo-lane-$$/cgroup.procs"; then
        startGroups+=("$start")
        laneGroups+=("$start/plimo-lane-$$")
      else
        rmdir "$start/plimo-lane-$$"
      fi
    fi
  done <<<"$own"
}
# After the lane: back where it started, then the lane's groups, leaves first. A killed
# session's last processes may take a moment to leave them.
removeLaneGroups() {
  local i group
  for i in "${!laneGroups[@]}"; do
    echo $$ >"${startGroups[$i]}/cgroup.procs" || true
    group=${laneGroups[$i]}
    for _ in 1 2 3 4 5 6 7 8 9 10; do
      find "$group" -depth -type d 2>/dev/null | while read -r dir; do
        if [ -e "$dir/cgroup.kill" ]; then echo 1 >"$dir/cgroup.kill" 2>/dev/null || true; fi
        rmdir "$dir" 2>/dev/null || true
      done || true
      [ -d "$group" ] || break
      sleep 0.2
    done
  done
}

if [ "${PLIMO_LANE:-}" != inside ]; then
  if [ "$(id -u)" -ne 0 ]; then exec "$@"; fi
  makeLaneGroups
  status=0
  # --kill-child: a lane whose runner is killed (a ctest timeout) goes with it.
  env PLIMO_LANE=inside unshare --net --mount --pid --fork --mount-proc \
    --propagation private --kill-child -- bash "$0" "$@" || status=$?
  removeLaneGroups
  exit $status
fi
unset PLIMO_LANE

ip link set lo up

# A checkout under /tmp (a CI's clone, say) must stay in sight once /tmp is the lane's own: its
# top folders wait on /mnt (the lane's own tmpfs there) and move back under the new /tmp below.
keep=()
for path in "$PWD" "$@"; do
  case $path in /tmp/?*) rest=${path#/tmp/} && keep+=("${rest%%/*}") ;; esac
done
if [ ${#keep[@]} -gt 0 ]; then
  mount -t tmpfs -o mode=0700 lane /mnt
  for top in "${keep[@]}"; do
    if [ -d "/tmp/$top" ] && [ ! -d "/mnt/$top" ]; then
      mkdir "/mnt/$top"
      mount --bind "/tmp/$top" "/mnt/$top"
    fi
  done
fi

# The lane's own files live on a tmpfs first mounted on /tmp, which a fresh tmpfs then covers:
# the mounts below keep their folders, and the lane's /tmp starts empty.
mount -t tmpfs -o mode=0700 lane /tmp
store=/tmp/lane
mkdir -p "$store"

# A copy, not an overlay: the host changing its /etc (another run's useradd) cannot show
# through halfway. A file that such a change removes mid-copy fails it; once more then.
cp -a /etc "$store/etc" 2>/dev/null || { rm -rf "${store:?}/etc"; cp -a /etc "$store/etc"; }
mount --bind "$store/etc" /etc

overlay() {
  local dir=$1 name
  name=$(echo "$dir" | tr / _)
  mkdir -p "$store/$name.upper" "$store/$name.work"
  mount -t overlay "lane$name" -o "lowerdir=$dir,upperdir=$store/$name.upper,workdir=$store/$name.work" "$dir"
}
for dir in /home /root /opt /usr /var /run; do overlay "$dir"; done

# Each lane installs its own streaming server fixture there, from nothing.
rm -rf /opt/plimo-server
for dir in /run/user /run/dbus /dev/shm; do mount -t tmpfs -o mode=0755 lane "$dir"; done
chmod 1777 /dev/shm

mount -t tmpfs -o mode=1777 lane /tmp
mkdir -m 1777 /tmp/.X11-unix
for top in "${keep[@]}"; do
  if [ -d "/mnt/$top" ] && [ ! -d "/tmp/$top" ]; then
    mkdir "/tmp/$top"
    mount --move "/mnt/$top" "/tmp/$top"
  fi
done

# Xorg hangs at exit without a system bus; the lane's own goes with the lane.
dbus-daemon --system --fork >/dev/null

# Not exec: this shell stays the lane's first process, which reaps what the test leaves
# orphaned (a test binary would not).
status=0
"$@" || status=$?
exit $status
