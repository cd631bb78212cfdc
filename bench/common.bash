# Shared pieces of the shell benchmarks; sourced, not run. Expects $root (the
# repository) and $build (the build folder) to be set. Each piece is the Python
# benchmark module's (bench/bench_common.py), so that it exists once.

# A value of the build's CMake cache.
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }

# A free loopback port.
free_port() { python3 "$root/bench/bench_common.py" free-port; }

# make_install_root DIR KEY_SUFFIX: an installation root for the service of this
# build, with a release configuration that the build accepts, whose publishable
# key is the build's prefix followed by KEY_SUFFIX.
make_install_root() { python3 "$root/bench/bench_common.py" install-root "$1" "$build" "$2"; }

# bench_row FIGURE VALUE TARGET UNIT [ANCHOR_VALUE ANCHOR_NAME]: one row of the
# table scripts/bench prints at the end (see bench_row in bench/bench_common.py).
bench_row() { python3 "$root/bench/bench_common.py" row "$@"; }
