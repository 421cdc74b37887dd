#!/bin/sh
# scripts/install-host with Firefox as a snap or a Flatpak: a stock Ubuntu
# home (the snap's profiles only) installs with no --browser, and --check
# names each missing piece of the path through xdg-native-messaging-proxy
# with its fix, which, run, mends it.
#   install_host_sandbox_test.sh LAUNCHER INSTALL_HOST_TOOL
#
# The session bus is a real dbus-daemon of the test's own, on a socket in its
# folder. No xdg-native-messaging-proxy is installed here, so the proxy's D-Bus
# service file (the one its package installs, with Exec=/bin/false) stands in
# for it: what --check asks is whether the name is activatable, which that
# file alone makes it. Without dbus-daemon (macOS) only the cases without a
# bus run.
set -u
umask 022
top=$(cd "$(dirname "$0")/../.." && pwd)
tool="$top/scripts/install-host"
launcher=$1
TOLVANE_INSTALL_HOST=$2
export TOLVANE_INSTALL_HOST
work=$(mktemp -d)
work=$(cd "$work" && pwd -P)
bus_pid=
cleanup() {
  [ -n "$bus_pid" ] && kill "$bus_pid" 2> /dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
ADDON=launcher@tolvane.test
PREF=widget.use-xdg-desktop-portal.native-messaging-proxy
PROXY=org.freedesktop.NativeMessagingProxy
NOT_FOUND='"No such native application com.tolvane.launcher"'
H="$work/h"

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

mkdir -p "$work/l"
cp "$launcher" "$work/l/tolvane-launcher"
cp "$top/examples/server.py" "$work/l/server.py"

# in_home [VAR=VALUE...] ARGS...: the tool in the fixture home, with an
# environment of the test's own and no session bus but one given.
in_home() {
  vars=
  while [ $# -gt 0 ] && case $1 in *=*) true ;; *) false ;; esac; do vars="$vars $1"; shift; done
  # shellcheck disable=SC2086
  env -i PATH="$PATH" HOME="$H" INSTALL_HOST_OS=Linux TOLVANE_INSTALL_HOST="$TOLVANE_INSTALL_HOST" $vars "$tool" "$@"
}

# home KIND VERSION PREF: a home where only Firefox's KIND (snap or flatpak)
# has run, its profile last run by Firefox VERSION, PREF in its user.js ("-"
# for none).
home() {
  rm -rf "$H"
  case $1 in
    snap) root="$H/snap/firefox/common/.mozilla/firefox" ;;
    flatpak) root="$H/.var/app/org.mozilla.firefox/.mozilla/firefox" ;;
  esac
  profile="$root/x1y2z3.default"
  mkdir -p "$profile"
  printf '[Install4F96D1932A9F858E]\nDefault=x1y2z3.default\n\n[Profile0]\nName=default\nIsRelative=1\nPath=x1y2z3.default\nDefault=1\n' \
    > "$root/profiles.ini"
  printf 'user_pref("browser.startup.page", 3);\n' > "$profile/prefs.js"
  printf '[Compatibility]\nLastVersion=%s_20260929094500/20260929094500\n' "$2" > "$profile/compatibility.ini"
  [ "$3" = - ] || printf 'user_pref("%s", %s);\n' "$PREF" "$3" > "$profile/user.js"
}

# The install with no --browser: the snap's profiles are Firefox run here,
# and the manifest goes where the proxy reads, ~/.mozilla/native-messaging-hosts.
for kind in snap flatpak; do
  home $kind 157.0 -
  in_home --extension-id $ADDON --into "$work/l" > "$work/said" 2>&1 ||
    fail "$kind: the install with no --browser was refused: $(cat "$work/said")"
  grep -q "found firefox ($root)" "$work/said" || fail "$kind: the install does not say where it found Firefox: $(cat "$work/said")"
  [ -f "$H/.mozilla/native-messaging-hosts/com.tolvane.launcher.json" ] ||
    fail "$kind: no manifest in ~/.mozilla/native-messaging-hosts: $(cat "$work/said")"
  grep -q "$ADDON" "$H/.mozilla/native-messaging-hosts/com.tolvane.launcher.json" ||
    fail "$kind: the manifest does not allow the add-on"
  in_home --uninstall > "$work/said" 2>&1 && [ ! -e "$H/.mozilla/native-messaging-hosts/com.tolvane.launcher.json" ] ||
    fail "$kind: the uninstall with no --browser left the manifest: $(cat "$work/said")"
done
# A home where neither has run still refuses: a snap's folder without profiles.ini is not a run.
home snap 157.0 -
rm "$root/profiles.ini"
in_home --extension-id $ADDON --into "$work/l" > "$work/said" 2>&1 &&
  fail "a snap's folder without profiles.ini was taken for Firefox run here: $(cat "$work/said")"

