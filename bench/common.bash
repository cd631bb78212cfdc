# Shared pieces of the benchmark scripts; sourced, not run. Expects $root (the
# repository) and $build (the build folder) to be set.

# A value of the build's CMake cache.
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }

# A free loopback port: bind port 0 and read back what the system chose.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# make_install_root DIR KEY_SUFFIX: an installation root for the service built
# with this build's settings: the executable two levels below it, the page, and
# a release configuration that the build accepts, whose publishable key is the
# build's prefix followed by KEY_SUFFIX.
make_install_root() {
  local dir=$1 key_suffix=$2
  mkdir -p "$dir/bin/x" "$dir/desktop"
  cp "$build/quiltarium-service" "$dir/bin/x/quiltarium-service"
  cp "$build/desktop/Quiltarium.html" "$dir/desktop/Quiltarium.html"
  cat > "$dir/desktop/config.json" <<JSON
{"supabaseUrl": "$(cache_value QUILTARIUM_SUPABASE_URL)", "websiteUrl": "$(cache_value QUILTARIUM_WEBSITE_URL)",
 "paddleEnvironment": "production", "googleEnabled": true, "applicationCheckoutEnabled": true,
 "publishableKey": "$(cache_value QUILTARIUM_PUBLISHABLE_KEY_PREFIX)$key_suffix", "paddleClientToken": "$(cache_value QUILTARIUM_PADDLE_TOKEN_PREFIX)bench"}
JSON
}

# bench_row FIGURE VALUE TARGET UNIT [ANCHOR_VALUE ANCHOR_NAME]
# One row of the table scripts/bench prints at the end: the measured median, its
# target and, where there is one, the anchor measured side by side in the same run.
# UNIT "ms" or "MB": the row holds when VALUE < TARGET; "%": when VALUE >= TARGET.
bench_row() {
  [ -n "${QUILTARIUM_BENCH_TABLE:-}" ] || return 0
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" "${5:-}" "${6:-}" >> "$QUILTARIUM_BENCH_TABLE"
}
