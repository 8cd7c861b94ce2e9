#!/usr/bin/env bash
# Builds everything with warnings as errors and runs the whole test suite, in a
# plain build and again under the address and undefined-behaviour sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."

# Peers the end-to-end tests run against, the Windows cross build and wine,
# clang for the fuzz targets and the checks, the load generators (wrk, ApacheBench), and
# openssl, whose command makes the certificates of the HTTPS tests. Tomcat's jars and
# scripts without the system service (tomcat10-common), a JDK to build its test
# application, and Chromium for the browser check.
bash scripts/install-deps.sh nginx-light haproxy wrk apache2-utils openssl g++-mingw-w64-x86-64 wine64 \
  clang libclang-rt-14-dev clang-format clang-tidy tomcat10-common openjdk-17-jdk-headless chromium
bash scripts/install-deps.sh libnghttp2-dev nghttp2-client python3-h2  # HTTP/2: the library, and clients

jobs=$(nproc)

echo "== formatting (.clang-format)"
find hostapi common backend relay extension host tests bench \( -name '*.cpp' -o -name '*.h' \) -print0 |
  xargs -0 clang-format --dry-run --Werror

# Each build is a preset of CMakePresets.json, in build/<preset>.
run_suite() {
  local preset=$1
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
}

echo "== plain build"
run_suite plain

echo "== braces on every body (.clang-tidy)"
bash scripts/tidy.sh build/plain

echo "== address and undefined-behaviour sanitizers"
run_suite asan

# ---- Reliability checks (fuzzing and races) ---------------------------------
echo "== fuzz targets, smoke length (20 s each, side by side)"
bash scripts/fuzz.sh 20

echo "== thread sanitizer: the concurrency tests"
# clang: GCC 12 refuses Asio's atomic fences under -fsanitize=thread with -Werror.
# The build preset builds what those tests load; the test preset picks them by
# label and runs them one at a time.
cmake --preset tsan
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan

# ---- Deployment -------------------------------------------------------------
echo "== the Debian package: build, then install, serve, rotate and purge in a throwaway root"
# As root (an overlay over / and chroot). The machine check around it shows the
# machine's own corvane package, or a stand-in, and its files untouched.
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo env CMAKE_BUILD_PARALLEL_LEVEL="$jobs" bash tests/package/check-machine-untouched.sh

# ---- Performance (report only) ----------------------------------------------
echo "== benchmark, quick run (figures are reported, never judged here)"
# Fails only when the script breaks or a front answers wrongly, not on speed.
bash bench/run.sh --quick
