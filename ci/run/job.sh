# Sourced by every job of ci/jobs: it runs from the checkout's top, as root, in namespaces of its
# own (ci/run/contained), unless a make target or another job already runs it in them.
set -eu
job=$(realpath "$0")
cd "$(dirname "$job")/../.."
[ -n "${KORVANE_CONTAINED:-}" ] || exec ci/run/contained env KORVANE_CONTAINED=yes "$job" "$@"
machine_release=$(. /etc/os-release && echo "$VERSION_CODENAME")
version=$(sed -n '1s/^korvane (\(.*\)).*/\1/p' debian/changelog)
