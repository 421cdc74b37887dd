#!/bin/sh
# scripts/install-host: where each browser's manifest goes, what it holds, the
# copy --into the launcher folder, --check's findings, and the refusals.
#   install_host_test.sh LAUNCHER INSTALL_HOST_TOOL
set -u
# The files made here are this user's alone, whatever umask the test was started
# with: start, and --check after it, refuse what others may write.
umask 022
top=$(cd "$(dirname "$0")/../.." && pwd)
tool="$top/scripts/install-host"
launcher=$1
TOLVANE_INSTALL_HOST=$2
export TOLVANE_INSTALL_HOST
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
work=$(cd "$work" && pwd -P)
failures=0
ID=klpmhmgilfkbahnckmacclnnkaafkhgi
ID2=bcdefghijklmnopabcdefghijklmnopa
SAMPLE=abcdefghijklmnopabcdefghijklmnop
ADDON=launcher@tolvane.test
# The system folder a Firefox built for /usr/lib64 reads, where this machine lays it down.
MOZSYS=/usr/lib/mozilla/native-messaging-hosts
[ -d /usr/lib64/mozilla ] && MOZSYS=/usr/lib64/mozilla/native-messaging-hosts
H="$work/home"

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# run ARGS...: the tool with a clean environment of the test's own.
run() {
  env -u XDG_CONFIG_HOME -u CHROME_CONFIG_HOME HOME="$H" CFFIXED_USER_HOME="$H" "$tool" "$@"
}

# expect_refusal WHAT ARGS...: a non-zero exit and a message on stderr.
expect_refusal() {
  what=$1
  shift
  if run "$@" > "$work/out" 2> "$work/err"; then
    fail "$what: accepted"
  elif [ ! -s "$work/err" ]; then
    fail "$what: refused without a message"
  fi
}

mkdir -p "$H" "$work/profile" "$work/dir with \"quotes\"" "$work/bare" "$work/project/host"
cp "$launcher" "$work/dir with \"quotes\"/tolvane-launcher"
cp "$top/examples/server.py" "$work/dir with \"quotes\"/server.py"
cp "$launcher" "$work/bare/tolvane-launcher"
cp "$top/examples/server.py" "$work/project/host/server.py"
good="$work/dir with \"quotes\"/tolvane-launcher"

expect_refusal "no extension ID" --launcher "$good"
expect_refusal "short ID" --extension-id abc --launcher "$good"
expect_refusal "letters beyond p" --extension-id zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz --launcher "$good"
expect_refusal "one letter just past p" --extension-id abcdefghijklmnopabcdefghijklmnoq --launcher "$good"
expect_refusal "capitals" --extension-id KLPMHMGILFKBAHNCKMACCLNNKAAFKHGI --launcher "$good"
expect_refusal "the examples' sample ID" --extension-id $SAMPLE --launcher "$good" --user-data-dir "$work/profile"
grep -q "sample" "$work/err" || fail "the refusal of the sample ID does not say so: $(cat "$work/err")"
expect_refusal "--check with the examples' sample ID" --check --extension-id $SAMPLE --user-data-dir "$work/profile"
expect_refusal "missing launcher" --extension-id $ID --launcher "$work/nothing" --user-data-dir "$work/profile"
grep -q "make" "$work/err" && fail "a launcher that is not the built one gets the hint to build it"
expect_refusal "launcher not executable" --extension-id $ID --launcher "$top/README.md" --user-data-dir "$work/profile"
expect_refusal "a launcher folder without a server" --extension-id $ID --launcher "$work/bare/tolvane-launcher" --user-data-dir "$work/profile"
grep -q "server" "$work/err" || fail "the refusal does not say that start would have no server: $(cat "$work/err")"
expect_refusal "--into a folder without a server" --extension-id $ID --into "$work/bare" --user-data-dir "$work/profile"
expect_refusal "unknown browser" --extension-id $ID --launcher "$good" --browser netscape
expect_refusal "unknown option" --extension-id $ID --frobnicate
expect_refusal "--check of a missing profile" --check --extension-id $ID --user-data-dir "$work/none"
grep -q "mkdir -p" "$work/err" || fail "the refusal of a missing profile gives no fix: $(cat "$work/err")"
# An install makes a missing profile folder, as the browser would.
run --extension-id $ID --launcher "$good" --user-data-dir "$work/none" > "$work/said" 2>&1 &&
  [ -f "$work/none/NativeMessagingHosts/com.tolvane.launcher.json" ] ||
  fail "the install for a profile folder not yet there: $(cat "$work/said")"
rm -rf "$work/none"
expect_refusal "--print with --uninstall" --print --uninstall --extension-id $ID --launcher "$good"
expect_refusal "--user-data-dir with --system" --extension-id $ID --launcher "$good" --user-data-dir "$work/profile" --system
expect_refusal "brave with --user-data-dir" --extension-id $ID --launcher "$good" --browser brave --user-data-dir "$work/profile"
grep -q "Chrome's folders" "$work/err" || fail "the brave refusal gives no reason: $(cat "$work/err")"
# A profile is one browser's: several named with it are refused, not the first installed alone.
for action in install --print --check; do
  case $action in
    install) set -- --launcher "$good" ;;
    --print) set -- --print --launcher "$good" ;;
    --check) set -- --check ;;
  esac
  expect_refusal "--user-data-dir with several --browser ($action)" "$@" --extension-id $ID --browser chromium \
    --browser chrome --user-data-dir "$work/profile"
  grep -q "it goes with one --browser at most, not with several" "$work/err" ||
    fail "--user-data-dir with several --browser ($action) refused for another reason: $(cat "$work/err")"
done
[ -e "$work/profile/NativeMessagingHosts" ] && fail "--user-data-dir with several --browser wrote in the profile"
INSTALL_HOST_OS=Linux expect_refusal "edge-canary on Linux" --print --extension-id $ID --launcher "$good" --browser edge-canary
expect_refusal "vivaldi --system" --print --extension-id $ID --launcher "$good" --browser vivaldi --system
run --help | grep -q '^set -eu' && fail "--help prints a line of the script"
run --help | grep -q 'no --browser: every browser that has run' || fail "--help does not say what no --browser means"
run --help | grep -q 'vivaldi.*unverified' || fail "--help does not mark vivaldi as unverified"

# Where each browser's manifest goes, by --print: OS, browser, mode (user,
# system, or a profile folder), XDG_CONFIG_HOME, CHROME_CONFIG_HOME, folder.
AS="$H/Library/Application Support"
while IFS='|' read -r os browser mode xdg cch want; do
  [ -n "$os" ] || continue
  id=$ID
  [ "$browser" = firefox ] && id=$ADDON
  set -- --print --extension-id $id --launcher "$good" --browser "$browser"
  [ "$mode" = system ] && set -- "$@" --system
  [ "$mode" = profile ] && set -- "$@" --user-data-dir "$work/profile"
  got=$(env -u XDG_CONFIG_HOME -u CHROME_CONFIG_HOME HOME="$H" CFFIXED_USER_HOME="$H" INSTALL_HOST_OS="$os" \
    ${xdg:+XDG_CONFIG_HOME=$xdg} ${cch:+CHROME_CONFIG_HOME=$cch} "$tool" "$@" 2>&1 | sed -n 's/^folder: //p')
  [ "$got" = "$want" ] || fail "$os $browser $mode xdg=$xdg cch=$cch: '$got', not '$want'"
done <<TABLE
Darwin|chrome|user|||$AS/Google/Chrome/NativeMessagingHosts
Darwin|chrome-beta|user|||$AS/Google/Chrome Beta/NativeMessagingHosts
Darwin|chrome-canary|user|/x|/y|$AS/Google/Chrome Canary/NativeMessagingHosts
Darwin|chrome-dev|system|||/Library/Google/Chrome/NativeMessagingHosts
Darwin|chromium|user|||$AS/Chromium/NativeMessagingHosts
Darwin|chromium|system|||/Library/Application Support/Chromium/NativeMessagingHosts
Darwin|edge|user|||$AS/Microsoft Edge/NativeMessagingHosts
Darwin|edge-canary|user|||$AS/Microsoft Edge Canary/NativeMessagingHosts
Darwin|edge-beta|system|||/Library/Microsoft/Edge/NativeMessagingHosts
Darwin|brave|user|||$AS/Google/Chrome/NativeMessagingHosts
Darwin|brave|system|||/Library/Google/Chrome/NativeMessagingHosts
Darwin|opera|user|||$AS/Google/Chrome/NativeMessagingHosts
Darwin|vivaldi|user|||$AS/Vivaldi/NativeMessagingHosts
Darwin|chrome|profile|||$work/profile/NativeMessagingHosts
Linux|chrome|user|||$H/.config/google-chrome/NativeMessagingHosts
Linux|chrome|user|/xdg||/xdg/google-chrome/NativeMessagingHosts
Linux|chrome|user|/xdg|/cch|/cch/google-chrome/NativeMessagingHosts
Linux|chrome-beta|user|||$H/.config/google-chrome-beta/NativeMessagingHosts
Linux|chrome-dev|user|||$H/.config/google-chrome-unstable/NativeMessagingHosts
Linux|chrome-canary|system|||/etc/opt/chrome/native-messaging-hosts
Linux|chromium|user||/cch|/cch/chromium/NativeMessagingHosts
Linux|chromium|system|||/etc/chromium/native-messaging-hosts
Linux|edge|user||/cch|/cch/microsoft-edge/NativeMessagingHosts
Linux|edge-dev|user|||$H/.config/microsoft-edge-dev/NativeMessagingHosts
Linux|edge|system|||/etc/opt/edge/native-messaging-hosts
Linux|brave|user|/xdg|/cch|/xdg/BraveSoftware/Brave-Browser/NativeMessagingHosts
Linux|brave|system|||/etc/opt/chrome/native-messaging-hosts
Linux|opera|user|||$H/.config/google-chrome/NativeMessagingHosts
Linux|vivaldi|user|||$H/.config/vivaldi/NativeMessagingHosts
Linux|chromium|profile|/xdg|/cch|$work/profile/NativeMessagingHosts
Linux|firefox|user|/xdg|/cch|$H/.mozilla/native-messaging-hosts
TABLE

