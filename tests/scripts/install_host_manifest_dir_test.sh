#!/bin/sh
# scripts/install-host --manifest-dir DIR --kind chromium|firefox: a browser
# the table lacks, of either kind, installed for, checked and uninstalled in
# the folder named; and what the two options refuse.
#   install_host_manifest_dir_test.sh LAUNCHER INSTALL_HOST_TOOL
set -u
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
OTHER=bcdefghijklmnopabcdefghijklmnopa
ADDON=launcher@tolvane.test
H="$work/home"

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# run ARGS...: the tool with a clean environment of the test's own.
run() {
  env -u XDG_CONFIG_HOME -u CHROME_CONFIG_HOME HOME="$H" CFFIXED_USER_HOME="$H" "$tool" "$@"
}

# expect_refusal WHAT PATTERN ARGS...: a non-zero exit, PATTERN on stderr, nothing written.
expect_refusal() {
  what=$1 pattern=$2
  shift 2
  if run "$@" > "$work/out" 2> "$work/err"; then
    fail "$what: accepted: $(cat "$work/out")"
  elif ! grep -q -- "$pattern" "$work/err"; then
    fail "$what: refused without saying '$pattern': $(cat "$work/err")"
  fi
}

# manifests: every manifest of this host under the home, one a line.
manifests() {
  find "$H" -name com.tolvane.launcher.json | sort
}

mkdir -p "$H" "$work/host"
cp "$launcher" "$work/host/tolvane-launcher"
cp "$top/examples/server.py" "$work/host/server.py"

expect_refusal "--manifest-dir without --kind" "needs --kind chromium or --kind firefox" \
  --manifest-dir "$work/d" --extension-id $ID --into "$work/host"
expect_refusal "an unknown kind" "unknown kind 'opera'" --manifest-dir "$work/d" --kind opera --extension-id $ID
expect_refusal "--kind without --manifest-dir" "goes with --manifest-dir" --kind chromium --extension-id $ID
expect_refusal "--manifest-dir with --browser" "does not go with --browser" \
  --manifest-dir "$work/d" --kind chromium --browser chromium --extension-id $ID
expect_refusal "--manifest-dir with --user-data-dir" "give one" \
  --manifest-dir "$work/d" --kind chromium --user-data-dir "$work/profile" --extension-id $ID
expect_refusal "--manifest-dir with --system" "does not go with --system" \
  --manifest-dir "$work/d" --kind firefox --system --extension-id $ADDON
expect_refusal "two kinds" "--kind is given twice" \
  --manifest-dir "$work/d" --kind chromium --kind firefox --extension-id $ID
expect_refusal "an add-on ID for a Chromium-kind folder" "takes a Chromium extension ID" \
  --manifest-dir "$work/d" --kind chromium --extension-id $ADDON --into "$work/host"
expect_refusal "an extension ID for a Firefox-kind folder" "takes a Firefox add-on ID" \
  --manifest-dir "$work/d" --kind firefox --extension-id $ID --into "$work/host"
expect_refusal "--check of a folder not there" "mkdir -p $work/d" --check --manifest-dir "$work/d" --kind chromium
expect_refusal "--uninstall of a folder not there" "does not exist" --uninstall --manifest-dir "$work/d" --kind chromium
mkdir -p "$H/.mozilla/native-messaging-hosts"
expect_refusal "a Chromium-kind manifest in Firefox's folder" "install for it with --browser firefox" \
  --manifest-dir "$H/.mozilla/native-messaging-hosts" --kind chromium --extension-id $ID --into "$work/host"
rm -rf "$H/.mozilla"
[ -e "$work/d" ] && fail "a refusal made the folder $work/d"
[ -z "$(manifests)" ] || fail "a refusal wrote a manifest: $(manifests)"

