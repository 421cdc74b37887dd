#!/bin/sh
# scripts/install-host: the manifest it writes, where, and its refusals.
#   install_host_test.sh LAUNCHER
set -u
top=$(cd "$(dirname "$0")/../.." && pwd)
tool="$top/scripts/install-host"
launcher=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
ID=klpmhmgilfkbahnckmacclnnkaafkhgi
ID2=abcdefghijklmnopabcdefghijklmnop

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# expect_refusal WHAT ARGS...: a non-zero exit and a message on stderr.
expect_refusal() {
  what=$1
  shift
  if HOME="$work/home" "$tool" "$@" > "$work/out" 2> "$work/err"; then
    fail "$what: accepted"
  elif [ ! -s "$work/err" ]; then
    fail "$what: refused without a message"
  fi
}

mkdir -p "$work/home" "$work/profile" "$work/dir with \"quotes\""
cp "$launcher" "$work/dir with \"quotes\"/tolvane-launcher"

expect_refusal "no extension ID" --launcher "$launcher"
expect_refusal "short ID" --extension-id abc --launcher "$launcher"
expect_refusal "letters beyond p" --extension-id zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz --launcher "$launcher"
expect_refusal "capitals" --extension-id KLPMHMGILFKBAHNCKMACCLNNKAAFKHGI --launcher "$launcher"
expect_refusal "missing launcher" --extension-id $ID --launcher "$work/nothing"
expect_refusal "launcher not executable" --extension-id $ID --launcher "$top/README.md"
expect_refusal "unknown browser" --extension-id $ID --launcher "$launcher" --browser netscape
expect_refusal "unknown option" --extension-id $ID --frobnicate
expect_refusal "missing profile" --extension-id $ID --launcher "$launcher" --user-data-dir "$work/none"

# --print writes nothing and shows the per-user folder.
out=$(HOME="$work/home" XDG_CONFIG_HOME= "$tool" --print --extension-id $ID --launcher "$launcher" --browser chromium)
case $(uname -s) in
  Darwin) folder="$work/home/Library/Application Support/Chromium/NativeMessagingHosts" ;;
  *) folder="$work/home/.config/chromium/NativeMessagingHosts" ;;
esac
printf '%s\n' "$out" | grep -qxF "folder: $folder" || fail "--print names the wrong folder: $out"
[ -e "$work/home/.config" ] && fail "--print wrote something"

# A relative launcher path becomes absolute; quotes in it are escaped; every ID
# is allowed once; the file is JSON that a browser reads.
(cd "$work" && HOME="$work/home" "$tool" --extension-id $ID --extension-id $ID2 --extension-id $ID \
  --launcher "dir with \"quotes\"/tolvane-launcher" --user-data-dir profile) > "$work/said" || fail "install refused"
manifest="$work/profile/NativeMessagingHosts/com.tolvane.launcher.json"
[ "$(wc -l < "$work/said")" -eq 1 ] || fail "install said more than one line: $(cat "$work/said")"
python3 - "$manifest" "$(cd "$work" && pwd -P)/dir with \"quotes\"/tolvane-launcher" "$ID" "$ID2" <<'PY' || fail "manifest content"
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

HOME="$work/home" "$tool" --uninstall --user-data-dir "$work/profile" > /dev/null || fail "uninstall refused"
[ -e "$manifest" ] && fail "uninstall left the manifest"
HOME="$work/home" "$tool" --uninstall --user-data-dir "$work/profile" > /dev/null || fail "a second uninstall failed"

if [ "$failures" -eq 0 ]; then
  echo "install-host: all checks passed"
  exit 0
fi
exit 1
