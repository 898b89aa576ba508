#!/usr/bin/env bash
# Installs every Debian package that the build, the programs and the tests need.
# Quick when everything is there; never asks anything.
set -euo pipefail

# clang with libclang-rt-14-dev (libFuzzer and the sanitizer runtimes) builds the fuzz target;
# fonts-dejavu-core is the font the forms are drawn with offscreen; libbenchmark-dev is for
# codec_bench in the Release build.
packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev
  qt6-base-dev fonts-dejavu-core
  libgtest-dev libbenchmark-dev
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -ne 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi
