#!/bin/sh
# The Linux archive that make dist wrote for this machine, as a user gets it:
# its sum, its files, then unpacked into a temporary folder and run with a
# PATH that holds python3 alone (no compiler, no CMake, no make, no source
# tree): installed into a launcher folder for a fake home, --check, start,
# status, stop, --uninstall, inside a network namespace of its own (with-port).
#   dist_test.sh DIST_DIR WITH_PORT
set -u
[ $# -eq 2 ] || [ "${3:-}" = --inside ] || { echo "usage: dist_test.sh DIST_DIR WITH_PORT" >&2; exit 2; }
dist=$(cd "$1" && pwd)
with_port=$2
top=$(cd "$(dirname "$0")/../.." && pwd)
version=$("$top/scripts/version")
ID=klpmhmgilfkbahnckmacclnnkaafkhgi
ADDON=launcher@tolvane.test
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

if [ "${3:-}" != --inside ]; then
  if [ "$(uname -s)" != Linux ]; then
    echo "dist: skipped: the Linux archive runs on Linux only"
    exit 0
  fi
  arch=$(uname -m)
  archive="tolvane-launcher-$version-linux-$arch.tar.gz"
  [ -f "$dist/$archive" ] || { echo "FAIL: no $dist/$archive: run make dist"; exit 1; }
  (cd "$dist" && sha256sum --check --ignore-missing --quiet SHA256SUMS) || fail "SHA256SUMS does not match the archives"
  for target in macos-universal linux-x86_64 linux-aarch64; do
    grep -q "^[0-9a-f]\{64\}  tolvane-launcher-$version-$target.tar.gz\$" "$dist/SHA256SUMS" ||
      fail "SHA256SUMS has no line for the $target archive: $(cat "$dist/SHA256SUMS")"
  done
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  chmod 755 "$work"
  name="tolvane-launcher-$version-linux-$arch"
  tar -C "$work" -xzf "$dist/$archive" || { echo "FAIL: $archive does not unpack"; exit 1; }
  listed=$(cd "$work/$name" && find . -type f | sort | tr '\n' ' ')
  [ "$listed" = "./LICENSE ./README.md ./example/server.py ./tolvane-install-host ./tolvane-launcher ./tolvane-nm " ] ||
    fail "the archive holds $listed"
  grep -q "^Copyright (c) 2026 the tolvane authors\$" "$work/$name/LICENSE" && grep -q "^MIT License" "$work/$name/LICENSE" ||
    fail "the archive's LICENSE is not the MIT licence of the tolvane authors"
  for said in "xattr -d com.apple.quarantine" "sha256sum --check" "--uninstall" "--into <your launcher folder>" \
    "notarized but not stapled" "tolvane-launcher $version"; do
    grep -qF -- "$said" "$work/$name/README.md" || fail "the archive's README does not say '$said'"
  done
  # Static: no program interpreter (PT_INTERP), so no loader or library of the build machine's.
  for t in tolvane-launcher tolvane-install-host tolvane-nm; do
    python3 - "$work/$name/$t" <<'EOF' || fail "$t is not a static executable"
import struct, sys
b = open(sys.argv[1], "rb").read()
assert b[:4] == b"\x7fELF" and b[4] == 2, "not a 64-bit ELF file"
phoff, = struct.unpack_from("<Q", b, 32)
phentsize, phnum = struct.unpack_from("<HH", b, 54)
types = [struct.unpack_from("<I", b, phoff + i * phentsize)[0] for i in range(phnum)]
sys.exit(1 if 3 in types or 2 in types else 0)  # PT_INTERP, PT_DYNAMIC
EOF
  done
  # The PATH the tools run with: python3 alone, for the example server.
  mkdir -p "$work/bin" "$work/home" "$work/project/host" "$work/elsewhere"
  # The interpreter itself: a python3 on PATH may be a script that needs a shell.
  ln -s "$(python3 -c 'import os, sys; print(os.path.realpath(sys.executable))')" "$work/bin/python3"
  for tool in cc c++ gcc g++ clang cmake make ld; do
    env -i PATH="$work/bin" /bin/sh -c "command -v $tool" > /dev/null && fail "$tool is on the test's PATH"
  done
  cp "$work/$name/example/server.py" "$work/project/host/server.py"
  "$with_port" "$0" "$dist" "$with_port" --inside "$work" "$name" "$version"
  status=$?
  [ "$status" -eq 77 ] && exit 77
  [ "$status" -eq 0 ] || failures=$((failures + 1))
  [ "$failures" -eq 0 ] && echo "dist: the Linux archive: all checks passed"
  [ "$failures" -eq 0 ]
  exit
fi

# Inside the namespace: the tools from the unpacked folder, nothing else.
work=$4 name=$5 version=$6
here="$work/$name"
host="$work/project/host"
manifest="$work/home/.config/chromium/NativeMessagingHosts/com.tolvane.launcher.json"
addon_manifest="$work/home/.mozilla/native-messaging-hosts/com.tolvane.launcher.json"
cd "$work/elsewhere" || exit 1
# run TOOL ARGS...: an archive's tool with the bare PATH and the fake home.
run() {
  tool=$1
  shift
  env -i PATH="$work/bin" HOME="$work/home" "$here/$tool" "$@"
}
# frame JSON: JSON with the 4-byte length before it, as a browser sends it (under 256 bytes).
frame() {
  printf "$(printf '\\%03o' "${#1}")\\000\\000\\000%s" "$1"
}

for t in tolvane-launcher tolvane-install-host tolvane-nm; do
  said=$(run "$t" --version)
  [ "$said" = "$t $version" ] || fail "$t --version says '$said', not '$t $version'"
done
# Only an argv[1] of --version is one: the browsers' own arguments still get a reply.
for args in "chrome-extension://$ID/" "$manifest $ADDON" "--version-not"; do
  # shellcheck disable=SC2086
  reply=$(frame '{"command":"status"}' | env -i PATH="$work/bin" "$here/tolvane-launcher" $args | tail -c +5)
  case $reply in
    *'"running": false'*) ;;
    *) fail "the launcher run with '$args' does not answer a status: '$reply'" ;;
  esac
