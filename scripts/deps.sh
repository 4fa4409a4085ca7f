# Sourced by scripts/test and scripts/kelto: installs the Debian packages the
# build needs, only those missing.
KELTO_BUILD_PACKAGES=(
  build-essential cmake ninja-build pkg-config git ccache
  libcli11-dev libyaml-cpp-dev libyaml-dev nlohmann-json3-dev libcurl4-openssl-dev
  libcpp-httplib-dev libssl-dev zlib1g-dev libre2-dev libpoppler-cpp-dev libfmt-dev
  # The HTTP server module: Boost.Asio and Boost.Beast (1.74, headers only).
  libboost-dev
  # The system call filter of confined unit code.
  libseccomp-dev
  # PDF text, loaded at run time by the extraction child, and its character maps.
  libpoppler-glib8 poppler-data
)

kelto_install_packages() {
  local missing=()
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}" >&2
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq >&2
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
  fi
}