# Every row of the browser table, per user and system-wide on both systems,
# against this literal statement of the folders (docs/browsers.md says the
# same): a wrong folder in any row fails here.
while IFS='|' read -r os browser user system; do
  [ -n "$os" ] || continue
  for mode in user system; do
    want=$user
    [ "$mode" = system ] && want=$system
    id=$ID
    [ "$browser" = firefox ] && id=$ADDON
    set -- --print --extension-id $id --launcher "$good" --browser "$browser"
    [ "$mode" = system ] && set -- "$@" --system
    got=$(env -u XDG_CONFIG_HOME -u CHROME_CONFIG_HOME HOME="$H" CFFIXED_USER_HOME="$H" INSTALL_HOST_OS="$os" "$tool" "$@" 2>/dev/null |
      sed -n 's/^folder: //p')
    [ "$want" = - ] && want=""
    [ "$got" = "$want" ] || fail "every row: $os $browser $mode: '$got', not '$want'"
  done
done <<TABLE
Darwin|chrome|$AS/Google/Chrome/NativeMessagingHosts|/Library/Google/Chrome/NativeMessagingHosts
Darwin|chrome-beta|$AS/Google/Chrome Beta/NativeMessagingHosts|/Library/Google/Chrome/NativeMessagingHosts
Darwin|chrome-dev|$AS/Google/Chrome Dev/NativeMessagingHosts|/Library/Google/Chrome/NativeMessagingHosts
Darwin|chrome-canary|$AS/Google/Chrome Canary/NativeMessagingHosts|/Library/Google/Chrome/NativeMessagingHosts
Darwin|chromium|$AS/Chromium/NativeMessagingHosts|/Library/Application Support/Chromium/NativeMessagingHosts
Darwin|edge|$AS/Microsoft Edge/NativeMessagingHosts|/Library/Microsoft/Edge/NativeMessagingHosts
Darwin|edge-beta|$AS/Microsoft Edge Beta/NativeMessagingHosts|/Library/Microsoft/Edge/NativeMessagingHosts
Darwin|edge-dev|$AS/Microsoft Edge Dev/NativeMessagingHosts|/Library/Microsoft/Edge/NativeMessagingHosts
Darwin|edge-canary|$AS/Microsoft Edge Canary/NativeMessagingHosts|/Library/Microsoft/Edge/NativeMessagingHosts
Darwin|brave|$AS/Google/Chrome/NativeMessagingHosts|/Library/Google/Chrome/NativeMessagingHosts
Darwin|opera|$AS/Google/Chrome/NativeMessagingHosts|/Library/Google/Chrome/NativeMessagingHosts
Darwin|vivaldi|$AS/Vivaldi/NativeMessagingHosts|-
Darwin|chrome-for-testing|$AS/Google/Chrome for Testing/NativeMessagingHosts|/Library/Application Support/Chromium/NativeMessagingHosts
Darwin|chrome-snap|-|-
Darwin|firefox|$AS/Mozilla/NativeMessagingHosts|/Library/Application Support/Mozilla/NativeMessagingHosts
Linux|chrome|$H/.config/google-chrome/NativeMessagingHosts|/etc/opt/chrome/native-messaging-hosts
Linux|chrome-beta|$H/.config/google-chrome-beta/NativeMessagingHosts|/etc/opt/chrome/native-messaging-hosts
Linux|chrome-dev|$H/.config/google-chrome-unstable/NativeMessagingHosts|/etc/opt/chrome/native-messaging-hosts
Linux|chrome-canary|$H/.config/google-chrome-canary/NativeMessagingHosts|/etc/opt/chrome/native-messaging-hosts
Linux|chromium|$H/.config/chromium/NativeMessagingHosts|/etc/chromium/native-messaging-hosts
Linux|edge|$H/.config/microsoft-edge/NativeMessagingHosts|/etc/opt/edge/native-messaging-hosts
Linux|edge-beta|$H/.config/microsoft-edge-beta/NativeMessagingHosts|/etc/opt/edge/native-messaging-hosts
Linux|edge-dev|$H/.config/microsoft-edge-dev/NativeMessagingHosts|/etc/opt/edge/native-messaging-hosts
Linux|edge-canary|-|-
Linux|brave|$H/.config/BraveSoftware/Brave-Browser/NativeMessagingHosts|/etc/opt/chrome/native-messaging-hosts
Linux|opera|$H/.config/google-chrome/NativeMessagingHosts|/etc/opt/chrome/native-messaging-hosts
Linux|vivaldi|$H/.config/vivaldi/NativeMessagingHosts|-
Linux|chrome-for-testing|$H/.config/google-chrome-for-testing/NativeMessagingHosts|/etc/chromium/native-messaging-hosts
Linux|chrome-snap|$H/snap/google-chrome/common/google-chrome/NativeMessagingHosts|-
Linux|firefox|$H/.mozilla/native-messaging-hosts|$MOZSYS
TABLE
[ -e "$H/.config" ] || [ -e "$H/Library" ] && fail "--print wrote something"

# A relative launcher path becomes absolute; quotes in it are escaped; every ID
# is allowed once; a pasted origin is taken for its ID; the file is JSON that a
# browser reads.
(cd "$work" && run --extension-id $ID --extension-id "chrome-extension://$ID2/" --extension-id $ID \
  --launcher "dir with \"quotes\"/tolvane-launcher" --user-data-dir profile) > "$work/said" || fail "install refused"
manifest="$work/profile/NativeMessagingHosts/com.tolvane.launcher.json"
grep -q "for the browser profile" "$work/said" || fail "an install into a profile names a browser: $(cat "$work/said")"
python3 - "$manifest" "$good" "$ID" "$ID2" <<'PY' || fail "manifest content"
import json, sys
path, launcher, id1, id2 = sys.argv[1:]
m = json.load(open(path))
assert m["name"] == "com.tolvane.launcher", m
assert m["description"], m
assert m["path"] == launcher, (m["path"], launcher)
assert m["type"] == "stdio", m
assert m["allowed_origins"] == [f"chrome-extension://{id1}/", f"chrome-extension://{id2}/"], m
PY
ls -a "$work/profile/NativeMessagingHosts" | grep -q '^\.com' && fail "a temporary file was left behind"
run --uninstall --user-data-dir "$work/profile" > /dev/null || fail "uninstall refused"
[ -e "$manifest" ] && fail "uninstall left the manifest"
run --uninstall --user-data-dir "$work/profile" > /dev/null || fail "a second uninstall failed"

# --into: the copy lands whole, replaces an older launcher, and is what the
# manifest names.
host="$work/project/host"
printf 'an older launcher\n' > "$host/tolvane-launcher"
run --extension-id $ID --launcher "$launcher" --into "$host" --user-data-dir "$work/profile" > /dev/null ||
  fail "--into refused"
cmp -s "$launcher" "$host/tolvane-launcher" || fail "--into did not copy the launcher whole over the older one"
[ -x "$host/tolvane-launcher" ] || fail "the copied launcher is not executable"
ls -a "$host" | grep -q '^\.tolvane-launcher' && fail "--into left a temporary file"
python3 -c 'import json,sys; assert json.load(open(sys.argv[1]))["path"] == sys.argv[2]' "$manifest" \
  "$host/tolvane-launcher" || fail "the manifest does not name the copy"

# A reader polling while installs replace the manifest and the launcher copy
# never finds either missing or short: both are written whole under another
# name and renamed over the old one.
python3 - "$manifest" "$host/tolvane-launcher" "$work/stop-reading" > "$work/torn" <<'PY' &
import os, sys
manifest, copy, stop = sys.argv[1:]
want = {manifest: os.path.getsize(manifest), copy: os.path.getsize(copy)}
seen = 0
while not os.path.exists(stop):
    for path, size in want.items():
        try:
            with open(path, "rb") as f:
                got = len(f.read()) if path == manifest else os.fstat(f.fileno()).st_size
        except OSError as e:
            print(f"{path}: {e.strerror}")
            continue
        seen += 1
        if got != size:
            print(f"{path}: {got} bytes, not {size}")
print(f"read {seen} times", file=sys.stderr)
PY
reader=$!
i=0
while [ $i -lt 30 ]; do
  run --extension-id $ID --launcher "$launcher" --into "$host" --user-data-dir "$work/profile" > /dev/null ||
    fail "an install while a reader polls"
  i=$((i + 1))
done
touch "$work/stop-reading"
wait $reader
[ -s "$work/torn" ] && fail "a reader saw a file missing or short during an install: $(sort -u "$work/torn" | head -5)"

# --browser all finds a browser by its profile (a Local State file in its
# user data folder), which exists once it has run, not by a
# NativeMessagingHosts folder inside it, which does not yet.
H2="$work/home-all"
mkdir -p "$H2/.config/chromium"
: > "$H2/.config/chromium/Local State"
env -u XDG_CONFIG_HOME -u CHROME_CONFIG_HOME HOME="$H2" INSTALL_HOST_OS=Linux "$tool" --extension-id $ID \
  --launcher "$good" --browser all > "$work/said" 2>&1 || fail "--browser all with a chromium profile: $(cat "$work/said")"
[ -f "$H2/.config/chromium/NativeMessagingHosts/com.tolvane.launcher.json" ] ||
  fail "--browser all did not install for the chromium profile it found: $(cat "$work/said")"

# --check: a good install is wired; each broken form exits non-zero and names
# its fault.
check() {
  run --check --user-data-dir "$work/profile" "$@" > "$work/check" 2>&1
}
check --extension-id $ID || fail "--check on a good install: $(cat "$work/check")"
grep -q 'answers status: {"ok": true' "$work/check" || fail "--check did not run the launcher: $(cat "$work/check")"
cp "$manifest" "$work/good.json"
# name|how to break it|what the finding says|how it is mended: "run" for a
# command to paste, "words" where the launcher folder cannot be known
while IFS='|' read -r name breakage finding mend; do
  [ -n "$name" ] || continue
  rm -f "$host/tolvane-server" "$manifest"  # a FIFO a row left would hold cp up
  cp "$work/good.json" "$manifest"
  cp "$launcher" "$host/tolvane-launcher"
  chmod 755 "$host/tolvane-launcher"  # cp keeps the mode a row before left on it
  cp "$top/examples/server.py" "$host/server.py"
  (cd "$work" && eval "$breakage")
  if check --extension-id $ID; then
    fail "--check passed $name: $(cat "$work/check")"
    continue
  elif ! grep -q "FAULT: .*$finding" "$work/check"; then
    fail "--check on $name does not say '$finding': $(cat "$work/check")"
  fi
  # The fix, pasted as printed, mends it.
  fix=$(sed -n 's/^profile:   run: //p' "$work/check")
  if [ "$mend" = words ]; then
    [ -z "$fix" ] || fail "--check on $name prints a command that cannot know the launcher folder: $fix"
    grep -q "FAULT: .*--into your launcher folder" "$work/check" ||
      fail "--check on $name does not say to install --into the launcher folder: $(cat "$work/check")"
    continue
  fi
  if [ -z "$fix" ]; then
    fail "--check on $name prints no command that mends it: $(cat "$work/check")"
    continue
  fi
  env -u XDG_CONFIG_HOME -u CHROME_CONFIG_HOME HOME="$H" CFFIXED_USER_HOME="$H" sh -c "$fix" > "$work/fixed" 2>&1 ||
    fail "the fix for $name fails as printed ($fix): $(cat "$work/fixed")"
  check --extension-id $ID || fail "--check after the fix for $name ($fix): $(cat "$work/check")"
done <<'TABLE'
a missing manifest|rm "$manifest"|no manifest|words
bad JSON|printf '{"name": ' > "$manifest"|is not JSON as Chromium reads it|words
a FIFO in place of the manifest|rm "$manifest"; mkfifo "$manifest"|Not a regular file: the browser finds it|words
a manifest past what the check reads|printf '%1100000s' '' >> "$manifest"|larger than the 1 MiB this check reads|words
a wrong name|sed -i.bak 's/"com.tolvane.launcher"/"com.tolvane.other"/' "$manifest"|its name is 'com.tolvane.other'|run
a name with a trailing dot|sed -i.bak 's/"com.tolvane.launcher"/"com.tolvane.launcher."/' "$manifest"|not a host name|run
a relative path|sed -i.bak 's,"path": "/,"path": ",' "$manifest"|is not absolute|words
a path to nothing|rm "$host/tolvane-launcher"|does not exist|run
a missing trailing slash|sed -i.bak 's,hgi/",hgi",' "$manifest"|trailing slash|run
a wildcard origin|sed -i.bak 's,klpmhmgilfkbahnckmacclnnkaafkhgi/",*/",' "$manifest"|wildcard|run
a numeric port|sed -i.bak "s,$ID/\",$ID:80/\"," "$manifest"|the port '80'|run
an empty port|sed -i.bak "s,$ID/\",$ID:/\"," "$manifest"|the port ''|run
the web schemes' wildcard|sed -i.bak "s,chrome-extension://$ID,*://$ID," "$manifest"|stands for http and https|run
a scheme in capitals|sed -i.bak 's,chrome-extension:,CHROME-EXTENSION:,' "$manifest"|scheme 'CHROME-EXTENSION'|run
a host that is no host|sed -i.bak "s,$ID/\",$ID%2F/\"," "$manifest"|character no host may hold|run
an IPv6 host|sed -i.bak "s,chrome-extension://$ID/,chrome-extension://[::1]/," "$manifest"|it allows no extension; .* has an IPv6 address for its host|run
an ID not allowed|sed -i.bak "s/$ID/$ID2/" "$manifest"|is not allowed|run
a launcher folder without a server|rm "$host/server.py"|holds neither tolvane-server nor server.py|run
a launcher that gives no reply|printf '#!/bin/sh\nexit 0\n' > "$host/tolvane-launcher"|ended without a whole reply frame.*Native host has exited|run
a launcher folder others may write|chmod o+w "$host"|start would refuse: .* is writable by others|run
a server.py another could change|chmod go+w "$host/server.py"|start would refuse: .*server.py is writable by .*others|run
a server that is not executable|cp "$top/examples/server.py" "$host/tolvane-server"; chmod 644 "$host/tolvane-server"|is not an executable file|run
a launcher another could change|chmod go+w "$host/tolvane-launcher"|the browser would run a launcher that another user could change: .*tolvane-launcher is writable by .*others|run
TABLE
# What start does not judge but the server may load: entries under the
# project root that others may write are warned of, with one command that
# mends them all, which pasted as printed leaves no warning.
mkdir -p "$work/project/lib"
printf 'x = 1\n' > "$work/project/lib/mod.py"
chmod 666 "$work/project/lib/mod.py"
chmod 777 "$work/project/lib"
check --extension-id $ID
grep -q "warning: 2 entries under $work/project another user owns or may write" "$work/check" ||
  fail "--check does not warn of entries others may write under the project root: $(cat "$work/check")"
fix=$(sed -n 's/^profile:   run: //p' "$work/check")
case $fix in
  "chmod go-w "*) sh -c "$fix" || fail "the fix for entries others may write fails as printed: $fix" ;;
  *) fail "--check prints no chmod for entries others may write: $(cat "$work/check")" ;;
esac
check --extension-id $ID || fail "--check after the fix for entries others may write: $(cat "$work/check")"
grep -q "entries under\|entry under" "$work/check" && fail "--check still warns after the fix ($fix): $(cat "$work/check")"
rm -r "$work/project/lib"
# A server that ends at once, as one with a syntax error does: the trial
# start finds it, with its exit status and the log's last lines.
rm -f "$host/tolvane-server"
cp "$work/good.json" "$manifest"
cp "$launcher" "$host/tolvane-launcher"
printf 'import sys\nprint("no config here", file=sys.stderr)\nsys.exit(3)\n' > "$host/server.py"
# XNU hands a detached server to launchd, which collects it at once; an init
# that is late leaves its zombie a while, and the check must take that for
# ended too. On Linux the check is held by a reaper that collects none of
# the orphans until it ends, so that the server's zombie stays through the
# trial (an installer built from the Apple sources waits for it as on a Mac;
# one built from Linux's is its own subreaper and collects it first).
keeping_zombies() {
  if [ "$(uname -s)" = Linux ]; then
    python3 -c 'import ctypes, subprocess, sys
if ctypes.CDLL(None).prctl(36, 1, 0, 0, 0) != 0:  # PR_SET_CHILD_SUBREAPER
    sys.exit("cannot be a subreaper")
sys.exit(subprocess.call(sys.argv[1:]))' "$@"
  else
    "$@"
  fi
}
keeping_zombies env -u XDG_CONFIG_HOME -u CHROME_CONFIG_HOME HOME="$H" CFFIXED_USER_HOME="$H" "$tool" --check \
  --user-data-dir "$work/profile" --extension-id $ID > "$work/check" 2>&1 &&
  fail "--check passed a server that ends at once: $(cat "$work/check")"
grep -q "FAULT: a trial start ran the server (PID [0-9]*, through python3), which ended after .* without listening" \
  "$work/check" || fail "--check does not say that the server ended at once: $(cat "$work/check")"
# Linux hands a detached server's exit status to a subreaper; XNU has none.
if [ "$(uname)" = Linux ] && [ -z "${TOLVANE_DARWIN_LAYER:-}" ]; then
  grep -q "(exit status 3)" "$work/check" || fail "--check does not give the server's exit status: $(cat "$work/check")"
fi
grep -q "^    no config here" "$work/check" || fail "--check does not show the log's last lines: $(cat "$work/check")"
cp "$top/examples/server.py" "$host/server.py"
check --extension-id $ID || fail "--check after the server is mended: $(cat "$work/check")"
grep -q "ok: a trial start ran the server .* it listened on 127.0.0.1:9124" "$work/check" &&
  grep -q "ok: the trial's stop ended it" "$work/check" ||
  fail "--check made no trial start of a good server: $(cat "$work/check")"
# A server whose worker listens, in the server's session: the server, not another program.
printf 'import os, sys\nworker = os.fork()\nif worker == 0:\n    os.execv(sys.executable, [sys.executable, %s])\nos.waitpid(worker, 0)\n' \
  "'$top/examples/server.py'" > "$host/server.py"
check --extension-id $ID || fail "--check on a server whose worker listens: $(cat "$work/check")"
grep -q "ok: a trial start ran the server .* it listened on 127.0.0.1:9124" "$work/check" &&
  grep -q "ok: the trial's stop ended it" "$work/check" ||
  fail "--check on a server whose worker listens: $(cat "$work/check")"
cp "$top/examples/server.py" "$host/server.py"
# Without --extension-id nothing says the extension is allowed: never a green check.
cp "$work/good.json" "$manifest"
cp "$launcher" "$host/tolvane-launcher"
cp "$top/examples/server.py" "$host/server.py"
check && fail "--check without --extension-id passed: $(cat "$work/check")"
grep -q "cannot tell whether your extension" "$work/check" ||
  fail "--check without --extension-id does not say it cannot tell: $(cat "$work/check")"
grep -q "every browser checked is wired" "$work/check" &&
  fail "--check without --extension-id says all is wired: $(cat "$work/check")"

# A manifest path that is a symbolic link: the launcher folder is the target's.
cp "$work/good.json" "$manifest"
cp "$launcher" "$host/tolvane-launcher"
cp "$top/examples/server.py" "$host/server.py"
mkdir -p "$work/elsewhere"
ln -s "$host/tolvane-launcher" "$work/elsewhere/tolvane-launcher"
sed -i.bak "s|$host/tolvane-launcher|$work/elsewhere/tolvane-launcher|" "$manifest"
check --extension-id $ID || fail "--check on a linked launcher: $(cat "$work/check")"
grep -q "symbolic link: the launcher folder.* is $host, not $work/elsewhere" "$work/check" ||
  fail "--check does not say where a linked launcher's folder is: $(cat "$work/check")"

# --check takes the per-user (here the profile's) manifest before the system
# one, as the browser does: a broken system manifest behind a good per-user
# one changes nothing. Root only, in a mount namespace of the test's own whose
# /etc is an overlay: the broken system manifest is written into the overlay's
# upper folder, never into the machine's own /etc.
system_manifest=/etc/chromium/native-messaging-hosts/com.tolvane.launcher.json
if [ "$(id -u)" -eq 0 ] && unshare -m true 2> /dev/null; then
  cp "$work/good.json" "$manifest"
  sed -i.bak "s|$work/elsewhere/tolvane-launcher|$host/tolvane-launcher|" "$manifest"
  mkdir -p "$work/etc-upper" "$work/etc-work"
  INSTALL_HOST_OS=Linux unshare -m --propagation private sh -c '
    mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1,workdir=$2" /etc || exit 3
    rm -rf /etc/chromium/native-messaging-hosts
    mkdir -p /etc/chromium/native-messaging-hosts
    printf "not a manifest" > "$3"
    shift 3
    exec "$@"' sh "$work/etc-upper" "$work/etc-work" "$system_manifest" \
    env -u XDG_CONFIG_HOME -u CHROME_CONFIG_HOME HOME="$H" CFFIXED_USER_HOME="$H" \
    "$tool" --check --user-data-dir "$work/profile" --browser chromium --extension-id $ID > "$work/check" 2>&1 ||
    fail "--check took the broken system manifest before the per-user one: $(cat "$work/check")"
  grep -q "takes $manifest (per user)" "$work/check" || fail "--check does not say it takes the per-user manifest: $(cat "$work/check")"
  [ -e "$work/etc-upper/chromium/native-messaging-hosts/com.tolvane.launcher.json" ] ||
    fail "the broken system manifest was not written into the overlay"
