# Sourced by the tools that work as root in folders of /var/tmp: each run names its folder
# PREFIX.<pid>.XXXXXX, so that a later run can tell what a killed one left, and remove it.

mounted_under() { findmnt -rn -o TARGET | grep "^$1\(/\|\$\)"; }

# Removes the folders of runs that are gone, where nothing is mounted; makes one for this run.
scratch_folder() {
  for old in "$1".*; do
    [ -d "$old" ] || continue
    owner=${old#"$1".}
    owner=${owner%%.*}
    if ! kill -0 "$owner" 2>/dev/null && ! mounted_under "$old" >/dev/null; then
      echo "$0: removing $old, left by a run that was killed" >&2
      rm -rf --one-file-system "$old"
    fi
  done
  mktemp -d "$1.$$.XXXXXX"
}
