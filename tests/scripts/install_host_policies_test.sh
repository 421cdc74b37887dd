#!/bin/sh
# --check under an administrator's native messaging policies: its findings,
# their fixes and what it passes over, for policy files that the test writes
# into /etc/chromium/policies and /etc/opt/chrome/policies. Root only, in a
# mount namespace of the test's own whose /etc is an overlay (its upper
# folder a temporary one: the machine's /etc is never written), and a private
# network namespace, where the check's own runs of the launcher stay.
# What the browser answers is tried in Chromium itself, tests/e2e/policies.test.mjs.
#   install_host_policies_test.sh LAUNCHER INSTALL_HOST_TOOL
set -u
umask 022
SKIP=77
if [ -z "${POLICY_TEST_WORK:-}" ]; then
  if [ "$(uname -s)" != Linux ] || [ "$(id -u)" -ne 0 ] || ! unshare -m -n true 2> /dev/null; then
    echo "install-host policies: skipped: the test writes /etc/chromium/policies in a mount namespace of its own, which takes Linux and root"
    exit $SKIP
  fi
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  work=$(cd "$work" && pwd -P)
  mkdir "$work/upper" "$work/work"
  POLICY_TEST_WORK=$work unshare -m -n --propagation private sh -c '
    mount -t overlay overlay -o "lowerdir=/etc,upperdir=$POLICY_TEST_WORK/upper,workdir=$POLICY_TEST_WORK/work" /etc &&
      ip link set lo up && exec "$0" "$@"' "$0" "$@"
  exit $?
fi

work=$POLICY_TEST_WORK
# Nothing is written unless /etc here is the overlay mounted above.
awk '$5 == "/etc" { fs = $(NF - 2) } END { exit fs == "overlay" ? 0 : 1 }' /proc/self/mountinfo || {
  echo "FAIL: /etc is not the test's own overlay; not writing to it"
  exit 1
}
top=$(cd "$(dirname "$0")/../.." && pwd)
tool="$top/scripts/install-host"
TOLVANE_INSTALL_HOST=$2
export TOLVANE_INSTALL_HOST
failures=0
ID=klpmhmgilfkbahnckmacclnnkaafkhgi
H="$work/home"
host="$work/project/host"
mkdir -p "$H" "$work/profile" "$host"
cp "$top/examples/server.py" "$host/server.py"
PROHIBITED="Access to the native messaging host was disabled by the system administrator."
NOT_FOUND="Specified native messaging host not found."
CHROMIUM_POLICIES=/etc/chromium/policies
SYSTEM_MANIFEST=/etc/chromium/native-messaging-hosts/com.tolvane.launcher.json
USER_MANIFEST="$work/profile/NativeMessagingHosts/com.tolvane.launcher.json"

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

run() {
  env -u XDG_CONFIG_HOME -u CHROME_CONFIG_HOME HOME="$H" "$tool" "$@"
}

# policy LEVEL NAME TEXT [FOLDER]: one policy file; none at all with "policy none".
policy() {
  if [ "$1" = none ]; then
    rm -rf "$CHROMIUM_POLICIES" /etc/opt/chrome/policies
    return
  fi
  mkdir -p "${4:-$CHROMIUM_POLICIES}/$1"
  printf '%s' "$3" > "${4:-$CHROMIUM_POLICIES}/$1/$2"
}

# check_as BROWSER: --check of the profile as BROWSER, its output in $work/check; its exit status.
check_as() {
  run --check --browser "$1" --user-data-dir "$work/profile" --extension-id $ID > "$work/check" 2>&1
}

# has TEXT WHAT: the check's output holds the line TEXT, whole.
has() {
  grep -qxF -- "$1" "$work/check" || fail "$2: no line '$1' in:
$(cat "$work/check")"
}

run --launcher "$1" --into "$host" --browser chromium --user-data-dir "$work/profile" --extension-id $ID > /dev/null ||
  fail "the install for the profile failed"

