#!/bin/sh
# Benchmarks daywall against the curl command-line tool, with nginx serving the
# portal's two hosts on loopback: in a network and mount namespace of its own,
# so that nothing reaches or leaves the machine. Run as root, after
# tools/setup-debian.sh and a build:
#   bench/run.sh [path/to/daywall] [options: bench/bench.py --help]
set -eu
exec unshare -n -m -- /usr/bin/python3 "$(dirname "$0")/bench.py" "$@"
