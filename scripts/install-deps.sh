#!/usr/bin/env bash
# Installs the Debian 12 packages kova builds and tests with (nothing when all are present),
# then the test data fetched from outside: the span sink's decoder, made from the Jaeger IDL into
# .deps/ (once; later runs find it and need no network).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
  # toolchain and build
  g++ cmake ninja-build pkgconf ccache
  # the fuzz build (libFuzzer and the sanitizer runtimes come with clang's runtime package)
  clang libclang-rt-14-dev
  # Boost 1.81 (the 1.74 -dev default conflicts with these)
  libboost1.81-dev libboost-thread1.81-dev libboost-system1.81-dev libboost-filesystem1.81-dev
  libboost-chrono1.81-dev libboost-date-time1.81-dev libboost-regex1.81-dev
  libboost-iostreams1.81-dev libboost-random1.81-dev
  # libraries
  libssl-dev libprotobuf-dev libprotoc-dev protobuf-compiler python3-protobuf libb2-dev libthrift-dev libcurl4-openssl-dev
  # the RPC comparison benchmark only (bench/): the reference RPC stack and its code generator
  libgrpc++-dev protobuf-compiler-grpc
  libgoogle-perftools-dev google-perftools libpcap-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # outside programs that tests use as peers
  openssl socat netcat-openbsd coreutils iproute2 hostname squid tinyproxy tcpdump
  # the stream proxy's interop tests and benchmarks (each test starts its own sshd)
  curl openssh-server openssh-client iperf3 python3
  # CPU load for the suite's loaded runs (stress-ng --cpu 8 beside ctest)
  stress-ng
  # workflow tracing export: the span IDL compiled for the test sink, fetched with npm
  thrift-compiler python3-thrift
)
# npm only where no npm is present (a nodejs from elsewhere brings its own and conflicts with it)
if ! command -v npm >/dev/null 2>&1; then packages+=(npm); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The workflow-tracing tests decode with it (wft/export.cmake reads the same path).
cmake -DOUT="$root/.deps/jaeger-idl-3.19.0" -P "$root/testing/wft/fetch_jaeger_idl.cmake"