else
  echo "install-host: skipped: the system manifest before the per-user one needs root and a mount namespace"
fi

# The rough edges a new user meets, each with its own home folder.
# fresh_home FOLDER...: a home whose browsers in FOLDER... have run (each
# holds the Local State a used profile has).
fresh_home() {
  rm -rf "$work/h"
  mkdir -p "$work/h"
  for folder in "$@"; do mkdir -p "$work/h/$folder" && : > "$work/h/$folder/Local State"; done
}
in_home() {
  env -u XDG_CONFIG_HOME -u CHROME_CONFIG_HOME HOME="$work/h" INSTALL_HOST_OS=Linux "$tool" "$@"
}
# No --browser: every browser whose profile folder exists, said; none: refused
# with the names; never a browser's profile folder made.
fresh_home
in_home --extension-id $ID --launcher "$good" > "$work/said" 2>&1 && fail "an install with no browser here was accepted"
grep -q "chromium, edge" "$work/said" || fail "the refusal for no browser does not list the names: $(cat "$work/said")"
[ -e "$work/h/.config" ] && fail "an install with no browser here made a browser's folder"
# Its hint names the browser whose program is installed, and pastes with the IDs given.
mkdir -p "$work/onlychromium"
printf '#!/bin/sh\n' > "$work/onlychromium/chromium"
cp "$work/onlychromium/chromium" "$work/onlychromium/firefox"
chmod +x "$work/onlychromium/chromium" "$work/onlychromium/firefox"
ln -s "$(command -v dirname)" "$work/onlychromium/dirname"
env -u XDG_CONFIG_HOME -u CHROME_CONFIG_HOME HOME="$work/h" INSTALL_HOST_OS=Linux PATH="$work/onlychromium" \
  "$tool" --extension-id $ID --extension-id $ADDON --launcher "$good" > "$work/said" 2>&1
grep -q "scripts/install-host --browser chromium --browser firefox --launcher .* --extension-id $ID --extension-id $ADDON" \
  "$work/said" || fail "the hint for no browser here does not name the installed chromium, with the IDs: $(cat "$work/said")"
# A browser named is installed where it will look once it runs, though it has not run yet.
in_home --extension-id $ID --launcher "$good" --browser chrome > "$work/said" 2>&1 ||
  fail "an install for a chrome named, that never ran here: $(cat "$work/said")"
[ -f "$work/h/.config/google-chrome/NativeMessagingHosts/com.tolvane.launcher.json" ] ||
  fail "an install for a chrome named wrote no manifest where it will look: $(cat "$work/said")"
rm -rf "$work/h/.config"
# Several named, each takes the IDs of its kind; one left without its kind is refused.
in_home --extension-id $ID --extension-id $ADDON --launcher "$good" --browser chromium --browser firefox \
  > "$work/said" 2>&1 || fail "an install for chromium and firefox named in a fresh home: $(cat "$work/said")"
[ -f "$work/h/.config/chromium/NativeMessagingHosts/com.tolvane.launcher.json" ] &&
  [ -f "$work/h/.mozilla/native-messaging-hosts/com.tolvane.launcher.json" ] ||
  fail "an install for chromium and firefox named wrote not both: $(cat "$work/said")"
in_home --extension-id $ID --launcher "$good" --browser chromium --browser firefox > "$work/said" 2>&1 &&
  fail "an install for a firefox named without an add-on ID was accepted"
grep -q "firefox takes a Firefox add-on ID" "$work/said" || fail "the refusal does not say what firefox takes: $(cat "$work/said")"
in_home --uninstall --browser chromium --browser firefox > "$work/said" 2>&1 ||
  fail "the uninstall for chromium and firefox named: $(cat "$work/said")"
[ -e "$work/h/.mozilla/native-messaging-hosts" ] && fail "the uninstall left the empty manifest folder behind"
rm -rf "$work/h/.config" "$work/h/.mozilla"
# A folder that a crash reporter made, with no profile in it, is no browser that has run.
mkdir -p "$work/h/.config/chromium/Crash Reports"
in_home --extension-id $ID --launcher "$good" > "$work/said" 2>&1 &&
  fail "an install found a browser by its crash reports alone: $(cat "$work/said")"
in_home --check --extension-id $ID > "$work/said" 2>&1 &&
  fail "--check found a browser by its crash reports alone: $(cat "$work/said")"
grep -q "start the browser you use once" "$work/said" || fail "--check with no browser does not say what to do: $(cat "$work/said")"
fresh_home .config/chromium .config/vivaldi
in_home --extension-id $ID --launcher "$good" > "$work/said" 2>&1 || fail "an install with no --browser: $(cat "$work/said")"
grep -q "found chromium .*vivaldi" "$work/said" || fail "the install does not say which browsers it found: $(cat "$work/said")"
[ -f "$work/h/.config/chromium/NativeMessagingHosts/com.tolvane.launcher.json" ] &&
  [ -f "$work/h/.config/vivaldi/NativeMessagingHosts/com.tolvane.launcher.json" ] ||
  fail "an install with no --browser missed a browser it found"
[ -e "$work/h/.config/google-chrome" ] && fail "an install with no --browser made chrome's folder"
# Another project's launcher replaced: said.
in_home --extension-id $ID --launcher "$host/tolvane-launcher" --browser chromium > "$work/said" 2>&1 ||
  fail "a second install: $(cat "$work/said")"
grep -q "named the launcher $good; it now names $host/tolvane-launcher" "$work/said" ||
  fail "a replaced manifest is not said: $(cat "$work/said")"
# An install that allows other IDs than the manifest did says which it drops.
in_home --extension-id $ID2 --launcher "$host/tolvane-launcher" --browser chromium > "$work/said" 2>&1 ||
  fail "an install with another ID: $(cat "$work/said")"
grep -q "allowed $ID, which it allows no more; to keep it, install again with --extension-id $ID" "$work/said" ||
  fail "an install that drops an allowed ID does not say so: $(cat "$work/said")"
in_home --extension-id $ID --launcher "$host/tolvane-launcher" --browser chromium > /dev/null 2>&1 ||
  fail "the install of the first ID again"
# A manifest that Opera reads too (Chrome's folders): said at install; not
# removed for one browser while the other is installed, unless --force.
fresh_home .config/google-chrome .config/opera
in_home --extension-id $ID --launcher "$good" --browser chrome > "$work/said" 2>&1 || fail "chrome install: $(cat "$work/said")"
grep -q "opera read this file too" "$work/said" || fail "a shared manifest is not said at install: $(cat "$work/said")"
in_home --uninstall --browser opera > "$work/said" 2>&1 && fail "opera's uninstall removed chrome's manifest"
[ -f "$work/h/.config/google-chrome/NativeMessagingHosts/com.tolvane.launcher.json" ] || fail "the shared manifest went"
grep -q "chrome" "$work/said" || fail "the shared refusal does not name chrome: $(cat "$work/said")"
in_home --uninstall --browser opera --force > "$work/said" 2>&1 || fail "--force: $(cat "$work/said")"
[ -e "$work/h/.config/google-chrome/NativeMessagingHosts/com.tolvane.launcher.json" ] && fail "--force did not remove it"
# The home folders from the environment: refused where the browser would look elsewhere.
fresh_home .config/chromium
while IFS='|' read -r what settings; do
  [ -n "$what" ] || continue
  if env -u XDG_CONFIG_HOME -u CHROME_CONFIG_HOME -u HOME INSTALL_HOST_OS=Linux $settings "$tool" --extension-id $ID \
      --launcher "$good" --browser chromium > "$work/said" 2>&1; then
    fail "$what: accepted"
  fi
  grep -q "absolute\|unset\|empty" "$work/said" || fail "$what: no clear reason: $(cat "$work/said")"
done <<TABLE
HOME unset|
HOME empty|HOME=
HOME relative|HOME=h
XDG_CONFIG_HOME relative|HOME=$work/h XDG_CONFIG_HOME=config
CHROME_CONFIG_HOME empty|HOME=$work/h CHROME_CONFIG_HOME=
CHROME_CONFIG_HOME relative|HOME=$work/h CHROME_CONFIG_HOME=config
TABLE
# IDs: capitals named as such; the length counted in characters.
in_home --extension-id KLPMHMGILFKBAHNCKMACCLNNKAAFKHGI --launcher "$good" > "$work/said" 2>&1
grep -q "lower case" "$work/said" || fail "an ID in capitals is not said to want lower case: $(cat "$work/said")"
in_home --extension-id "éééééééééééééééééééééééééééééééé" --launcher "$good" > "$work/said" 2>&1
grep -q "it has 32 characters" "$work/said" || fail "an ID's length is not counted in characters: $(cat "$work/said")"
# Firefox: add-on IDs in either form, each kind of ID refused where the other
# kind of browser is named, with what to give instead; a profile-less Firefox
# refused; one install for both kinds, each manifest of its own form.
expect_refusal "a Chromium ID for firefox" --print --extension-id $ID --launcher "$good" --browser firefox
grep -q "add-on ID" "$work/err" || fail "the refusal of a Chromium ID for firefox says not what to give: $(cat "$work/err")"
expect_refusal "an add-on ID for chromium" --print --extension-id $ADDON --launcher "$good" --browser chromium
grep -q "Chromium extension ID" "$work/err" || fail "the refusal of an add-on ID for chromium says not what to give: $(cat "$work/err")"
expect_refusal "a moz-extension:// origin" --print --extension-id moz-extension://0b6a1a2c-3d4e-4f50-8a6b-7c8d9e0f1a2b/ \
  --launcher "$good" --browser firefox
