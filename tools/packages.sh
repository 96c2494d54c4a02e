# Sourced by tools/test.sh and tools/demo.sh: install_packages NAME... installs with apt-get
# those of the named packages dpkg does not know as installed (the package lists are
# fetched only when the install from the present lists fails).
install_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y --no-install-recommends "${missing[@]}" ||
    { apt-get update && apt-get install -y --no-install-recommends "${missing[@]}"; }
}
