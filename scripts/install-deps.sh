#!/usr/bin/env bash
# Installs every Debian package the daemon needs to build, test and run.
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: run as root" >&2
  exit 1
fi

packages=(
  # build
  build-essential cmake ninja-build g++ pkg-config
  libboost1.81-dev libssl-dev nlohmann-json3-dev libfmt-dev libpam0g-dev
  libxcb1-dev libxcb-icccm4-dev libcurl4-openssl-dev libseccomp-dev
  libgtest-dev libgmock-dev
  # runtime: programs the daemon starts or asks
  lsb-release util-linux sudo login passwd procps psmisc kmod pciutils
  xserver-xorg-core xserver-xorg-video-dummy xcvt xvfb xauth x11-xserver-utils
  pulseaudio dbus libpam-modules libpam-modules-bin libpam-runtime
  # a small real desktop for the session script /etc/X11/xinit/xinitrc: Xsession starts
  # xfce4-session (window manager, xfsettingsd as the screen-settings daemon, the desktop);
  # dbus-x11 gives it its session bus
  xinit xfce4-session xfwm4 xfce4-settings xfdesktop4 xterm dbus-x11
  # screenshots of the session's display (import) and its windows (xwininfo)
  imagemagick x11-utils
  # tests
  libpam-wrapper curl openssl socat
  # benchmarks: the load generator (bench/run.sh installs nginx-light itself, whose package
  # would start a web server on port 80 wherever systemd runs)
  wrk
  # packaging and its test: rpmbuild, PAM stacks, man page rendering, unit checks
  rpm pamtester man-db groff-base systemd
  # fuzzing: libFuzzer with a clang whose C++ support covers libstdc++'s <expected>
  clang-16 libclang-rt-16-dev
  # names check (scripts/tidy.sh)
  clang-tidy-22
)

export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${packages[@]}"