grep -q "about:debugging" "$work/err" || fail "the refusal of a moz-extension origin says not where the ID is: $(cat "$work/err")"
expect_refusal "firefox with --user-data-dir" --extension-id $ADDON --launcher "$good" --browser firefox --user-data-dir "$work/profile"
grep -q "is Chromium's" "$work/err" || fail "firefox with --user-data-dir refused for another reason: $(cat "$work/err")"
for id in "{0B6A1A2C-3d4e-4f50-8a6b-7c8d9e0f1a2b}" "@x" "first.last_1-2@example.org"; do
  run --print --extension-id "$id" --launcher "$good" --browser firefox > "$work/out" 2>&1 ||
    fail "add-on ID '$id' refused: $(cat "$work/out")"
done
for id in "{0b6a1a2c-3d4e-4f50-8a6b-7c8d9e0f1a2}" "x@" "a b@example.org" "x@y@z"; do
  expect_refusal "add-on ID '$id'" --print --extension-id "$id" --launcher "$good" --browser firefox
done
fresh_home .config/chromium
in_home --extension-id $ADDON --extension-id $ID --launcher "$good" > "$work/said" 2>&1 ||
  fail "an install for the browsers found: $(cat "$work/said")"
[ -e "$work/h/.mozilla" ] && fail "an install for the browsers found made ~/.mozilla for a Firefox that never ran here"
# As a new Firefox leaves it: its profiles under the config home, no ~/.mozilla.
mkdir -p "$work/h/.config/mozilla/firefox" && : > "$work/h/.config/mozilla/firefox/profiles.ini"
in_home --extension-id $ADDON --extension-id $ID --launcher "$good" > "$work/said" 2>&1 ||
  fail "an install for both kinds: $(cat "$work/said")"
grep -q "found chromium .*firefox ($work/h/.config/mozilla/firefox)" "$work/said" ||
  fail "the install for both kinds does not say what it found: $(cat "$work/said")"
python3 - "$work/h" "$ADDON" "$ID" "$good" <<'PY' || fail "the manifests of both kinds: $(cat "$work/said")"
import json, sys
home, addon, chromium, launcher = sys.argv[1:]
firefox = json.load(open(home + "/.mozilla/native-messaging-hosts/com.tolvane.launcher.json"))
chrome = json.load(open(home + "/.config/chromium/NativeMessagingHosts/com.tolvane.launcher.json"))
assert firefox["allowed_extensions"] == [addon] and "allowed_origins" not in firefox, firefox
assert chrome["allowed_origins"] == ["chrome-extension://%s/" % chromium] and "allowed_extensions" not in chrome, chrome
assert firefox["path"] == chrome["path"] == launcher, (firefox, chrome)
PY
in_home --extension-id $ID --launcher "$good" > "$work/said" 2>&1 || fail "an install with a Chromium ID alone: $(cat "$work/said")"
grep -q "left out firefox.*add-on ID" "$work/said" || fail "firefox left out without a word: $(cat "$work/said")"
in_home --check --extension-id $ADDON > "$work/said" 2>&1 || fail "--check of both with an add-on ID alone: $(cat "$work/said")"
grep -q "chromium: note: left out" "$work/said" && grep -q "firefox: prediction: reply" "$work/said" ||
  fail "--check with an add-on ID alone does not check firefox alone: $(cat "$work/said")"

# A launcher whose reply is followed by a length field over 1 MiB: Chromium,
# reading on, may close the channel with its error first; Firefox hands the
# reply over before it reads on, so that is no answer of Firefox's.
cp "$good" "$work/good-launcher"
printf '#!/bin/sh\nprintf '"'"'\\013\\000\\000\\000{"ok":true}\\377\\377\\377\\377'"'"'\n' > "$good"
in_home --check --browser firefox --extension-id $ADDON > "$work/said" 2>&1
grep -q 'firefox: prediction: reply {"ok":true}' "$work/said" ||
  fail "--check for firefox predicts no reply for a reply with bytes after it: $(cat "$work/said")"
grep -q "Error when communicating" "$work/said" &&
  fail "--check for firefox offers Chromium's answer to bytes after the reply: $(cat "$work/said")"
in_home --check --browser chromium --extension-id $ID > "$work/said" 2>&1
grep -q "Error when communicating" "$work/said" ||
  fail "--check for chromium leaves out the error that bytes after the reply can bring: $(cat "$work/said")"
cp "$work/good-launcher" "$good"

# A browser named is never left out for want of an ID of its kind: the check
# says so and fails; its fix names the IDs its manifest allows, and pasted,
# passes.
fresh_home .config/chromium
mkdir -p "$work/h/.mozilla/firefox" && : > "$work/h/.mozilla/firefox/profiles.ini"
in_home --extension-id $ID --extension-id $ADDON --launcher "$launcher" --into "$host" > /dev/null 2>&1 ||
  fail "the install for chromium and firefox"
in_home --check --browser chromium --browser firefox --extension-id $ADDON > "$work/said" 2>&1 &&
  fail "--check passed with chromium named and no Chromium ID: $(cat "$work/said")"
grep -q "^chromium: FAULT: chromium was named, but no ID of the kind it takes" "$work/said" ||
  fail "--check does not say that chromium, named, was not checked for the extension: $(cat "$work/said")"
fix=$(sed -n 's/^chromium:   run: //p' "$work/said")
case $fix in *"--extension-id $ID"*) ;; *) fail "the fix does not name the ID chromium's manifest allows: $fix" ;; esac
env -u XDG_CONFIG_HOME -u CHROME_CONFIG_HOME HOME="$work/h" INSTALL_HOST_OS=Linux sh -c "$fix" > "$work/fixed" 2>&1 ||
  fail "the fix for chromium named without its ID fails as printed ($fix): $(cat "$work/fixed")"
# One trial start per launcher folder, shared by the browsers whose manifests name it.
[ "$(grep -c ": ok: a trial start ran the server" "$work/fixed")" -eq 1 ] &&
  grep -q "^firefox: ok: the trial start for chromium above ran this launcher folder's server" "$work/fixed" ||
  fail "--check of two browsers naming one launcher folder made other than one trial start: $(cat "$work/fixed")"
# A fix that allows another extension keeps those the manifest allows
# already: pasted, both still pass.
for case in "chromium $ID2 $ID" "firefox other@tolvane.test $ADDON"; do
  set -- $case
  in_home --check --browser "$1" --extension-id "$2" > "$work/said" 2>&1 &&
    fail "--check for $1 passed with $2 not allowed: $(cat "$work/said")"
  fix=$(sed -n "s/^$1:   run: //p" "$work/said")
  case $fix in *"--extension-id $2 --extension-id $3"*) ;; *) fail "the fix for $1 drops $3: $fix" ;; esac
  env -u XDG_CONFIG_HOME -u CHROME_CONFIG_HOME HOME="$work/h" INSTALL_HOST_OS=Linux sh -c "$fix" > "$work/fixed" 2>&1 ||
    fail "the fix for $1 fails as printed ($fix): $(cat "$work/fixed")"
  for id in "$2" "$3"; do
    in_home --check --browser "$1" --extension-id "$id" > "$work/said" 2>&1 ||
      fail "--check for $1 with $id after the fix: $(cat "$work/said")"
  done
done
# A check that checked no browser for the kind of ID given is no pass: with
# no Firefox here, an add-on ID alone names the one to check.
fresh_home .config/chromium
in_home --extension-id $ADDON --launcher "$launcher" --into "$host" --browser firefox > /dev/null 2>&1 ||
  fail "the install for a firefox named"
in_home --check --extension-id $ADDON > "$work/said" 2>&1 &&
  fail "--check passed having checked no firefox for an add-on ID: $(cat "$work/said")"
grep -q "^install-host: FAULT: no Firefox was checked" "$work/said" ||
  fail "--check does not say that it checked no firefox: $(cat "$work/said")"
fix=$(sed -n 's/^install-host:   run: //p' "$work/said")
env -u XDG_CONFIG_HOME -u CHROME_CONFIG_HOME HOME="$work/h" INSTALL_HOST_OS=Linux sh -c "$fix" > "$work/fixed" 2>&1 ||
  fail "the fix for no firefox checked fails as printed ($fix): $(cat "$work/fixed")"
grep -q "^firefox: prediction: reply" "$work/fixed" || fail "the fix checks no firefox: $(cat "$work/fixed")"

# Firefox passes over a per-user manifest it cannot take for the system one,
# where Chromium takes the first that exists: --check says which it takes.
# Root only, and only where the system has no folder of its own already.
if [ "$(id -u)" -eq 0 ] && [ ! -e "$MOZSYS" ]; then
  mkdir -p "$MOZSYS"
  cp "$work/h/.mozilla/native-messaging-hosts/com.tolvane.launcher.json" "$MOZSYS/"
  printf '// not JSON to Firefox\n' >> "$work/h/.mozilla/native-messaging-hosts/com.tolvane.launcher.json"
  in_home --check --browser firefox --extension-id $ADDON > "$work/said" 2>&1 ||
    fail "--check did not take the system manifest behind a broken per-user one: $(cat "$work/said")"
  grep -q "takes $MOZSYS/com.tolvane.launcher.json (system)" "$work/said" && grep -q "passes over $work/h/.mozilla" "$work/said" ||
    fail "--check does not say which manifest Firefox takes: $(cat "$work/said")"
  # A per-user manifest that does not allow the add-on is passed over too.
  python3 - "$MOZSYS/com.tolvane.launcher.json" "$work/h/.mozilla/native-messaging-hosts/com.tolvane.launcher.json" <<'PY'
import json, sys
m = json.load(open(sys.argv[1]))
m["allowed_extensions"] = ["other@tolvane.test"]
json.dump(m, open(sys.argv[2], "w"))
PY
  in_home --check --browser firefox --extension-id $ADDON > "$work/said" 2>&1 ||
    fail "--check did not take the system manifest behind one that does not allow the add-on: $(cat "$work/said")"
  grep -q "takes $MOZSYS/com.tolvane.launcher.json (system)" "$work/said" ||
    fail "--check takes a per-user manifest that does not allow the add-on: $(cat "$work/said")"
  rm -rf "$MOZSYS"
  rmdir "$(dirname "$MOZSYS")" 2>/dev/null
else
  echo "install-host: skipped: the system manifest behind a broken per-user one needs root and no $MOZSYS"
fi

