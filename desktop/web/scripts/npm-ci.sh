#!/bin/sh
# npm ci for the interface's toolchain, shared by every build tree: the
# node_modules folder lives beside package.json. A lock on package-lock.json
# keeps two build trees (the plain and the sanitizer one, built at once) from
# installing over each other; whoever comes second finds the install current
# and leaves it alone.
# npm-ci.sh WEB_DIR
set -eu
cd "$1"
exec 9<package-lock.json
flock 9
stamp=node_modules/.package-lock.json
if [ -f "$stamp" ] && [ "$stamp" -nt package-lock.json ] && [ "$stamp" -nt package.json ]; then
  exit 0
fi
npm ci --no-audit --no-fund --loglevel=error
touch "$stamp"
