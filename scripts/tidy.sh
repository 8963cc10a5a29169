#!/bin/sh
# The naming rule of the .clang-tidy files, checked with clang-tidy over a build's compilation
# database, several files at a time; fails on any finding.
#   scripts/tidy.sh [-b BUILD_DIR] [-j JOBS] [PATH...]
# BUILD_DIR (default build/release) must have been configured: CMake writes its
# compile_commands.json. Only the translation units under the PATHs given (files or folders,
# relative to the repository root; default: all of ours) are checked, with the headers they
# include; a finding in a header is reported once. The fuzz targets are checked only with a
# fuzz build's database (-b build/fuzz). CLANG_TIDY names the program (default clang-tidy).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/release"
jobs=5
while getopts b:j: opt; do
  case $opt in
    b) build=$(cd "$OPTARG" && pwd) ;;
    j) jobs=$OPTARG ;;
    *) echo "usage: $0 [-b BUILD_DIR] [-j JOBS] [PATH...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
tidy=${CLANG_TIDY:-clang-tidy}
if ! command -v "$tidy" >/dev/null; then
  echo "$0: $tidy not found (clang-tidy 14 or later; CLANG_TIDY names another)" >&2
  exit 2
fi
db="$build/compile_commands.json"
if [ ! -f "$db" ]; then
  echo "$0: no $db: configure the build first (cmake --preset release)" >&2
  exit 2
fi
out=$(mktemp)
trap 'rm -f "$out"' EXIT
# The database's own sources only (not generated files in the build tree), under the PATHs.
python3 - "$db" "$root" "$@" <<'PY' | xargs -r -P "$jobs" -n 4 "$tidy" -p "$build" --quiet >"$out" 2>/dev/null || true
import json, os, sys
db, root, paths = sys.argv[1], sys.argv[2], sys.argv[3:]
wanted = [os.path.normpath(os.path.join(root, p)) for p in paths] or [root]
build = os.path.dirname(os.path.abspath(db))
seen = set()
for entry in json.load(open(db)):
    f = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    if f.startswith(build + os.sep) or f in seen:
        continue
    if any(f == w or f.startswith(w + os.sep) for w in wanted):
        seen.add(f)
        print(f)
PY
# Each finding once (a header's is reported by every file that includes it), in file order.
findings=$(grep -E '^[^ ]+:[0-9]+:[0-9]+: (warning|error): ' "$out" | sort -u -t: -k1,1 -k2,2n -k3,3n || true)
if [ -n "$findings" ]; then
  printf '%s\n' "$findings" | sed "s|^$root/||"
  echo "$(printf '%s\n' "$findings" | wc -l) finding(s)" >&2
  exit 1
fi
echo "no findings"
