# Sourced by the tools that work as root in folders of /var/tmp. Each run makes its folder
# PREFIX.XXXXXX and holds a lock on it for as long as anything of the run lives, in whatever process
# namespace; a later run removes the folders whose lock is free, that is, what a killed run left.
# In doubt, nothing is removed: a folder under which something is, or may be, mounted stays.

# Whether anything is, or may be, mounted at or under FOLDER (a resolved path). A mount table that
# cannot be read counts as yes.
may_be_mounted() {
  mounts=$(findmnt -rn -o TARGET) && [ -n "$mounts" ] || {
    echo "$0: cannot read the mount table, so $1 may hold mounts" >&2
    return 0
  }
  printf '%s\n' "$mounts" | awk -v folder="$1" '$0 == folder || index($0, folder "/") == 1 { found = 1 } END { exit !found }'
}

# Removes FOLDER unless something is, or may be, mounted under it; says so when it cannot.
remove_scratch() {
  if may_be_mounted "$1"; then
    echo "$0: $1 is left in place: something is, or may be, mounted under it" >&2
    findmnt -rn -o TARGET 2>/dev/null | grep -F "$1" >&2 || true
    return 1
  fi
  rm -rf --one-file-system "$1" || { echo "$0: could not remove $1; it is left in place" >&2; return 1; }
}

# Removes the folders of runs that are gone, then makes this run's and locks it (descriptor 7,
# inherited by everything the run starts): sets $scratch to its path.
scratch_folder() {
  parent=$(realpath -e "$(dirname "$1")") || { echo "$0: $(dirname "$1") does not exist" >&2; return 1; }
  prefix=$parent/$(basename "$1")
  # One run at a time sweeps and makes its folder, so no sweep sees a folder before its lock.
  locks=/var/cache/korvane-debian
  ci/run/root-folder "$locks" || return 1
  exec 5>"$locks/scratch.lock"
  flock 5
  for old in "$prefix".*; do
    # Only root's own folders: another account may make names like these in /var/tmp.
    [ -d "$old" ] && [ ! -L "$old" ] && [ "$(stat -c %u "$old")" = 0 ] || continue
    if flock -n "$old" true; then
      echo "$0: found $old, left by a run that was killed" >&2
      remove_scratch "$old" || true
    fi
  done
  scratch=$(mktemp -d "$prefix.XXXXXX")
  exec 7<"$scratch"
  flock -n 7
  exec 5>&-
}

# Runs COMMAND (unshare --fork --kill-child, with the namespaces of a run) in the background and
# waits for it, so that a signal to this script is acted on at once rather than once the command has
# ended: unshare ignores SIGTERM and SIGINT while it waits, so the namespace is ended with SIGKILL,
# which takes every process in it along.
run_forwarding_signals() {
  "$@" <&0 &
  child=$!
  trap 'kill -KILL "$child" 2>/dev/null; wait "$child" 2>/dev/null || true; signalled=143; exit 143' TERM
  trap 'kill -KILL "$child" 2>/dev/null; wait "$child" 2>/dev/null || true; signalled=130; exit 130' INT
  child_status=0
  wait "$child" || child_status=$?
  trap 'exit 143' TERM
  trap 'exit 130' INT
  return $child_status
}

# Makes FOLDER, inside the run's SCRATCH, for the build account ACCOUNT (ci/sbuild/build-account): its
# own, and passable by the root of its builds' user namespaces, the first id of its subordinate
# range, which unpacks chroots in there; no other account may pass. SCRATCH itself is left open to
# pass through, not to list.
build_account_folder() {
  first_gid=$(awk -F: -v account="$1" '$1 == account { print $2; exit }' /etc/subgid)
  [ -n "$first_gid" ] || { echo "$0: /etc/subgid gives $1 no range" >&2; return 1; }
  chmod 0711 "$2"
  install -d -m 0710 -o "$1" -g "$first_gid" "$3"
}
