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

jobs=$(nproc)

echo "== formatting (.clang-format)"
find hostapi common backend relay extension host tests bench \( -name '*.cpp' -o -name '*.h' \) -print0 |
  xargs -0 clang-format --dry-run --Werror

run_suite() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_WERROR=ON "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600
}

echo "== plain build"
run_suite build/ci-plain

echo "== braces on every body (.clang-tidy)"
bash scripts/tidy.sh build/ci-plain

echo "== address and undefined-behaviour sanitizers"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite build/ci-asan -DCORVANE_SANITIZE=address,undefined

# ---- Reliability checks (fuzzing and races) ---------------------------------
echo "== fuzz targets, smoke length (20 s each, side by side)"
bash scripts/fuzz.sh 20

echo "== thread sanitizer: the concurrency tests"
# clang: GCC 12 refuses Asio's atomic fences under -fsanitize=thread with -Werror.
cmake -S . -B build/ci-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_WERROR=ON \
  -DCMAKE_CXX_COMPILER=clang++ -DCORVANE_SANITIZE=thread
cmake --build build/ci-tsan -j "$jobs" --target corvane_unit_tests corvane_host_unit_tests \
  isapi-host corvane_testlogs corvane_echo corvane_echo_refuse corvane_echo_noterm corvane_fixed
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build/ci-tsan -L concurrency --output-on-failure --timeout 600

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
