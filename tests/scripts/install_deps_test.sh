#!/bin/sh
# scripts/install-deps as a Mac runs it, on any system: stubs for what only a
# Mac has (uname, xcode-select, brew) stand first on PATH. A fresh install,
# everything present, a failing brew, and no Homebrew at all: each says what
# it did and exits as it should, and none reaches Debian's tools.
#   tests/scripts/install_deps_test.sh
set -u
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "install-deps test: $*" >&2; failed=1; }

stub() {  # stub FOLDER NAME BODY
  printf '#!/bin/sh\n%s\n' "$3" > "$1/$2"
  chmod +x "$1/$2"
}
# A Mac: brew lists what $work/have names, installs by adding to it, or fails
# when $work/broken exists; dpkg-query and apt-get must never be reached.
mac() {  # mac FOLDER [with-brew]
  mkdir -p "$1"
  stub "$1" uname 'echo Darwin'
  stub "$1" xcode-select 'echo /Library/Developer/CommandLineTools'
  stub "$1" id 'echo 501'
  stub "$1" dpkg-query "echo dpkg-query reached >> '$work/reached'; exit 1"
  stub "$1" apt-get "echo apt-get reached >> '$work/reached'; exit 1"
  [ "${2:-}" = with-brew ] && stub "$1" brew "
case \$1 in
  list) grep -qx \"\$3\" '$work/have' 2>/dev/null ;;
  install) [ -e '$work/broken' ] && { echo 'Error: no bottle for cmake' >&2; exit 1; }
           shift; for f; do echo \"\$f\" >> '$work/have'; done ;;
esac"
}
mac "$work/bin" with-brew
mac "$work/nobrew"

run() {  # run BIN -> $work/said, $status
  PATH="$1:/usr/bin:/bin" "$top/scripts/install-deps" --for "the build" cmake g++ make libgtest-dev \
    nlohmann-json3-dev strace > "$work/said" 2>&1
  status=$?
}

run "$work/bin"
[ "$status" -eq 0 ] || fail "a fresh install exits $status: $(cat "$work/said")"
grep -q "installing cmake googletest nlohmann-json for the build (brew install)" "$work/said" ||
  fail "a fresh install does not say what it installs: $(cat "$work/said")"

run "$work/bin"
[ "$status" -eq 0 ] || fail "with everything present it exits $status: $(cat "$work/said")"
[ -s "$work/said" ] && fail "with everything present it says: $(cat "$work/said")"

rm -f "$work/have"
touch "$work/broken"
run "$work/bin"
[ "$status" -eq 1 ] || fail "a failing brew exits $status"
grep -q "no bottle for cmake" "$work/said" || fail "a failing brew's words are not shown: $(cat "$work/said")"

run "$work/nobrew"
[ "$status" -eq 1 ] || fail "without Homebrew it exits $status"
grep -q "Homebrew is not installed.*brew install cmake googletest nlohmann-json" "$work/said" ||
  fail "without Homebrew it does not name the command: $(cat "$work/said")"

[ -e "$work/reached" ] && fail "a Mac reached Debian's tools: $(cat "$work/reached")"
exit "$failed"