# A full disk while the launcher is copied --into its folder: the disk's own words.
if command -v strace > /dev/null; then
  env -u XDG_CONFIG_HOME -u CHROME_CONFIG_HOME HOME="$H" CFFIXED_USER_HOME="$H" strace -f -qq -o /dev/null -e trace=write \
    -e inject=write:error=ENOSPC:when=1 "$TOLVANE_INSTALL_HOST" --extension-id $ID --launcher "$launcher" \
    --into "$host" --user-data-dir "$work/profile" > "$work/said" 2>&1 && fail "a copy onto a full disk was accepted"
  grep -q "No space left on device" "$work/said" || fail "a full disk is not named: $(cat "$work/said")"
  left=$(find "$host" -name '.tolvane-launcher.*' | head -1)
  [ -z "$left" ] || fail "a copy that failed left its temporary file: $left"
else
  echo "install-host: skipped: a full disk during --into needs strace"
fi
# --system without the rights: refused before anything is copied, with the way out.
if [ "$(id -u)" -eq 0 ] && command -v runuser > /dev/null; then
  chmod 755 "$work" "$work/project" "$host"
  printf 'the copy before\n' > "$work/copy-before"
  cp "$work/copy-before" "$host/tolvane-launcher"
  chmod 755 "$host/tolvane-launcher"
  runuser -u nobody -- env HOME="$work/h" INSTALL_HOST_OS=Linux "$TOLVANE_INSTALL_HOST" --extension-id $ID \
    --launcher "$launcher" --into "$host" --browser chrome --system > "$work/said" 2>&1 &&
    fail "a system install without the rights was accepted"
  grep -q "sudo" "$work/said" || fail "a system install without the rights does not say sudo: $(cat "$work/said")"
  cmp -s "$work/copy-before" "$host/tolvane-launcher" || fail "the launcher was copied before the refusal"
  cp "$launcher" "$host/tolvane-launcher"
else
  echo "install-host: skipped: a system install without the rights needs root and runuser"
fi

# A manifest its reader cannot read: the fix, pasted as that user, mends it.
# Root reads every file, so the check runs as nobody, on a profile of nobody's.
if [ "$(id -u)" -eq 0 ] && command -v runuser > /dev/null; then
  chmod 755 "$work" "$work/project" "$host"
  cp "$launcher" "$host/tolvane-launcher"
  cp "$top/examples/server.py" "$host/server.py"
  # A launcher folder of nobody's own: a start there writes its files, as the trial start does.
  mkdir -p "$work/nobody/profile/NativeMessagingHosts" "$work/nobody/home" "$work/nobody/host"
  cp "$launcher" "$top/examples/server.py" "$work/nobody/host/"
  sed "s,$host/tolvane-launcher,$work/nobody/host/tolvane-launcher," "$work/good.json" \
    > "$work/nobody/profile/NativeMessagingHosts/com.tolvane.launcher.json"
  chown -R nobody "$work/nobody"
  chmod 755 "$work/nobody"
  chmod 000 "$work/nobody/profile/NativeMessagingHosts/com.tolvane.launcher.json"
  as_nobody() { runuser -u nobody -- env HOME="$work/nobody/home" INSTALL_HOST_OS=Linux \
    INSTALL_HOST_COMMAND="$top/scripts/install-host" TOLVANE_INSTALL_HOST="$TOLVANE_INSTALL_HOST" "$@"; }
  as_nobody "$TOLVANE_INSTALL_HOST" --check --user-data-dir "$work/nobody/profile" --extension-id $ID \
    > "$work/said" 2>&1 && fail "--check passed a manifest it cannot read: $(cat "$work/said")"
  fix=$(sed -n 's/^profile:   run: //p' "$work/said")
  case $fix in
    "chmod a+r "*) as_nobody sh -c "$fix" || fail "the fix for an unreadable manifest fails as printed: $fix" ;;
    *) fail "--check on an unreadable manifest does not print its chmod: $(cat "$work/said")" ;;
  esac
  as_nobody "$TOLVANE_INSTALL_HOST" --check --user-data-dir "$work/nobody/profile" --extension-id $ID \
    > "$work/said" 2>&1 || fail "--check after the fix for an unreadable manifest: $(cat "$work/said")"
else
  echo "install-host: skipped: an unreadable manifest needs root (to be another user) and runuser"
fi

# The install says what start would refuse, every fault at once (a launcher
# folder and a .venv interpreter that others may write, apart from each
# other), each with its command; pasted, they mend it.
mkdir -p "$work/gw/host" "$work/gw/.venv/bin"
cp "$top/examples/server.py" "$work/gw/host/server.py"
printf '#!/bin/sh\nexec python3 "$@"\n' > "$work/gw/.venv/bin/python"
chmod 757 "$work/gw/.venv/bin/python"
chmod o+w "$work/gw/host"
run --launcher "$launcher" --into "$work/gw/host" --user-data-dir "$work/profile" --extension-id $ID > "$work/said" 2>&1 &&
  fail "an install into a project that others may write passed: $(cat "$work/said")"
[ "$(grep -c "^install-host: FAULT: start would refuse: " "$work/said")" -eq 2 ] ||
  fail "the install does not name both paths that start would refuse: $(cat "$work/said")"
sed -n 's/^install-host:   run: //p' "$work/said" > "$work/fixes"
[ "$(wc -l < "$work/fixes")" -eq 2 ] && sh "$work/fixes" ||
  fail "the install's fixes for what start would refuse: $(cat "$work/said")"
run --launcher "$launcher" --into "$work/gw/host" --user-data-dir "$work/profile" --extension-id $ID > "$work/said" 2>&1 ||
  fail "the install after its fixes: $(cat "$work/said")"
rm -rf "$work/gw"

# --uninstall while the server that the launcher started runs: refused, with
# its PID, until --stop-server stops it first; what is left is said.
un="$work/unproject/host"
mkdir -p "$un"
printf '#!/bin/sh\nexec sleep 1000\n' > "$un/tolvane-server"
chmod +x "$un/tolvane-server"
run --launcher "$launcher" --into "$un" --user-data-dir "$work/profile" --extension-id $ID > /dev/null 2>&1 ||
  fail "the install for the uninstall"
"$(dirname "$TOLVANE_INSTALL_HOST")/tolvane-nm" "$un/tolvane-launcher" '{"command": "start"}' > "$work/started" 2>&1 ||
  fail "start for the uninstall: $(cat "$work/started")"
server=$(cat "$un/.tolvane.pid" 2> /dev/null || echo 0)
[ "$server" -gt 1 ] || fail "no server for the uninstall: $(cat "$work/started")"
expect_refusal "--uninstall while the server runs" --uninstall --user-data-dir "$work/profile"
grep -q "still runs (PID $server).*--stop-server" "$work/err" ||
  fail "the refused uninstall does not give the PID and --stop-server: $(cat "$work/err")"
[ -f "$work/profile/NativeMessagingHosts/com.tolvane.launcher.json" ] || fail "the refused uninstall removed the manifest"
kill -0 "$server" 2> /dev/null || fail "the refused uninstall ended the server"
run --uninstall --stop-server --user-data-dir "$work/profile" > "$work/said" 2>&1 ||
  fail "--uninstall --stop-server: $(cat "$work/said")"
grep -q "stopped the server that $un/tolvane-launcher started (PID $server)" "$work/said" ||
  fail "--stop-server does not say it stopped the server: $(cat "$work/said")"
grep -q "left in place: $un/tolvane-launcher" "$work/said" || fail "the uninstall does not say what it left: $(cat "$work/said")"
[ -f "$work/profile/NativeMessagingHosts/com.tolvane.launcher.json" ] && fail "--uninstall --stop-server left the manifest"
[ -f "$un/.tolvane.pid" ] && fail "--stop-server left the PID file"
# Gone, or a zombie that init has yet to reap: polled, with a deadline.
gone() { ! kill -0 "$1" 2> /dev/null || [ "$(ps -o stat= -p "$1" | cut -c1)" = Z ]; }
tries=0
while [ "$server" -gt 1 ] && ! gone "$server" && [ $tries -lt 100 ]; do
  tries=$((tries + 1))
  sleep 0.05
done
if [ "$server" -gt 1 ] && ! gone "$server"; then
  fail "the server still runs after --stop-server"
  kill -9 "$server"
fi

# Uninstall per browser: chromium found, firefox installed by name before it
# ran. Removing chromium's manifest leaves the server to firefox's, which still
# names the launcher, and offers no removal of that launcher; an uninstall of
# every browser found finds firefox's too, and refuses while the server runs;
# its fix, pasted, stops it and removes both.
fresh_home .config/chromium
mozilla="$work/h/.mozilla/native-messaging-hosts/com.tolvane.launcher.json"
chromium_manifest="$work/h/.config/chromium/NativeMessagingHosts/com.tolvane.launcher.json"
in_home --launcher "$launcher" --into "$un" --browser chromium --browser firefox --extension-id $ID \
  --extension-id $ADDON > /dev/null 2>&1 || fail "the install for chromium and firefox for the uninstall"
"$(dirname "$TOLVANE_INSTALL_HOST")/tolvane-nm" "$un/tolvane-launcher" '{"command": "start"}' > "$work/started" 2>&1 ||
  fail "start for the uninstall per browser: $(cat "$work/started")"
server=$(cat "$un/.tolvane.pid" 2> /dev/null || echo 0)
in_home --uninstall --browser chromium > "$work/said" 2>&1 ||
  fail "--uninstall --browser chromium refused though firefox's manifest still names the launcher: $(cat "$work/said")"
[ ! -e "$chromium_manifest" ] && [ -f "$mozilla" ] || fail "--uninstall --browser chromium removed another set: $(cat "$work/said")"
grep -q "still names" "$work/said" && ! grep -q "rm -f" "$work/said" ||
  fail "--uninstall --browser chromium does not leave the launcher to firefox's manifest: $(cat "$work/said")"
kill -0 "$server" 2> /dev/null || fail "--uninstall --browser chromium ended the server"
in_home --uninstall > "$work/said" 2>&1 && fail "--uninstall of the last manifest while the server runs: $(cat "$work/said")"
[ -f "$mozilla" ] || fail "the refused uninstall did not find firefox's manifest, or removed it: $(cat "$work/said")"
fix=$(sed -n 's/.*stop it first with: //p' "$work/said")
case $fix in *"--uninstall --stop-server") ;; *) fail "the refused uninstall's fix: $(cat "$work/said")" ;; esac
env -u XDG_CONFIG_HOME -u CHROME_CONFIG_HOME HOME="$work/h" INSTALL_HOST_OS=Linux sh -c "$fix" > "$work/said" 2>&1 ||
  fail "the uninstall's fix fails as printed ($fix): $(cat "$work/said")"
