# Shared by the set-up scripts: package checks and build configuration.
# Sourced, not run.

ZOLVI_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
ZOLVI_JOBS=${ZOLVI_JOBS:-$(nproc 2>/dev/null || echo 2)}

# Installs the Debian packages given that are missing (as root), or prints
# the one command that installs them and stops.
zolvi_require_packages() {
    if ! command -v dpkg-query >/dev/null 2>&1; then
        echo "This script installs its dependencies with Debian's apt-get; install these yourself: $*" >&2
        for tool in cmake c++ pkg-config; do
            command -v "$tool" >/dev/null 2>&1 || { echo "missing: $tool" >&2; exit 1; }
        done
        return 0
    fi
    local missing=()
    local pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing packages. Install them with:" >&2
        echo "  sudo apt-get install -y ${missing[*]}" >&2
        exit 1
    fi
    echo "Installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

ZOLVI_BUILD_PACKAGES=(cmake make g++ pkg-config libapr1-dev libaprutil1-dev libexpat1-dev)
ZOLVI_TEST_PACKAGES=("${ZOLVI_BUILD_PACKAGES[@]}" libgtest-dev libgmock-dev libbenchmark-dev)

# The UTF conversion tests compare with Python's codecs when python3 is there.
ZOLVI_TEST_PACKAGES+=(python3)
# The file tests set ACLs with setfacl to compare a tree copy with cp -a's.
ZOLVI_TEST_PACKAGES+=(acl)
# TLS for the sockets: OpenSSL 3 to build (libssl3 comes with it at run
# time); the TLS tests run the openssl command and Python's ssl module as
# independent peers (python3 is listed above).
ZOLVI_BUILD_PACKAGES+=(libssl-dev)
ZOLVI_TEST_PACKAGES+=(libssl-dev)
ZOLVI_TEST_PACKAGES+=(openssl)
