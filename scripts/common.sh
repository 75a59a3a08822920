# Sourced by the other scripts: paths and the configure step shared by them.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="${KOVA_JOBS:-$(nproc)}"

# The compiler cache lives outside the clone and ignores its path, so fresh clones hit it.
export CCACHE_DIR="${CCACHE_DIR:-${HOME:-/root}/.cache/kova-ccache}"
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-10G}"

# configure BUILD_DIR [extra cmake args...]: configures once; later calls only re-run cmake's
# own up-to-date check through the build.
configure() {
  local dir="$1"; shift
  if [ ! -f "$dir/build.ninja" ]; then
    local launcher=()
    if command -v ccache >/dev/null 2>&1; then
      launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    fi
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_INSTALL_PREFIX="$dir/install" "${launcher[@]}" "$@"
  fi
}