[ ! -e "$mozilla" ] && grep -q "rm -f" "$work/said" ||
  fail "the uninstall's fix does not remove firefox's manifest, and offer the launcher's removal: $(cat "$work/said")"
# A refusal's fix keeps the browsers given.
in_home --launcher "$launcher" --into "$un" --browser chromium --extension-id $ID > /dev/null 2>&1 ||
  fail "the install for chromium for the uninstall"
"$(dirname "$TOLVANE_INSTALL_HOST")/tolvane-nm" "$un/tolvane-launcher" '{"command": "start"}' > /dev/null 2>&1
in_home --uninstall --browser chromium > "$work/said" 2>&1 && fail "--uninstall --browser chromium while the server runs"
grep -q "first with: .* --uninstall --browser chromium --stop-server" "$work/said" ||
  fail "the refusal's fix drops --browser chromium: $(cat "$work/said")"
in_home --uninstall --browser chromium --stop-server > /dev/null 2>&1 || fail "--uninstall --browser chromium --stop-server"

# Another program on the port: status names no PID, and the uninstall goes on.
run --launcher "$launcher" --into "$un" --user-data-dir "$work/profile" --extension-id $ID > /dev/null 2>&1 ||
  fail "the install for the uninstall beside another program"
python3 -c '
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 9124))
s.listen(8)
print("up", flush=True)
time.sleep(60)
' > "$work/listener" 2>&1 &
listener=$!
tries=0
until grep -q up "$work/listener" || [ $tries -ge 100 ]; do
  tries=$((tries + 1))
  sleep 0.05
done
run --check --user-data-dir "$work/profile" --extension-id $ID > "$work/said" 2>&1 &&
  fail "--check passed with another program on the port: $(cat "$work/said")"
grep -q "FAULT: the port 127.0.0.1:9124 is another program's" "$work/said" ||
  fail "--check does not fault another program on the port: $(cat "$work/said")"
# The Apple sources ask lsof, which a Mac has and this machine may not.
named="note: another program listens on 127.0.0.1:9124: python3 (PID $listener); start would"
[ -n "${TOLVANE_DARWIN_LAYER:-}" ] && [ ! -x /usr/sbin/lsof ] && [ ! -x /usr/bin/lsof ] &&
  named="note: another program listens on 127.0.0.1:9124 (which, this system does not tell)"
grep -q "$named" "$work/said" || fail "--check does not name the program on the port: $(cat "$work/said")"
run --uninstall --user-data-dir "$work/profile" > "$work/said" 2>&1 ||
  fail "the uninstall beside another program on the port: $(cat "$work/said")"
[ -f "$work/profile/NativeMessagingHosts/com.tolvane.launcher.json" ] &&
  fail "the uninstall beside another program on the port left the manifest"
kill "$listener"
wait "$listener" 2> /dev/null
# A stop that fails under --stop-server keeps the manifest: the server runs on.
run --launcher "$launcher" --into "$un" --user-data-dir "$work/profile" --extension-id $ID > /dev/null 2>&1 ||
  fail "the install for the failing stop"
cp "$un/tolvane-launcher" "$work/real-launcher"
cat > "$un/tolvane-launcher" <<'PY'
#!/usr/bin/env python3
import json, struct, sys
n = struct.unpack("<I", sys.stdin.buffer.read(4))[0]
word = json.loads(sys.stdin.buffer.read(n)).get("command")
reply = {"ok": False, "error": "refused"} if word == "stop" else {"ok": True, "running": True, "pid": 4242}
body = json.dumps(reply).encode()
sys.stdout.buffer.write(struct.pack("<I", len(body)) + body)
PY
chmod +x "$un/tolvane-launcher"
run --uninstall --stop-server --user-data-dir "$work/profile" > "$work/said" 2>&1 &&
  fail "--uninstall --stop-server took a failed stop for done: $(cat "$work/said")"
grep -q "could not be stopped.*refused.*nothing was removed" "$work/said" ||
  fail "the failed stop is not named: $(cat "$work/said")"
[ -f "$work/profile/NativeMessagingHosts/com.tolvane.launcher.json" ] ||
  fail "a failed stop under --stop-server removed the manifest"
cp "$work/real-launcher" "$un/tolvane-launcher"
run --uninstall --user-data-dir "$work/profile" > /dev/null 2>&1 || fail "the uninstall after the failing stop"

# On Linux, the PATH of the browser that runs, as it would start the host:
# here a stand-in named as Vivaldi's processes are, with a python3 of its own.
# An installer built from the Apple sources (the Darwin layer) reads none.
if [ "$(uname -s)" = Linux ] && [ -z "${TOLVANE_DARWIN_LAYER:-}" ]; then
  fresh_home .config/vivaldi
  mkdir -p "$work/browserbin" "$work/fakebrowser"
  printf '#!/bin/sh\nexit 0\n' > "$work/browserbin/python3"
  chmod +x "$work/browserbin/python3"
  # standin NAME [WRAPPER...]: a sleep named NAME, with the python3 of its own
  # first on PATH, in the background; its PID in $browser once its name shows.
  standin() {
    name=$1
    shift
    cp "$(command -v sleep)" "$work/fakebrowser/$name"
    # Started with the home the check is given, as a browser the user runs is:
    # a browser of another home (another test's) running beside it comes second.
    env PATH="$work/browserbin:/usr/bin:/bin" HOME="$work/h" "$@" "$work/fakebrowser/$name" 300 &
    browser=$!
    tries=0
    until [ "$(cat /proc/$browser/comm 2> /dev/null)" = "$name" ] || [ $tries -ge 100 ]; do
      tries=$((tries + 1))
      sleep 0.05
    done
  }
  cp "$top/examples/server.py" "$host/server.py"
  rm -f "$host/tolvane-server"
  in_home --extension-id $ID --launcher "$launcher" --into "$host" --browser vivaldi > /dev/null 2>&1 ||
    fail "the install for vivaldi"
  # from_standin BROWSER ID NAME: --check for BROWSER resolves python3 on the
  # PATH of the running stand-in NAME, which then ends.
  from_standin() {
    in_home --check --browser "$1" --extension-id "$2" > "$work/said" 2>&1
    grep -q "($work/browserbin/python3, on the PATH of the running $3 (PID $browser)" "$work/said" ||
      fail "--check for $1 does not resolve python3 on the running $3's PATH: $(cat "$work/said")"
    kill "$browser"
    wait "$browser" 2> /dev/null
  }
  standin vivaldi-bin
  from_standin vivaldi $ID vivaldi-bin
  in_home --check --browser vivaldi --extension-id $ID > "$work/said" 2>&1
  grep -q "running vivaldi-bin" "$work/said" && fail "--check names a browser that no longer runs: $(cat "$work/said")"
  # A test browser with a profile folder of its own reads its manifest there:
  # the check finds it running, names the manifest missing there, and its fix,
  # pasted, installs it.
  mkdir -p "$work/testprofile"
  printf '#!/bin/sh\nwhile :; do sleep 1; done\n' > "$work/fakebrowser/vivaldi-bin"
  chmod 755 "$work/fakebrowser/vivaldi-bin"
  env PATH="$work/browserbin:/usr/bin:/bin" HOME="$work/h" "$work/fakebrowser/vivaldi-bin" --user-data-dir="$work/testprofile" \
    > /dev/null 2>&1 &
  browser=$!
  tries=0
  until tr '\0' ' ' < /proc/$browser/cmdline 2> /dev/null | grep -q -- "--user-data-dir" || [ $tries -ge 100 ]; do
    tries=$((tries + 1))
    sleep 0.05
  done
  in_home --check --browser vivaldi --extension-id $ID > "$work/said" 2>&1 &&
    fail "--check passed while a vivaldi with a profile of its own has no manifest: $(cat "$work/said")"
  grep -q "FAULT: a vivaldi-bin of yours runs with --user-data-dir $work/testprofile (PID $browser)" "$work/said" ||
    fail "--check does not name the running profile without a manifest: $(cat "$work/said")"
  fix=$(sed -n 's/^vivaldi:   run: //p' "$work/said")
  env -u XDG_CONFIG_HOME -u CHROME_CONFIG_HOME HOME="$work/h" INSTALL_HOST_OS=Linux sh -c "$fix" > "$work/fixed" 2>&1 ||
    fail "the fix for the running profile fails as printed ($fix): $(cat "$work/fixed")"
  in_home --check --browser vivaldi --extension-id $ID > "$work/said" 2>&1 ||
    fail "--check after the fix for the running profile: $(cat "$work/said")"
  kill "$browser"
  wait "$browser" 2> /dev/null
  rm -f "$work/fakebrowser/vivaldi-bin"
  # Another user's browser is not this user's: its PATH is never taken.
  if [ "$(id -u)" -eq 0 ] && command -v setpriv > /dev/null; then
    chmod 755 "$work" "$work/fakebrowser" "$work/browserbin"
    standin vivaldi-bin setpriv --reuid=65534 --regid=65534 --clear-groups
    in_home --check --browser vivaldi --extension-id $ID > "$work/said" 2>&1
    grep -q "running vivaldi-bin" "$work/said" && fail "--check takes another user's browser's PATH: $(cat "$work/said")"
    kill "$browser"
    wait "$browser" 2> /dev/null
    chmod 700 "$work"
  else
    echo "install-host: skipped: another user's running browser needs root and setpriv"
  fi
  # Edge runs as msedge, not by its browser's name.
  in_home --extension-id $ID --launcher "$launcher" --into "$host" --browser edge > /dev/null 2>&1 ||
    fail "the install for edge"
  standin msedge
  from_standin edge $ID msedge
  # Debian's Firefox ESR runs as firefox-esr: its PATH is the one Firefox hands on.
  mkdir -p "$work/h/.mozilla/firefox" && : > "$work/h/.mozilla/firefox/profiles.ini"
  in_home --extension-id $ADDON --launcher "$launcher" --into "$host" --browser firefox > /dev/null 2>&1 ||
    fail "the install for firefox"
  standin firefox-esr
  from_standin firefox $ADDON firefox-esr
  # A Firefox that web-ext runs, on a -profile of its own, leaves no
  # profiles.ini: --check finds it running with this home, and checks it as
  # Firefox's; one with another home reads other folders, and is not found.
  rm -rf "$work/h/.mozilla/firefox" "$work/h/.config"
  mkdir -p "$work/webext-profile"
  printf '#!/bin/sh\nwhile :; do sleep 1; done\n' > "$work/fakebrowser/firefox-esr"
  chmod 755 "$work/fakebrowser/firefox-esr"
  for webext_home in "$work/elsewhere" "$work/h"; do
    env HOME="$webext_home" PATH=/usr/bin:/bin "$work/fakebrowser/firefox-esr" -profile "$work/webext-profile" \
      > /dev/null 2>&1 &
    browser=$!
    tries=0
    until tr '\0' ' ' < /proc/$browser/cmdline 2> /dev/null | grep -q -- "-profile" || [ $tries -ge 100 ]; do
      tries=$((tries + 1))
      sleep 0.05
    done
    in_home --check --extension-id $ADDON > "$work/said" 2>&1
    status=$?
    kill "$browser"
    wait "$browser" 2> /dev/null
    if [ "$webext_home" = "$work/h" ]; then
      [ $status -eq 0 ] || fail "--check with a web-ext firefox running: $(cat "$work/said")"
      grep -q "^firefox: note: found running (firefox-esr, PID $browser, -profile $work/webext-profile)" "$work/said" &&
        grep -q "on the PATH of the running firefox-esr started with -profile $work/webext-profile (PID $browser)" \
          "$work/said" || fail "--check does not find the web-ext firefox, in Firefox's words: $(cat "$work/said")"
      grep -q "user-data-dir\|not the one checked" "$work/said" &&
        fail "--check words a web-ext firefox as Chromium's: $(cat "$work/said")"
    else
      [ $status -ne 0 ] && ! grep -q "found running" "$work/said" ||
        fail "--check takes a firefox with another home for this one's: $(cat "$work/said")"
    fi
  done
  rm -f "$work/fakebrowser/firefox-esr"
