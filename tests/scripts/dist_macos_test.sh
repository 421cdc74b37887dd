#!/bin/sh
# The Mac archive that make dist wrote, read here as a Mac would load it: each
# tool a universal Mach-O of arm64 and x86_64, each slice signed (its page
# hashes matching its bytes), built for macOS 11, linked against nothing but
# /usr/lib/libSystem.B.dylib and /usr/lib/libc++.1.dylib; then the Homebrew
# formula written from it. Load commands through llvm-objdump (Debian's llvm).
#   dist_macos_test.sh DIST_DIR
set -u
[ $# -eq 1 ] || { echo "usage: dist_macos_test.sh DIST_DIR" >&2; exit 2; }
dist=$(cd "$1" && pwd)
top=$(cd "$(dirname "$0")/../.." && pwd)
version=$("$top/scripts/version")
objdump=$(command -v llvm-objdump || command -v llvm-objdump-14) ||
  { echo "dist-macos: skipped: no llvm-objdump (Debian's llvm) to read Mach-O load commands"; exit 0; }
lipo=$(command -v llvm-lipo || command -v llvm-lipo-14) ||
  { echo "dist-macos: skipped: no llvm-lipo (Debian's llvm)"; exit 0; }
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
name="tolvane-launcher-$version-macos-universal"
archive="$dist/$name.tar.gz"
[ -f "$archive" ] || { echo "FAIL: no $archive: run make dist"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tar -C "$work" -xzf "$archive" || { echo "FAIL: $archive does not unpack"; exit 1; }
listed=$(cd "$work/$name" && find . -type f | sort | tr '\n' ' ')
[ "$listed" = "./LICENSE ./README.md ./example/server.py ./tolvane-install-host ./tolvane-launcher ./tolvane-nm " ] ||
  fail "the archive holds $listed"

for t in tolvane-launcher tolvane-install-host tolvane-nm; do
  file="$work/$name/$t"
  archs=$("$lipo" -archs "$file" 2> /dev/null | tr -s ' \n' '\n\n' | grep . | sort | tr '\n' ' ')
  [ "$archs" = "arm64 x86_64 " ] || fail "$t holds the architectures '$archs', not arm64 and x86_64"
  for arch in arm64 x86_64; do
    "$objdump" --macho --private-headers --arch="$arch" "$file" > "$work/headers" 2>&1 ||
      { fail "$t ($arch): llvm-objdump cannot read it: $(cat "$work/headers")"; continue; }
    grep -q "^MH_MAGIC_64 .* EXECUTE " "$work/headers" ||
      fail "$t ($arch) is not an executable"
    grep -q "cmd LC_CODE_SIGNATURE" "$work/headers" || fail "$t ($arch) has no LC_CODE_SIGNATURE"
    # LC_BUILD_VERSION: the platform macOS (1) and minos 11.0.
    awk '/cmd LC_BUILD_VERSION/ {b=1} b && /platform/ {p=$2} b && /minos/ {m=$2; exit} END {exit !(p == "macos" && m == "11.0")}' \
      "$work/headers" || fail "$t ($arch) is not built for macOS 11.0: $(grep -A4 LC_BUILD_VERSION "$work/headers")"
    dylibs=$(awk '/cmd LC_(LOAD|LOAD_WEAK|REEXPORT|LAZY_LOAD)_DYLIB/ {d=1; next} d && /name / {print $2; d=0}' "$work/headers" |
      sort | tr '\n' ' ')
    case $dylibs in
      "/usr/lib/libSystem.B.dylib " | "/usr/lib/libSystem.B.dylib /usr/lib/libc++.1.dylib " | \
        "/usr/lib/libc++.1.dylib /usr/lib/libSystem.B.dylib ") ;;
      *) fail "$t ($arch) links against '$dylibs', not only the system's libSystem and libc++" ;;
    esac
    grep -q "cmd LC_RPATH" "$work/headers" && fail "$t ($arch) has a run path: $(grep -A2 LC_RPATH "$work/headers")"
  done
  "$top/scripts/macho-sign" --verify "$file" > "$work/verified" ||
    fail "$t: a slice's signature does not match its bytes: $(cat "$work/verified")"
  [ "$(grep -c ': signed ad hoc, ' "$work/verified")" -eq 2 ] || fail "$t: not both slices signed: $(cat "$work/verified")"
done

# The verification fails a slice changed after signing: one byte of arm64's code.
cp "$work/$name/tolvane-nm" "$work/changed"
offset=$("$objdump" --macho --universal-headers "$work/changed" |
  awk '/cputype CPU_TYPE_ARM64/ {a=1} a && /^ *offset / {print $2; exit}')
printf '\377' | dd of="$work/changed" bs=1 seek=$((offset + 20000)) conv=notrunc 2> /dev/null
"$top/scripts/macho-sign" --verify "$work/changed" > /dev/null &&
  fail "a slice changed after signing still verifies"
# The signer's form is zig's: re-signing the arm64 slice, which zig's linker
# signed, gives back its bytes exactly.
"$lipo" -thin arm64 "$work/$name/tolvane-launcher" -output "$work/arm64"
cp "$work/arm64" "$work/arm64.resigned"
"$top/scripts/macho-sign" "$work/arm64.resigned" tolvane-launcher
cmp -s "$work/arm64" "$work/arm64.resigned" ||
  fail "scripts/macho-sign does not sign as zig's linker does: its arm64 signature differs"

# The formula names this archive, at its URL, with the sum of the bytes just built.
formula="$top/Formula/tolvane-launcher.rb"
sum=$(cd "$dist" && sha256sum "$name.tar.gz" | cut -d ' ' -f 1)
grep -q "^  url \"https://.*/$name.tar.gz\"\$" "$formula" || fail "the formula does not name $name.tar.gz: $(grep url "$formula")"
grep -q "^  sha256 \"$sum\"\$" "$formula" || fail "the formula's sum is not the archive's $sum: $(grep sha256 "$formula")"
grep -q "^$sum  $name.tar.gz\$" "$dist/SHA256SUMS" || fail "SHA256SUMS does not hold the Mac archive's sum"
grep -q "^  version \"$version\"\$" "$formula" || fail "the formula's version is not $version"
grep -q "tolvane-install-host --into <your launcher folder> --extension-id <your extension ID>" "$formula" ||
  fail "the formula's caveat is not the install line"
if command -v ruby > /dev/null; then
  ruby -c "$formula" > "$work/ruby" 2>&1 || fail "the formula is not Ruby: $(cat "$work/ruby")"
else
  echo "dist-macos: skipped: the formula's Ruby syntax: no ruby here (Debian's ruby)"
fi

[ "$failures" -eq 0 ] && echo "dist-macos: the Mac archive and the formula: all checks passed"
[ "$failures" -eq 0 ]
