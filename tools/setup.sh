#!/bin/sh
# Installs what the build needs and is missing: as root through apt-get, otherwise
# it prints the command to run.
set -u
missing=""
need() { dpkg -s "$1" >/dev/null 2>&1 || missing="$missing $1"; }
need cmake
need make
need g++
need g++-multilib
need binutils
need googletest
need libgtest-dev
need libgmock-dev
need libcli11-dev
# `setup.sh fuzz`: also clang with its fuzzing engine and sanitizer runtimes.
if [ "${1:-}" = fuzz ]; then
  need clang
  need libclang-rt-14-dev
fi
[ -z "$missing" ] && exit 0
if [ "$(id -u)" = 0 ]; then
  echo "setup: installing$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >/dev/null && apt-get install -y -q $missing >/dev/null || {
    echo "setup: apt-get install$missing failed" >&2
    exit 1
  }
else
  echo "setup: missing packages:$missing" >&2
  echo "setup: run: sudo apt-get install -y$missing" >&2
  exit 1
fi
