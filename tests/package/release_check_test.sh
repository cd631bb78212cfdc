#!/usr/bin/env bash
# The release check of the packaging step, run over installed folders of a test
# build: a configuration this build's service accepts passes, and each one it
# refuses fails the install step with the service's own reason; a build that
# trusts a test certificate authority installs no programs; and CPack makes no
# package of this build.
#
#   release_check_test.sh BUILD SUPABASE_URL WEBSITE_URL KEY_PREFIX TOKEN_PREFIX
set -uo pipefail
build=${1:?build folder}
supabase=${2:?} website=${3:?} key_prefix=${4:?} token_prefix=${5:?}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# A configuration from the build's settings, with one member replaced or added:
#   config NAME [MEMBER VALUE_JSON]   (MEMBER "+extra" adds a member)
config() {
  local name=$1 member=${2:-} value=${3:-}
  local -A members=(
    [supabaseUrl]="\"$supabase\"" [websiteUrl]="\"$website\""
    [paddleEnvironment]='"production"' [googleEnabled]=true [applicationCheckoutEnabled]=true
    [publishableKey]="\"${key_prefix}Quiltarium_test-key1\"" [paddleClientToken]="\"${token_prefix}abc123\"")
  [ -n "$member" ] && members[$member]=$value
  local text="" key
  for key in "${!members[@]}"; do text+="${text:+, }\"$key\": ${members[$key]}"; done
  mkdir -p "$work/$name/desktop"
  printf '{%s}\n' "$text" > "$work/$name/desktop/config.json"
}

# Prints text with its line breaks and runs of spaces as single spaces (CMake
# wraps its error messages).
flat() { tr -s ' \n' '  ' <<<"$1"; }

# Runs the release check component over the folder NAME; prints its output.
check() {
  local output status
  output=$(cmake --install "$build" --component release_check --prefix "$work/$1" 2>&1)
  status=$?
  flat "$output"
  return $status
}

# Accepted: exactly this build's production configuration.
config valid
if ! output=$(check valid); then fail "valid configuration refused: $output"; fi

# Refused, each with the reason the service gives at start-up.
cases=(
  "extra-member|+extra|1|Release configuration must contain only reviewed public fields"
  "google-as-number|googleEnabled|1|Unexpected production service configuration"
  "trailing-slash|supabaseUrl|\"$supabase/\"|Unexpected production service configuration"
  "other-website|websiteUrl|\"https://www.example.com\"|Unexpected production service configuration"
  "sandbox|paddleEnvironment|\"sandbox\"|Unexpected production service configuration"
  "bare-key-prefix|publishableKey|\"$key_prefix\"|Only a Supabase public publishable key may be bundled"
  "secret-key|publishableKey|\"sb_secret_abc\"|Only a Supabase public publishable key may be bundled"
  "token-with-dash|paddleClientToken|\"${token_prefix}abc-123\"|A production Paddle public client token is required"
  "sandbox-token|paddleClientToken|\"test_abc123\"|A production Paddle public client token is required"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r name member value reason <<<"$entry"
  config "$name" "$member" "$value"
  if output=$(check "$name"); then
    fail "$name: the release check passed"
  elif [[ "$output" != *"fails this build's release check"*"$reason"* ]]; then
    fail "$name: expected \"$reason\" in: $output"
  fi
done

# Not JSON, and no configuration at all.
mkdir -p "$work/not-json/desktop" "$work/missing/desktop"
printf '{"supabaseUrl": ' > "$work/not-json/desktop/config.json"
for name in not-json missing; do
  if output=$(check "$name"); then fail "$name: the release check passed"
  elif [[ "$output" != *"fails this build's release check"* ]]; then fail "$name: unexpected output: $output"; fi
done

# The programs of a build that trusts a test CA are never installed.
output=$(cmake --install "$build" --component programs --prefix "$work/programs" 2>&1)
status=$?
output=$(flat "$output")
if [ "$status" = 0 ]; then
  fail "the programs of a test build were installed"
elif [[ "$output" != *"trusts the test certificate authority"* ]]; then
  fail "programs: unexpected output: $output"
fi
[ -e "$work/programs/bin" ] && fail "programs: bin/ was created"

# CPack makes no package of this build.
mkdir -p "$work/cpack"
output=$(cd "$work/cpack" && cpack --config "$build/CPackConfig.cmake" -B "$work/cpack" 2>&1)
status=$?
output=$(flat "$output")
if [ "$status" = 0 ]; then
  fail "cpack packaged a test build: $output"
elif [[ "$output" != *"fails this build's release check"* && "$output" != *"trusts the test certificate authority"* ]]; then
  fail "cpack: unexpected output: $output"
fi
packages=$(find "$work/cpack" -maxdepth 1 \( -name '*.tar.gz' -o -name '*.zip' \) | wc -l)
[ "$packages" = 0 ] || fail "cpack left $packages package(s)"

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "release check: all cases behave"