fi

# What a Mac does to a host that Linux does not, as --check reads it there:
# a project where privacy protection guards it, a quarantined download, and
# the PATH a browser from the Dock has. Driven by INSTALL_HOST_OS and
# CFFIXED_USER_HOME here; on a Mac by the system itself.
mac_home="$work/machome"
mkdir -p "$mac_home/Documents/proj/host" "$mac_home/tolvane/host" "$work/macprofile" "$work/shellbin"
printf '#!/bin/sh\nexit 0\n' > "$work/shellbin/python3"
chmod +x "$work/shellbin/python3"
# mac_check OS [FOLDER]: installs the launcher into FOLDER for a profile, if
# given, then --check with a python3 of the shell's own first on PATH.
mac_check() {
  [ $# -lt 2 ] || env -u XDG_CONFIG_HOME -u CHROME_CONFIG_HOME HOME="$mac_home" CFFIXED_USER_HOME="$mac_home" \
    INSTALL_HOST_OS="$1" "$tool" --launcher "$launcher" --into "$2" --user-data-dir "$work/macprofile" \
    --extension-id $ID > /dev/null 2>&1 || fail "the install into $2 for $1 failed"
  env -u XDG_CONFIG_HOME -u CHROME_CONFIG_HOME PATH="$work/shellbin:$PATH" HOME="$mac_home" \
    CFFIXED_USER_HOME="$mac_home" INSTALL_HOST_OS="$1" "$tool" --check --user-data-dir "$work/macprofile" \
    --extension-id $ID > "$work/check" 2>&1
}
# quarantine FILE: marks FILE as a download, as Gatekeeper does; false where
# the file system keeps no such attribute.
quarantine() {
  if [ "$(uname -s)" = Darwin ]; then
    xattr -w com.apple.quarantine "0081;00000000;Safari;" "$1"
  else
    python3 -c 'import os, sys; os.setxattr(sys.argv[1], "user.com.apple.quarantine", b"0081;00000000;Safari;")' "$1" \
      2> /dev/null
  fi
}
cp "$top/examples/server.py" "$mac_home/Documents/proj/host/server.py"
mac_check Darwin "$mac_home/Documents/proj/host"
grep -q "launcher folder $mac_home/Documents/proj/host is in your Documents, which macOS's privacy protection" \
  "$work/check" || fail "--check on a Mac does not warn of a launcher folder in Documents: $(cat "$work/check")"
grep -q "on the PATH a browser from the Dock or Finder has, /usr/bin:/bin:/usr/sbin:/sbin" "$work/check" ||
  fail "--check on a Mac does not resolve python3 on launchd's PATH: $(cat "$work/check")"
grep -q "in this shell python3 is $work/shellbin/python3, which that browser does not see" "$work/check" ||
  fail "--check on a Mac does not say that the shell's python3 is not the browser's: $(cat "$work/check")"
# A user the user database does not know: the home is $HOME's, on both systems.
if [ "$(id -u)" -eq 0 ] && command -v setpriv > /dev/null && ! getent passwd 4242 > /dev/null; then
  mkdir -p "$work/nopw"
  chmod 755 "$work"
  setpriv --reuid=4242 --regid=4242 --clear-groups env -u XDG_CONFIG_HOME -u CHROME_CONFIG_HOME \
    -u CFFIXED_USER_HOME HOME="$work/nopw" INSTALL_HOST_OS=Darwin "$tool" --print --browser chromium \
    --extension-id $ID --launcher "$good" > "$work/said" 2>&1
  grep -q "$work/nopw/Library/Application Support/Chromium/NativeMessagingHosts" "$work/said" ||
    fail "a user without a user database entry does not get \$HOME's folders: $(cat "$work/said")"
  chmod 700 "$work"
fi
mac_check Linux "$mac_home/Documents/proj/host"
grep -q "privacy\|Dock" "$work/check" && fail "--check on Linux speaks of a Mac's rules: $(cat "$work/check")"
grep -q "start runs python3 .*(here $work/shellbin/python3)" "$work/check" ||
  fail "--check on Linux does not resolve python3 on the shell's PATH: $(cat "$work/check")"
printf '#!/bin/sh\nexec python3 "$(dirname "$0")/server.py"\n' > "$mac_home/tolvane/host/tolvane-server"
chmod +x "$mac_home/tolvane/host/tolvane-server"
if quarantine "$mac_home/tolvane/host/tolvane-server"; then
  mac_check Darwin "$mac_home/tolvane/host"
  grep -q "privacy" "$work/check" && fail "--check on a Mac warns of a folder that nothing guards: $(cat "$work/check")"
  grep -q "the server's program $mac_home/tolvane/host/tolvane-server carries com.apple.quarantine.*xattr -d com.apple.quarantine $mac_home/tolvane/host/tolvane-server" \
    "$work/check" || fail "--check on a Mac does not report a quarantined server: $(cat "$work/check")"
  # An attribute longer than any Gatekeeper writes is there all the same.
  if [ "$(uname -s)" = Linux ]; then
    python3 -c 'import os, sys; os.setxattr(sys.argv[1], "user.com.apple.quarantine", b"0081;" + b"x" * 300)' \
      "$mac_home/tolvane/host/tolvane-server"
    mac_check Darwin "$mac_home/tolvane/host"
    grep -q "the server's program $mac_home/tolvane/host/tolvane-server carries com.apple.quarantine" "$work/check" ||
      fail "--check on a Mac does not report a long quarantine attribute: $(cat "$work/check")"
    quarantine "$mac_home/tolvane/host/tolvane-server"
  fi
  # A quarantined launcher is run by --check itself, which Gatekeeper may stop
  # on a real Mac: here only.
  if [ "$(uname -s)" = Linux ] && quarantine "$mac_home/tolvane/host/tolvane-launcher"; then
    mac_check Darwin
    grep -q "the launcher $mac_home/tolvane/host/tolvane-launcher carries com.apple.quarantine" "$work/check" ||
      fail "--check on a Mac does not report a quarantined launcher: $(cat "$work/check")"
  fi
else
  echo "install-host: skipped: a quarantined server: this file system keeps no extended attributes"
fi

# The launcher's signature on a Mac, as codesign --verify judges it: a stand-in
# codesign first on PATH says each verdict (a real one's words; exit 1 is a
# signature that fails).
mkdir -p "$mac_home/signed/host"
cp "$top/examples/server.py" "$mac_home/signed/host/server.py"
signed="$mac_home/signed/host/tolvane-launcher"
# verdict STATUS WORDS: the stand-in codesign's answer.
verdict() {
  printf '#!/bin/sh\necho "%s" >&2\nexit %s\n' "$2" "$1" > "$work/shellbin/codesign"
  chmod +x "$work/shellbin/codesign"
}
verdict 0 ""
mac_check Darwin "$mac_home/signed/host"
grep -q "ok: the launcher $signed carries a signature that holds" "$work/check" ||
  fail "--check on a Mac does not pass a launcher whose signature holds: $(cat "$work/check")"
verdict 1 "$signed: invalid signature (code or signature have been modified)"
mac_check Darwin
grep -q "FAULT: the launcher $signed has no signature that holds (codesign --verify: $signed: invalid signature (code or signature have been modified)): macOS refuses to run it, \"Operation not permitted\"" \
  "$work/check" || fail "--check on a Mac does not fault a broken signature: $(cat "$work/check")"
grep -q "run: codesign --force --sign - $signed" "$work/check" || fail "--check gives no fix for a broken signature: $(cat "$work/check")"
grep -q "prediction: .*Failed to start native messaging host." "$work/check" ||
  fail "--check does not predict Chromium's answer to a launcher macOS refuses: $(cat "$work/check")"
verdict 1 "$signed: code object is not signed at all"
mac_check Darwin
grep -q "FAULT: the launcher $signed has no signature that holds (codesign --verify: $signed: code object is not signed at all)" \
  "$work/check" || fail "--check on a Mac does not fault an unsigned launcher: $(cat "$work/check")"
verdict 3 "codesign: unknown option"
mac_check Darwin
grep -q "note: whether the launcher's signature holds cannot be told: codesign --verify ended with 3" "$work/check" ||
  fail "--check takes codesign's usage error for a verdict: $(cat "$work/check")"
# On Linux the signature is no rule at all.
mac_check Linux
grep -q "signature" "$work/check" && fail "--check on Linux speaks of a Mac's signature: $(cat "$work/check")"
rm -f "$work/shellbin/codesign"

if [ "$failures" -eq 0 ]; then
  echo "install-host: all checks passed"
  exit 0
fi
exit 1
