#!/bin/sh
# make install-host on a clean build folder: the launcher and the installer
# built, nothing else (no test, no benchmark, no test framework needed), and
# the launcher installed beside the server.
set -u
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
work=$(cd "$work" && pwd -P)
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
mkdir -p "$work/home" "$work/profile" "$work/project/host"
cp "$top/examples/server.py" "$work/project/host/server.py"
if ! env -u MAKEFLAGS -u MFLAGS HOME="$work/home" CFFIXED_USER_HOME="$work/home" make -C "$top" install-host \
    BUILD="$work/build" EXTENSION_ID=klpmhmgilfkbahnckmacclnnkaafkhgi INTO="$work/project/host" \
    USER_DATA_DIR="$work/profile" > "$work/said" 2>&1; then
  fail "make install-host: $(tail -20 "$work/said")"
fi
[ -x "$work/project/host/tolvane-launcher" ] || fail "the launcher was not copied beside the server"
[ -f "$work/profile/NativeMessagingHosts/com.tolvane.launcher.json" ] || fail "no manifest was written"
[ -x "$work/build/tolvane-install-host" ] || fail "the installer was not built"
built=$(find "$work/build" -type f -perm -u+x ! -name '*.sh' ! -path '*/CMakeFiles/*' | sed "s|^$work/build/||" | sort)
[ "$built" = "$(printf 'tolvane-install-host\ntolvane-launcher')" ] ||
  fail "make install-host built more than the launcher and the installer: $(echo $built)"
grep -q "TOLVANE_TESTS:BOOL=OFF" "$work/build/CMakeCache.txt" || fail "the build folder was configured with the tests"

# From a home where no browser has run yet, one install for both kinds of
# browser, each named; the uninstall of a profile's manifest by its folder.
mkdir -p "$work/fresh"
env -u MAKEFLAGS -u MFLAGS HOME="$work/fresh" INSTALL_HOST_OS=Linux make -C "$top" install-host \
  BUILD="$work/build" EXTENSION_ID="klpmhmgilfkbahnckmacclnnkaafkhgi launcher@tolvane.test" \
  INTO="$work/project/host" BROWSERS="chromium firefox" > "$work/said" 2>&1 ||
  fail "make install-host BROWSERS=\"chromium firefox\" from a fresh home: $(tail -20 "$work/said")"
for manifest in .config/chromium/NativeMessagingHosts .mozilla/native-messaging-hosts; do
  [ -f "$work/fresh/$manifest/com.tolvane.launcher.json" ] || fail "no manifest in $manifest: $(tail -5 "$work/said")"
done
env -u MAKEFLAGS -u MFLAGS HOME="$work/home" CFFIXED_USER_HOME="$work/home" make -C "$top" uninstall-host \
  BUILD="$work/build" USER_DATA_DIR="$work/profile" > "$work/said" 2>&1 ||
  fail "make uninstall-host USER_DATA_DIR=...: $(tail -20 "$work/said")"
[ -e "$work/profile/NativeMessagingHosts/com.tolvane.launcher.json" ] &&
  fail "make uninstall-host USER_DATA_DIR=... left the profile's manifest: $(tail -5 "$work/said")"

if [ "$failures" -eq 0 ]; then
  echo "make install-host: all checks passed"
  exit 0
fi
exit 1
