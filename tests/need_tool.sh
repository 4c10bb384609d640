# Sourced by the shell tests that use an optional tool: skip prints why and
# ends the test with 77 (skipped); need_tool PROGRAM PACKAGE installs the
# Debian package when the program is missing, or skips.
skip() {
  echo "SKIP: $*"
  exit 77
}

need_tool() {
  local program=$1 package=$2 sudo=""
  command -v "$program" >/dev/null && return 0
  [ "$(id -u)" -eq 0 ] || command -v sudo >/dev/null || skip "$program is not installed and cannot be (not root, no sudo)"
  [ "$(id -u)" -eq 0 ] || sudo="sudo -n"
  { $sudo apt-get update -q && $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$package"; } >/dev/null 2>&1 ||
    skip "$program could not be installed from the package archive"
}