# check WANT_STATUS [VAR=VALUE...]: --check in the fixture home after an
# install; its lines in $work/check, its exit status checked.
check() {
  want=$1
  shift
  in_home --extension-id $ADDON --into "$work/l" > "$work/said" 2>&1 || fail "$case: the install failed: $(cat "$work/said")"
  in_home "$@" --check --extension-id $ADDON > "$work/check" 2>&1
  got=$?
  [ "$got" = "$want" ] || fail "$case: --check exited $got, not $want: $(cat "$work/check")"
}

# prediction LABEL: what --check predicts for LABEL.
prediction() { sed -n "s/^$1: prediction: //p" "$work/check"; }

# No session bus: whether the proxy is there cannot be told, and the
# prediction is the launcher's reply or Firefox's "No such", by which.
case="no session bus"
home snap 157.0 -
check 1 XDG_RUNTIME_DIR="$work/empty"
grep -q "^firefox-snap: warning: whether $PROXY is on your session bus cannot be told: no session bus" "$work/check" ||
  fail "$case: no 'cannot tell': $(cat "$work/check")"
grep -q "firefox-snap: FAULT" "$work/check" && fail "$case: a FAULT where nothing is known missing: $(cat "$work/check")"
[ "$(prediction firefox-snap)" = "$(prediction firefox) | $NOT_FOUND" ] ||
  fail "$case: the prediction is '$(prediction firefox-snap)', not the reply or $NOT_FOUND"
grep -q "firefox-snap: note: .*lives in that unit's cgroup and ends when the unit stops" "$work/check" ||
  fail "$case: --check does not say that the server ends with the proxy's unit: $(cat "$work/check")"

if ! command -v dbus-daemon > /dev/null 2>&1; then
  echo "install-host sandbox: skipped: the cases with a session bus need dbus-daemon, which is not here"
  [ "$failures" -eq 0 ] || exit 1
  exit 0
fi

# The test's own session bus; PROXY is activatable on it while its service file is there.
mkdir -p "$work/bus/services" "$work/empty"
cat > "$work/bus/session.conf" << EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$work/bus/socket</listen>
  <servicedir>$work/bus/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/>
  </policy>
</busconfig>
EOF
dbus-daemon --config-file="$work/bus/session.conf" --fork --print-pid > "$work/bus/pid" 2> "$work/bus/log" ||
  { echo "FAIL: dbus-daemon did not start"; exit 1; }
bus_pid=$(cat "$work/bus/pid")
BUS="DBUS_SESSION_BUS_ADDRESS=unix:path=$work/bus/socket"
service="$work/bus/services/$PROXY.service"
proxy_installed() { printf '[D-BUS Service]\nName=%s\nExec=/bin/false\n' "$PROXY" > "$service"; }
# dbus-daemon reads its service folders again on a reload.
reload_bus() {
  env "$BUS" dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.ReloadConfig > /dev/null || fail "the test's bus did not reload"
}
grant() {
  mkdir -p "$H/.local/share/flatpak/overrides"
  printf '[Session Bus Policy]\n%s=%s\n' "$PROXY" "$1" > "$H/.local/share/flatpak/overrides/org.mozilla.firefox"
}

# The table: case | kind | Firefox | pref in user.js | proxy on the bus |
# Flatpak override | the FAULT (a piece of it, "-" for none) | its run: line
# ("-" for one that depends on the machine).
while IFS='|' read -r case kind version pref proxy override want_fault want_fix; do
  [ -n "$case" ] || continue
  home "$kind" "$version" "$pref"
  rm -f "$service"
  [ "$proxy" = yes ] && proxy_installed
  reload_bus
  [ "$override" = - ] || grant "$override"
  label="firefox-$kind"
  status=1
  [ "$want_fault" = - ] && status=0
  check $status "$BUS"
  faults=$(grep -c "^$label: FAULT" "$work/check")
  if [ "$want_fault" = - ]; then
    [ "$faults" = 0 ] || fail "$case: FAULTs where all is present: $(cat "$work/check")"
    [ "$(prediction "$label")" = "$(prediction firefox)" ] && case $(prediction firefox) in reply*) true ;; *) false ;; esac ||
      fail "$case: the prediction '$(prediction "$label")' is not the launcher's reply as firefox's: $(cat "$work/check")"
    continue
  fi
  [ "$faults" = 1 ] || fail "$case: $faults FAULTs, not 1: $(cat "$work/check")"
  grep -q "^$label: FAULT: .*$want_fault" "$work/check" || fail "$case: no FAULT '$want_fault': $(cat "$work/check")"
  # The proxy's install command is the package manager's here, if one is known.
  [ "$want_fix" = - ] || grep -qF "$label:   run: $want_fix" "$work/check" ||
    fail "$case: no fix '$want_fix': $(cat "$work/check")"