done

run tolvane-install-host --into "$host" --browser chromium --browser firefox --extension-id $ID \
  --extension-id $ADDON > "$work/said" 2>&1 || fail "the install failed: $(cat "$work/said")"
grep -q "copied $here/tolvane-launcher to $host/tolvane-launcher" "$work/said" ||
  fail "the install does not copy the launcher from beside itself: $(cat "$work/said")"
cmp -s "$here/tolvane-launcher" "$host/tolvane-launcher" || fail "the launcher copied is not the archive's"
for m in "$manifest" "$addon_manifest"; do
  grep -q "\"path\": \"$host/tolvane-launcher\"" "$m" 2> /dev/null || fail "$m does not name $host/tolvane-launcher"
  grep -q "\"description\": \".*(version $version)\"" "$m" || fail "$m's description does not name version $version"
done

run tolvane-install-host --check --browser chromium --browser firefox --extension-id $ID --extension-id $ADDON \
  > "$work/check" 2>&1 || fail "--check finds faults: $(cat "$work/check")"
grep -q "install-host: every browser checked is wired" "$work/check" || fail "--check is not green: $(cat "$work/check")"

ask() {
  run tolvane-nm "$host/tolvane-launcher" "{\"command\":\"$1\"}"
}
ask start > "$work/reply" || fail "start: $(cat "$work/reply")"
grep -q '"ok": true' "$work/reply" && grep -q '"running": true' "$work/reply" || fail "start: $(cat "$work/reply")"
ask status > "$work/reply"
grep -q '"running": true, "pid": [0-9]' "$work/reply" || fail "status after start: $(cat "$work/reply")"
ask stop > "$work/reply"
grep -q '"ok": true' "$work/reply" && grep -q '"stopped_pid": [0-9]' "$work/reply" || fail "stop: $(cat "$work/reply")"
ask status > "$work/reply"
grep -q '"running": false' "$work/reply" || fail "status after stop: $(cat "$work/reply")"

run tolvane-install-host --uninstall --browser chromium --browser firefox > "$work/said" 2>&1 ||
  fail "--uninstall failed: $(cat "$work/said")"
[ -e "$manifest" ] || [ -e "$addon_manifest" ] && fail "--uninstall left a manifest: $(cat "$work/said")"
[ "$failures" -eq 0 ]