# kind FORM KIND ID DIR OTHER NOT_FOUND FORBIDDEN: install, check, another
# extension OTHER faulted and allowed by the fix as printed, uninstall, each in
# DIR alone, for a made-up browser; the kind's words for a missing manifest
# and a forbidden ID.
kind() {
  form=$1 k=$2 id=$3 dir=$4
  if ! run --manifest-dir "$dir" --kind "$k" --extension-id "$id" --into "$work/host" > "$work/out" 2>&1; then
    fail "--kind $k: the install fails: $(cat "$work/out")"
    return
  fi
  grep -q "made the manifest folder $dir" "$work/out" || fail "--kind $k: the install does not say it made $dir"
  [ "$(manifests)" = "$dir/com.tolvane.launcher.json" ] ||
    fail "--kind $k: the manifests written are not the one in $dir: $(manifests)"
  python3 - "$dir/com.tolvane.launcher.json" "$form" "$id" "$work/host/tolvane-launcher" <<'PY' ||
import json, sys
path, form, id, launcher = sys.argv[1:]
m = json.load(open(path))
want = ["chrome-extension://%s/" % id] if form == "allowed_origins" else [id]
other = "allowed_extensions" if form == "allowed_origins" else "allowed_origins"
sys.exit(0 if m.get(form) == want and other not in m and m["path"] == launcher else 1)
PY
    fail "--kind $k: the manifest is not of its kind's form ($form): $(cat "$dir/com.tolvane.launcher.json")"
  if ! run --check --manifest-dir "$dir" --kind "$k" --extension-id "$id" > "$work/check" 2>&1; then
    fail "--kind $k: --check fails on a fresh install: $(cat "$work/check")"
  fi
  grep -q "^manifest-dir: ok: .*$dir/com.tolvane.launcher.json" "$work/check" ||
    fail "--kind $k: --check does not say it takes the manifest in $dir: $(cat "$work/check")"
  grep -q "every browser checked is wired" "$work/check" || fail "--kind $k: --check does not pass: $(cat "$work/check")"
  # Another extension's ID: that kind's fault, and a fix for this folder.
  if run --check --manifest-dir "$dir" --kind "$k" --extension-id "$5" > "$work/check" 2>&1; then
    fail "--kind $k: --check passes an ID the manifest does not allow: $(cat "$work/check")"
  fi
  grep -q "^manifest-dir: FAULT: .*$5.*(the extension gets \"$7\")" "$work/check" ||
    fail "--kind $k: --check does not fault the ID that is not allowed: $(cat "$work/check")"
  fix=$(sed -n 's/^manifest-dir:   run: //p' "$work/check")
  case "$fix" in
    *"--manifest-dir "*" --kind $k "*) ;;
    *) fail "--kind $k: the fix does not name the folder and the kind: '$fix' in $(cat "$work/check")" ;;
  esac
  env -u XDG_CONFIG_HOME -u CHROME_CONFIG_HOME HOME="$H" CFFIXED_USER_HOME="$H" sh -c "$fix" > "$work/fixed" 2>&1 ||
    fail "--kind $k: the fix fails as printed ($fix): $(cat "$work/fixed")"
  [ "$(manifests)" = "$dir/com.tolvane.launcher.json" ] || fail "--kind $k: the fix wrote elsewhere: $(manifests)"
  run --check --manifest-dir "$dir" --kind "$k" --extension-id "$5" > "$work/check" 2>&1 ||
    fail "--kind $k: --check after the fix ($fix): $(cat "$work/check")"
  run --check --manifest-dir "$dir" --kind "$k" --extension-id "$id" > "$work/check" 2>&1 ||
    fail "--kind $k: the fix dropped the ID allowed before ($fix): $(cat "$work/check")"
  if ! run --uninstall --manifest-dir "$dir" --kind "$k" > "$work/out" 2>&1; then
    fail "--kind $k: the uninstall fails: $(cat "$work/out")"
  fi
  [ -z "$(manifests)" ] || fail "--kind $k: the uninstall left $(manifests)"
  [ -d "$dir" ] || fail "--kind $k: the uninstall removed the folder it was given"
  # Nothing there now: --check says the kind's not-found.
  if run --check --manifest-dir "$dir" --kind "$k" --extension-id "$id" > "$work/check" 2>&1; then
    fail "--kind $k: --check passes with no manifest: $(cat "$work/check")"
  fi
  grep -q "^manifest-dir: FAULT: no manifest.*(the extension gets \"$6\")" "$work/check" ||
    fail "--kind $k: --check does not give the kind's words for no manifest: $(cat "$work/check")"
  rm -rf "$dir"
}

# The words each kind's extension gets: no manifest, then an ID not allowed.
kind allowed_origins chromium $ID "$H/.config/nimbus browser/NativeMessagingHosts" $OTHER \
  "Specified native messaging host not found." "Access to the specified native messaging host is forbidden."
kind allowed_extensions firefox $ADDON "$H/.nimbus/native-messaging-hosts" other@tolvane.test \
  "No such native application com.tolvane.launcher" "No such native application com.tolvane.launcher"

# A relative folder is the one under where the install ran, named whole.
if (cd "$H" && env -u XDG_CONFIG_HOME -u CHROME_CONFIG_HOME HOME="$H" CFFIXED_USER_HOME="$H" "$tool" \
      --manifest-dir rel/./hosts/ --kind firefox --extension-id $ADDON --into "$work/host" > "$work/out" 2>&1); then
  [ "$(manifests)" = "$H/rel/hosts/com.tolvane.launcher.json" ] ||
    fail "a relative --manifest-dir wrote $(manifests)"
  grep -q "installed $H/rel/hosts/com.tolvane.launcher.json" "$work/out" ||
    fail "a relative --manifest-dir is not named whole: $(cat "$work/out")"
else
  fail "a relative --manifest-dir: the install fails: $(cat "$work/out")"
fi

# make's MANIFEST_DIR and KIND reach the installer: its uninstall removes
# the manifest the relative install above wrote; MANIFEST_DIR alone is refused.
build=$(dirname "$TOLVANE_INSTALL_HOST")
if env -u MAKEFLAGS -u MFLAGS -u XDG_CONFIG_HOME -u CHROME_CONFIG_HOME HOME="$H" CFFIXED_USER_HOME="$H" \
    make -C "$top" uninstall-host BUILD="$build" MANIFEST_DIR="$H/rel/hosts" > "$work/out" 2>&1; then
  fail "make uninstall-host MANIFEST_DIR=... without KIND is accepted: $(cat "$work/out")"
fi
grep -q "needs --kind chromium or --kind firefox" "$work/out" ||
  fail "make uninstall-host MANIFEST_DIR=... without KIND does not say to give the kind: $(cat "$work/out")"
env -u MAKEFLAGS -u MFLAGS -u XDG_CONFIG_HOME -u CHROME_CONFIG_HOME HOME="$H" CFFIXED_USER_HOME="$H" \
  make -C "$top" uninstall-host BUILD="$build" MANIFEST_DIR="$H/rel/hosts" KIND=firefox > "$work/out" 2>&1 ||
  fail "make uninstall-host MANIFEST_DIR=... KIND=firefox: $(cat "$work/out")"
[ -z "$(manifests)" ] || fail "make uninstall-host MANIFEST_DIR=... KIND=firefox left $(manifests)"

if [ "$failures" -eq 0 ]; then
  echo "install-host --manifest-dir: all checks passed"
  exit 0
fi
exit 1
