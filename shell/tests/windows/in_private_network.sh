#!/bin/sh
# Runs the command in a network namespace of its own, so nothing it starts can reach the network; where
# the namespace is refused, runs it as it is and says so.
if unshare -n true 2>/dev/null; then
  exec unshare -n "$@"
fi
echo "note: no private network namespace (unshare -n refused); running without one" >&2
exec "$@"
