#!/bin/sh
# scripts/extension-key: a new key's ID as the key line gives it, read back
# from a manifest, and the refusals. That Chromium gives the same IDs is the
# browser test's to show.
set -u
top=$(cd "$(dirname "$0")/../.." && pwd)
tool="$top/scripts/extension-key"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

"$tool" new "$work/key.pem" > "$work/made" 2>&1 || fail "new: $(cat "$work/made")"
key=$(sed -n 's/^  "key": "\(.*\)",$/\1/p' "$work/made")
id=$(sed -n 's/^its ID: \([a-p]\{32\}\)$/\1/p' "$work/made")
[ -n "$key" ] && [ -n "$id" ] || fail "new did not print a key line and an ID: $(cat "$work/made")"
[ "$(ls -l "$work/key.pem" | cut -c1-10)" = "-rw-------" ] || fail "the key pair can be read by others: $(ls -l "$work/key.pem")"
printf '{\n  "name": "x",\n  "key": "%s",\n  "version": "1"\n}\n' "$key" > "$work/manifest.json"
[ "$("$tool" id "$work/manifest.json")" = "$id" ] || fail "id reads another ID than new printed"
# The test extension's key and the ID its browser test expects.
[ "$("$tool" id "$top/examples/extension/manifest.json")" = klpmhmgilfkbahnckmacclnnkaafkhgi ] ||
  fail "id of the test extension"

grep -q "^the key pair is in $work/key.pem " "$work/made" || fail "new does not say where the key went: $(cat "$work/made")"
# Unless a file is given, the key goes outside the clone, and says where.
mkdir -p "$work/home"
(cd "$top" && env -u XDG_CONFIG_HOME HOME="$work/home" "$tool" new) > "$work/made" 2>&1 || fail "new without a file: $(cat "$work/made")"
[ -f "$work/home/.config/tolvane/extension-key.pem" ] && [ ! -e "$top/extension-key.pem" ] ||
  fail "new without a file did not write to the home's config folder: $(cat "$work/made")"
grep -q "^the key pair is in $work/home/.config/tolvane/extension-key.pem " "$work/made" ||
  fail "new without a file does not say where the key went: $(cat "$work/made")"
cp "$work/key.pem" "$work/before"
"$tool" new "$work/key.pem" > /dev/null 2>&1 && fail "new overwrote an existing key file"
cmp -s "$work/before" "$work/key.pem" || fail "new changed an existing key file"
printf '{"name": "no key"}\n' > "$work/keyless.json"
"$tool" id "$work/keyless.json" > /dev/null 2> "$work/err" && fail "id of a manifest without a key succeeded"
grep -q "no \"key\"" "$work/err" || fail "id without a key does not say so: $(cat "$work/err")"
# Keys that are not the base64 of a public key and nothing more: what|key.
# The good key cut or lengthened within base64's letters, so that only the
# check of the whole refuses it.
good=$(printf '%s' "$key" | sed 's/=*$//')
while IFS='|' read -r what bad; do
  printf '{"name": "x", "key": "%s"}\n' "$bad" > "$work/garbled.json"
  "$tool" id "$work/garbled.json" > /dev/null 2> "$work/err" && fail "id of $what succeeded"
  grep -q "not base64 of a public key" "$work/err" || fail "id of $what does not say so: $(cat "$work/err")"
done <<TABLE
padding alone|====
padding inside|$(printf '%s' "$good" | cut -c1-20)=$(printf '%s' "$good" | cut -c22-)
a whole group of junk after it|${key}AAAA
junk after its padding|${key}AA==
the base64 of text|$(printf 'no key at all' | openssl base64 -A)
the base64 of a private key|$(openssl rsa -in "$work/key.pem" -outform DER 2> /dev/null | openssl base64 -A)
TABLE
"$tool" id "$work/nothing.json" > /dev/null 2>&1 && fail "id of a missing file succeeded"
"$tool" > /dev/null 2>&1; [ $? -eq 2 ] || fail "no arguments is not a usage error"

if [ "$failures" -eq 0 ]; then
  echo "extension-key: all checks passed"
  exit 0
fi
exit 1
