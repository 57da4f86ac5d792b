#!/usr/bin/env bash
# Builds the .deb (and the .rpm where rpmbuild exists) from this build tree, unpacks it into a
# scratch root and checks what an operator gets: the files, the unit's settings, the PAM files
# against a real account, the man page, the maintainer scripts' key pair; then installs and
# removes the .deb for real where no systemd runs (a running one would start the service).
#
# Needs root: it creates a test account and PAM services of its own and installs the package.
# Usage: package_test.sh BUILD_DIR SOURCE_DIR CPACK
set -uo pipefail

build=$1
source=$2
cpack=$3

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: needs root (a test account, /etc/pam.d and dpkg)"
  exit 77
fi

passed=0
failed=0
pass() { passed=$((passed + 1)); }
fail() {
  failed=$((failed + 1))
  echo "FAIL: $*"
}
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then pass; else fail "$what"; fi
}

scratch=$(mktemp -d /tmp/plimo-package-test.XXXXXX)
account=plimopkgtest
pam_services=()
made_system_auth=
installed_here=
tls_dir=
saved_pam=

cleanup() {
  if [ -n "$installed_here" ]; then dpkg --purge plimo-launcher >/dev/null 2>&1; fi
  if [ -n "$tls_dir" ]; then
    rm -rf "$tls_dir"
    if [ -e "$scratch/saved-tls" ]; then mv "$scratch/saved-tls" "$tls_dir"; fi
  fi
  if [ -n "$saved_pam" ]; then cp -p "$scratch/saved-pam" /etc/pam.d/plimo-service; fi
  for service in "${pam_services[@]}"; do rm -f "/etc/pam.d/$service"; done
  if [ -n "$made_system_auth" ]; then rm -f /etc/pam.d/system-auth; fi
  userdel -r "$account" >/dev/null 2>&1
  rm -rf "$scratch"
}
trap cleanup EXIT

# --- The packages -------------------------------------------------------------------------

if ! "$cpack" --config "$build/CPackConfig.cmake" -B "$scratch/pkg" -G DEB >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log"
  fail "cpack -G DEB"
  exit 1
fi
deb=$(ls "$scratch"/pkg/*.deb)
root=$scratch/root
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$scratch/control"

# The daemon's own usage names its options and their defaults.
usage=$("$root/usr/sbin/plimo-launcher" -h 2>&1)
check "packaged daemon answers -h with its usage" grep -q '^Usage of plimo-launcher:' <<<"$usage"
mapfile -t options < <(grep -oE '^  -[a-z_]+' <<<"$usage" | sed 's/^  -//')
mapfile -t defaults < <(grep -oE '\(default "[^"]*"\)' <<<"$usage" | sed 's/^(default "//; s/")$//')
default_of() { grep -A1 -E "^  -$1 " <<<"$usage" | grep -oE 'default "[^"]*"' | sed 's/^default "//; s/"$//'; }
cert_path=$(default_of tls_cert)
key_path=$(default_of tls_key)
check "usage names the key pair defaults" test -n "$cert_path" -a -n "$key_path"
check "usage lists the options" test -n "${options[*]}"

check "packaged daemon finds all its libraries" \
  bash -c "! ldd '$root/usr/sbin/plimo-launcher' | grep -q 'not found'"

files=(
  "usr/sbin/plimo-launcher 755"
  "usr/lib/systemd/system/plimo-launcher.service 644"
  "etc/pam.d/plimo-service 644"
  "usr/share/man/man8/plimo-launcher.8.gz 644"
  "usr/share/doc/plimo-launcher/examples/client-ca.conf.example 644"
)
for row in "${files[@]}"; do
  read -r path mode <<<"$row"
  check "$path is in the package" test -f "$root/$path"
  check "$path has mode $mode" test "$(stat -c %a "$root/$path" 2>/dev/null)" = "$mode"
done
check "the PAM file is a conffile" grep -qx /etc/pam.d/plimo-service "$scratch/control/conffiles"

depends=$(dpkg-deb -f "$deb" Depends)
for pkg in libpam0g libpam-modules util-linux sudo xserver-xorg-core xserver-xorg-video-dummy \
    xvfb xauth x11-xserver-utils pulseaudio openssl libcurl4; do
  check "Depends names $pkg" grep -qE "(^|, )$pkg( |,|$)" <<<"$depends"
done

# --- The unit -----------------------------------------------------------------------------

unit=$root/usr/lib/systemd/system/plimo-launcher.service
# The value systemd uses: the last assignment of KEY in SECTION.
unit_value() {
  awk -v section="[$1]" -v key="$2" '
    /^\[/ { in_section = ($0 == section) }
    in_section && index($0, key "=") == 1 { value = substr($0, length(key) + 2) }
    END { print value }' "$unit"
}
unit_settings=(
  "Service Type notify"
  "Service NotifyAccess main"
  "Service ExecStart /usr/sbin/plimo-launcher"
  "Service Restart always"
  "Service KillMode process"
  "Service Delegate yes"
  "Service OOMScoreAdjust -900"
  "Install WantedBy multi-user.target"
)
for row in "${unit_settings[@]}"; do
  read -r section key want <<<"$row"
  check "unit [$section] $key=$want (has '$(unit_value "$section" "$key")')" \
    test "$(unit_value "$section" "$key")" = "$want"
done
for key in After Wants; do
  check "unit orders after and wants network-online.target ($key)" \
    grep -qw network-online.target <<<"$(unit_value Unit "$key")"
done
restart_sec=$(unit_value Service RestartSec)
check "unit RestartSec is short ('$restart_sec')" \
  bash -c "[[ '$restart_sec' =~ ^[0-9]+s?$ ]] && [ ${restart_sec%s} -ge 1 ] && [ ${restart_sec%s} -le 5 ]"
check "unit ExecStart names the packaged daemon" test -x "$root$(unit_value Service ExecStart)"

# Settings whose effect reaches the session programs, which run in this unit's context: each
# would break a session (mounts, devices, sudo in the desktop, real-time audio, JITs).
for key in ProtectSystem ProtectHome PrivateTmp PrivateDevices PrivateMounts PrivateIPC \
    PrivateNetwork PrivateUsers ProtectKernelTunables ProtectKernelModules ProtectKernelLogs \
    ProtectControlGroups ProtectClock ProtectHostname ProtectProc ProcSubset ReadOnlyPaths \
    InaccessiblePaths TemporaryFileSystem DevicePolicy DeviceAllow NoNewPrivileges \
    RestrictSUIDSGID CapabilityBoundingSet RestrictRealtime MemoryDenyWriteExecute \
    RestrictNamespaces RestrictAddressFamilies SystemCallFilter SystemCallArchitectures \
    LockPersonality DynamicUser User; do
  check "unit leaves $key unset" test -z "$(unit_value Service "$key")"
done

# systemd-analyze checks the unit against this systemd; the daemon is the packaged one.
if command -v systemd-analyze >/dev/null && systemd-analyze --version >/dev/null 2>&1; then
  mkdir -p "$scratch/verify"
  sed "s|^ExecStart=/usr/sbin/|ExecStart=$root/usr/sbin/|" "$unit" >"$scratch/verify/plimo-launcher.service"
  verify=$(systemd-analyze verify --man=no "$scratch/verify/plimo-launcher.service" 2>&1)
  check "systemd-analyze verify is silent: $verify" test -z "$verify"
else
  echo "SKIP: systemd-analyze cannot run here; the unit is not verified by systemd"
fi

# --- The PAM files, against an account of our own ------------------------------------------

userdel -r "$account" >/dev/null 2>&1
useradd -m "$account"
password=$(openssl rand -hex 16)
printf '%s:%s\n' "$account" "$password" | chpasswd

# pamtester [service] [password]: whether PAM accepts the password through that service.
pam_accepts() {
  printf '%s\n' "$2" | pamtester "$1" "$account" authenticate acct_mgmt >/dev/null 2>&1
}
pam_refuses() { ! pam_accepts "$@"; }
check_pam_file() {  # check_pam_file LABEL FILE
  local service="plimo-pkgtest-$1-$$"
  pam_services+=("$service")
  install -m 0644 "$2" "/etc/pam.d/$service"
  check "$1 PAM file accepts the right password" pam_accepts "$service" "$password"
  check "$1 PAM file refuses a wrong password" pam_refuses "$service" "not-$password"
  # Its account stack refuses an account the host has closed, whatever the password.
  chage -E 0 "$account"
  check "$1 PAM file refuses an expired account" pam_refuses "$service" "$password"
  chage -E -1 "$account"
}
if command -v pamtester >/dev/null; then
  check_pam_file deb "$root/etc/pam.d/plimo-service"
else
  fail "pamtester is not installed (scripts/install-deps.sh installs it)"
fi

# --- The man page --------------------------------------------------------------------------

man_page=$root/usr/share/man/man8/plimo-launcher.8.gz
man_warnings=$(LC_ALL=C.UTF-8 man --warnings -l "$man_page" 2>&1 >/dev/null)
check "man page renders without warnings: $man_warnings" test -z "$man_warnings"
man_text=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$man_page" 2>/dev/null)
for section in NAME SYNOPSIS OPTIONS ENVIRONMENT FILES "HTTP API" "STATUS SOCKET" "EXIT STATUS" EXAMPLES; do
  check "man page has the section $section" grep -q "^$section" <<<"$man_text"
done
for option in "${options[@]}"; do
  check "man page describes -$option" grep -qE -- "-$option\b" <<<"$man_text"
  check "README describes -$option" grep -qE -- "-$option\b" "$source/README.md"
done
for value in "${defaults[@]}"; do
  check "man page gives the default $value" grep -qF -- "$value" <<<"$man_text"
  check "README gives the default $value" grep -qF -- "$value" "$source/README.md"
done

# --- Maintainer scripts, on a scratch root (DPKG_ROOT) ------------------------------------

mroot=$scratch/mroot
run_script() {  # run_script NAME ARGS...: a maintainer script of the .deb, acting on $mroot
  DPKG_ROOT=$mroot sh "$scratch/control/$1" "${@:2}" >"$scratch/script.log" 2>&1
}
digest() { sha256sum "$@" 2>/dev/null | cut -d' ' -f1 | tr '\n' ' '; }

mkdir -p "$mroot"
check "postinst configure succeeds on a fresh root" run_script postinst configure
check "postinst made the certificate at $cert_path" test -f "$mroot$cert_path"
check "postinst made the key at $key_path" test -f "$mroot$key_path"
check "key is root's, mode 600" test "$(stat -c '%U %a' "$mroot$key_path" 2>/dev/null)" = "root 600"
check "key pair matches" test "$(openssl x509 -in "$mroot$cert_path" -noout -pubkey 2>/dev/null)" \
  = "$(openssl pkey -in "$mroot$key_path" -pubout 2>/dev/null)"
check "certificate is self-signed for this host" \
  bash -c "openssl x509 -in '$mroot$cert_path' -noout -subject | grep -q 'CN *= *$(uname -n)'"
made=$(digest "$mroot$cert_path" "$mroot$key_path")
check "postinst on upgrade succeeds" run_script postinst configure 0.0.9
check "postinst on upgrade keeps the pair" test "$(digest "$mroot$cert_path" "$mroot$key_path")" = "$made"
for step in "prerm remove" "postrm remove" "postrm purge"; do
  # shellcheck disable=SC2086
  check "$step succeeds" run_script $step
  check "$step keeps the key pair" test "$(digest "$mroot$cert_path" "$mroot$key_path")" = "$made"
done

# An operator's own pair, or half of one, is never replaced.
rm -rf "$mroot"
mkdir -p "$(dirname "$mroot$cert_path")" "$(dirname "$mroot$key_path")"
echo "operator certificate" >"$mroot$cert_path"
echo "operator key" >"$mroot$key_path"
own=$(digest "$mroot$cert_path" "$mroot$key_path")
check "postinst with an existing pair succeeds" run_script postinst configure
check "postinst keeps an existing pair" test "$(digest "$mroot$cert_path" "$mroot$key_path")" = "$own"
rm -f "$mroot$key_path"
check "postinst with only a certificate succeeds" run_script postinst configure
check "postinst makes no key beside a lone certificate" test ! -e "$mroot$key_path"
check "postinst keeps a lone certificate" grep -qx "operator certificate" "$mroot$cert_path"

# --- The .rpm ------------------------------------------------------------------------------

if command -v rpmbuild >/dev/null; then
  if "$cpack" --config "$build/CPackConfig.cmake" -B "$scratch/rpm" -G RPM >"$scratch/cpack-rpm.log" 2>&1; then
    rpm=$(ls "$scratch"/rpm/*.rpm)
    listing=$(rpm -qpl "$rpm" 2>/dev/null)
    for path in "${files[@]}"; do
      path=${path%% *}
      check "/$path is in the .rpm" grep -qx "/$path" <<<"$listing"
    done
    check "the .rpm's PAM file is a config file" \
      grep -qx /etc/pam.d/plimo-service <<<"$(rpm -qpc "$rpm" 2>/dev/null)"
    check "the .rpm runs the key-pair step after install" \
      grep -q plimo_make_key_pair <<<"$(rpm -qp --scripts "$rpm" 2>/dev/null)"
    mkdir -p "$scratch/rpmroot"
    rpm2archive - <"$rpm" | tar -xz -C "$scratch/rpmroot"
    rpm_pam=$scratch/rpmroot/etc/pam.d/plimo-service
    check "the .rpm's PAM file uses system-auth" grep -qE '^auth\s+include\s+system-auth' "$rpm_pam"
    check "the .rpm's PAM file checks the account" \
      grep -qE '^account\s+include\s+system-auth' "$rpm_pam"
    if command -v pamtester >/dev/null; then
      # A Debian host has no system-auth: one standing in for it leads to common-auth.
      if [ ! -e /etc/pam.d/system-auth ]; then
        made_system_auth=1
        printf 'auth include common-auth\naccount include common-account\n' >/etc/pam.d/system-auth
      fi
      check_pam_file rpm "$rpm_pam"
    fi
  else
    cat "$scratch/cpack-rpm.log"
    fail "cpack -G RPM"
  fi
else
  echo "SKIP: rpmbuild not installed; the .rpm is not built"
fi

# --- A real install and removal -------------------------------------------------------------

if [ -d /run/systemd/system ]; then
  echo "SKIP: systemd runs here; installing the package would start the service"
else
  tls_dir=$(dirname "$key_path")
  if [ -e "$tls_dir" ]; then mv "$tls_dir" "$scratch/saved-tls"; fi
  if [ -e /etc/pam.d/plimo-service ]; then
    cp -p /etc/pam.d/plimo-service "$scratch/saved-pam"
    saved_pam=1
    rm -f /etc/pam.d/plimo-service
  fi
  # Left installed by an interrupted run: start from nothing.
  dpkg --purge plimo-launcher >/dev/null 2>&1
  installed_here=1
  if dpkg -i "$deb" >"$scratch/dpkg.log" 2>&1; then
    pass
    check "installed daemon at /usr/sbin" test -x /usr/sbin/plimo-launcher
    check "install made the key" test "$(stat -c '%U %a' "$key_path" 2>/dev/null)" = "root 600"
    check "install made the certificate" test -f "$cert_path"
    pair=$(digest "$cert_path" "$key_path")
    check "dpkg -r succeeds" dpkg -r plimo-launcher >/dev/null 2>&1
    check "dpkg -r removes the daemon" test ! -e /usr/sbin/plimo-launcher
    check "dpkg -r keeps the key pair" test "$(digest "$cert_path" "$key_path")" = "$pair"
    check "dpkg --purge succeeds" dpkg --purge plimo-launcher >/dev/null 2>&1
    check "dpkg --purge keeps the key pair" test "$(digest "$cert_path" "$key_path")" = "$pair"
  else
    cat "$scratch/dpkg.log"
    fail "dpkg -i $deb"
  fi
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