# Catches: the wildcard not taken for every host; a green check under a refusal.
policy none
policy managed a.json '{"NativeMessagingBlocklist": ["*"]}'
check_as chromium && fail "--check is green under a blocklist of every host"
has "profile: FAULT: the administrator's policy NativeMessagingBlocklist [\"*\"] ($CHROMIUM_POLICIES/managed/a.json) blocks every host, and no NativeMessagingAllowlist names com.tolvane.launcher (the extension gets \"$PROHIBITED\"); ask the administrator for a NativeMessagingAllowlist entry naming com.tolvane.launcher (a mandatory policy, beside the blocklist)" "blocklist *"
has "profile: prediction: \"$PROHIBITED\"" "blocklist *"

# Catches: an allowlist entry Chromium drops taken as allowing; the entry dropped without a word.
policy managed a.json '{"NativeMessagingBlocklist": ["*"], "NativeMessagingAllowlist": ["COM.TOLVANE.LAUNCHER"]}'
check_as chromium && fail "--check is green with an allowlist entry in capitals"
has "profile: note: NativeMessagingAllowlist in $CHROMIUM_POLICIES/managed/a.json: the entry \"COM.TOLVANE.LAUNCHER\" is not a host name (a-z, 0-9, _ and single dots), and the browser drops it" "allowlist in capitals"
has "profile: prediction: \"$PROHIBITED\"" "allowlist in capitals"

# Catches: another browser's policy folder read: Chrome's blocklist is not Chromium's.
policy none
policy managed a.json '{"NativeMessagingBlocklist": ["*"]}' /etc/opt/chrome/policies
check_as chrome
has "profile: prediction: \"$PROHIBITED\"" "chrome's blocklist, for chrome"
check_as chromium || fail "chrome's blocklist refused chromium: $(cat "$work/check")"
has "profile: ok: no mandatory policy limits native messaging hosts (looked in $CHROMIUM_POLICIES/managed)" "chrome's blocklist, for chromium"

# Catches: a file that is not JSON taken as setting nothing without a word,
# or as spoiling the others; a recommended policy taken as mandatory.
policy none
policy managed a.json '{"NativeMessagingBlocklist": ["*"],}'
policy managed b.json '{"NativeMessagingBlocklist": '
policy recommended r.json '{"NativeMessagingUserLevelHosts": false}'
check_as chromium && fail "--check is green under a blocklist with a trailing comma"
grep -q "^profile: note: $CHROMIUM_POLICIES/managed/b.json is not JSON to the browser (.*): it passes over the file$" "$work/check" ||
  fail "a file that is not JSON is not named: $(cat "$work/check")"
has "profile: note: a recommended native messaging policy is set ($CHROMIUM_POLICIES/recommended/r.json): the browser applies these only when mandatory, so it changes nothing" "recommended"
has "profile: prediction: \"$PROHIBITED\"" "a trailing comma"

# Catches: a per-user manifest taken where the policy allows system-wide ones
# only; a fix that is not the --system install with the values known.
policy none
policy managed a.json '{"NativeMessagingUserLevelHosts": false}'
check_as chromium && fail "--check is green with per-user hosts off and no system-wide manifest"
has "profile: FAULT: the policy NativeMessagingUserLevelHosts is false ($CHROMIUM_POLICIES/managed/a.json): the browser reads system-wide manifests only, so $USER_MANIFEST is not read, and $SYSTEM_MANIFEST does not exist (the extension gets \"$NOT_FOUND\"); install system-wide, as root:" "per-user hosts off"
has "profile:   run: sudo $tool --into $host --browser chromium --system --extension-id $ID" "per-user hosts off"
has "profile: prediction: \"$NOT_FOUND\"" "per-user hosts off"

# The fix, run as it is printed (without sudo: the test is root), mends it.
fix=$(sed -n "s|^profile:   run: sudo ||p" "$work/check")
eval "run ${fix#"$tool "}" > /dev/null || fail "the printed --system fix failed: $fix"
[ -e "$SYSTEM_MANIFEST" ] || fail "the --system fix wrote no $SYSTEM_MANIFEST"
check_as chromium || fail "--check after the --system fix is not green: $(cat "$work/check")"
has "profile: note: the policy NativeMessagingUserLevelHosts is false ($CHROMIUM_POLICIES/managed/a.json): the browser reads system-wide manifests only, not $USER_MANIFEST" "the system-wide manifest"
has "profile: ok: the browser takes $SYSTEM_MANIFEST (system)" "the system-wide manifest"

[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "install-host policies: all passed"
