#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# release.sh [OUTDIR]: the source release of the commit checked out (HEAD),
# OUTDIR/sorvane-VERSION.tar.gz (default OUTDIR: out/), with its SHA-256 in
# OUTDIR/sorvane-VERSION.tar.gz.sha256 (sha256sum -c reads it). VERSION is
# the one in CMakeLists.txt's project().
#
# Reproducible: the same commit gives the same bytes on any machine and at
# any time. git archive writes the tracked files of the commit in a fixed
# order, owned by root (0/0), each dated by the commit's time; gzip -n leaves
# out the name and time of its input. Uncommitted changes are not in it.
# debian/ is left out: the Debian source package takes this tarball as its
# .orig.tar.gz and carries debian/ beside it (scripts/debian-packages.sh).
# So is the Yocto layer (packaging/yocto), whose release recipe names this
# tarball's SHA-256 and so cannot be inside it.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-out}

version=$(git show HEAD:CMakeLists.txt | sed -n 's/^project(sorvane VERSION \([0-9.]*\) .*/\1/p')
if [ -z "$version" ]; then
    echo "release.sh: no version in HEAD's CMakeLists.txt project()" >&2
    exit 1
fi
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
    echo "release.sh: note: uncommitted changes are not in the release (it is HEAD's)" >&2
fi

name=sorvane-$version
mkdir -p "$out"
tarball=$out/$name.tar.gz
git -c core.autocrlf=false archive --format=tar --prefix="$name/" HEAD -- . ':(exclude)debian' \
    ':(exclude)packaging/yocto' |
    gzip -n -9 >"$tarball.tmp"
mv "$tarball.tmp" "$tarball"
(cd "$out" && sha256sum "$name.tar.gz" >"$name.tar.gz.sha256")
echo "$tarball"
cat "$out/$name.tar.gz.sha256"