done << TABLE
snap, all present|snap|157.0.1|-|yes|-|-|-
snap, pref set to 2|snap|158.0|2|yes|-|-|-
snap, too old|snap|156.0.2|-|yes|-|Firefox 156.0.2 (.*compatibility.ini) has no client of xdg-native-messaging-proxy|snap refresh firefox
snap, pref off|snap|157.0|0|yes|-|$PREF is 0 (user.js): Firefox does not ask the proxy|printf '%s\\n' 'user_pref("$PREF", 2);' >>
snap, no proxy|snap|157.0|-|no|-|$PROXY is neither activatable nor running on your session bus (busctl --user list): xdg-native-messaging-proxy is not installed .*; install the package xdg-native-messaging-proxy|-
flatpak, all present|flatpak|157.0|2|yes|talk|-|-
flatpak, pref unset|flatpak|157.0|-|yes|talk|$PREF is not set, and Firefox's own default is 0|printf
flatpak, no override|flatpak|157.0|1|yes|-|the Flatpak may not talk to $PROXY (no override or metadata|flatpak override --user --talk-name=$PROXY org.mozilla.firefox
flatpak, override says none|flatpak|157.0|1|yes|none|the Flatpak may not talk to $PROXY (.*overrides/org.mozilla.firefox says no)|flatpak override --user
TABLE

# A Flatpak installed for the user: its version from its build's
# application.ini, whose pref files may turn the pref on, or off.
build="$H/.local/share/flatpak/app/org.mozilla.firefox/current/active/files/lib/firefox"
for packaged in 2 0; do
  case="flatpak, its build's default $packaged"
  home flatpak 150.0 -
  grant talk
  mkdir -p "$build/defaults/pref"
  printf '[App]\nVendor=Mozilla\nName=Firefox\nVersion=157.0.2\n' > "$build/application.ini"
  printf 'pref("%s", 0);\n' "$PREF" > "$build/defaults/pref/a.js"
  printf '// the packager'"'"'s\npref("%s", %s);\n' "$PREF" $packaged > "$build/defaults/pref/flathub.js"
  if [ $packaged = 2 ]; then check 0 "$BUS"; else check 1 "$BUS"; fi
  grep -q "^firefox-flatpak: ok: Firefox 157.0.2 ($build/application.ini)" "$work/check" ||
    fail "$case: the version not read from the build: $(cat "$work/check")"
  grep -q "^firefox-flatpak: .*$PREF is not set, and the build's $build/defaults/pref/flathub.js makes it $packaged" \
    "$work/check" || fail "$case: the build's default not read: $(cat "$work/check")"
done

# What each missing piece's extension gets, and the old snap's unknown portal path.
case="snap, no proxy"
home snap 157.0 -
rm -f "$service"
reload_bus
check 1 "$BUS"
[ "$(prediction firefox-snap)" = "$NOT_FOUND" ] || fail "$case: the prediction is '$(prediction firefox-snap)', not $NOT_FOUND"
proxy_installed
reload_bus

# Each fix, run as printed, mends its piece.
case="snap, pref off, mended"
home snap 157.0 0
check 1 "$BUS"
fix=$(sed -n 's/^firefox-snap:   run: //p' "$work/check")
env -i PATH="$PATH" HOME="$H" TOLVANE_INSTALL_HOST="$TOLVANE_INSTALL_HOST" sh -c "$fix" || fail "$case: the fix failed: $fix"
check 0 "$BUS"
case="flatpak, pref unset, mended"
home flatpak 157.0 -
grant talk
check 1 "$BUS"
fix=$(sed -n 's/^firefox-flatpak:   run: //p' "$work/check")
env -i PATH="$PATH" HOME="$H" TOLVANE_INSTALL_HOST="$TOLVANE_INSTALL_HOST" sh -c "$fix" || fail "$case: the fix failed: $fix"
check 0 "$BUS"

# Asked with dbus-send where busctl is not there: a busctl first on the PATH
# that answers as the shell does for a command it does not find.
case="dbus-send"
mkdir -p "$work/nobusctl"
printf '#!/bin/sh\nexit 127\n' > "$work/nobusctl/busctl"
chmod +x "$work/nobusctl/busctl"
home snap 157.0 -
PATH="$work/nobusctl:$PATH" check 0 "$BUS"
grep -q "^firefox-snap: ok: $PROXY is on your session bus (dbus-send ListActivatableNames)" "$work/check" ||
  fail "$case: not asked with dbus-send: $(cat "$work/check")"
rm -f "$service"
reload_bus
PATH="$work/nobusctl:$PATH" check 1 "$BUS"
grep -q "^firefox-snap: FAULT: $PROXY is neither activatable nor running on your session bus (dbus-send" "$work/check" ||
  fail "$case: no proxy not told by dbus-send: $(cat "$work/check")"

# A bus that does not answer: cannot tell, with its words.
case="bus gone"
kill "$bus_pid"
bus_pid=
home snap 157.0 -
check 1 "$BUS"
grep -q "^firefox-snap: warning: whether $PROXY is on your session bus cannot be told: busctl --user list: " "$work/check" ||
  fail "$case: no 'cannot tell' with busctl's words: $(cat "$work/check")"

[ "$failures" -eq 0 ] || { echo "$failures failures"; exit 1; }
echo "install-host sandbox: all passed"
