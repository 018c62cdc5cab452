#!/usr/bin/env bash
# Lists the project's C and C++ sources and headers, the one list that every
# check of the tree reads: every file under ROOT whose suffix CMake compiles
# as C or C++ (.c .cc .cpp .cxx .c++ .C .cppm .ixx ... and the Objective-C
# ones it compiles as C and C++ too), and every header and fragment that
# they include (.h .hh .hpp .hxx .h++ .H .inc .inl .ipp .tcc .txx .tpp), in
# whichever folder it lies. Apart are build trees (a folder that holds a
# CMakeCache.txt, and every CMakeFiles folder), the fixtures (every testdata
# folder), .git and clangd's .cache. Paths are given from ROOT, one a line,
# in C order.
#
#   scripts/sources.sh [--units | --headers] [--test | --program] [ROOT]
#
#   --units    only what CMake compiles (no header nor fragment)
#   --headers  only the headers, which compile on their own (no fragment)
#   --test     only test code: a file in a testing, bench or fuzz folder, or
#              one whose name (without its suffix) has test, bench or testing
#              for one of its words (foo_test.cc, foo_bench.cc, testing.h,
#              alloc_testing.cc, engine_test_support.h)
#   --program  only the rest, which the program is built from
set -euo pipefail
kind=all
part=all
while [ $# -gt 0 ]; do
  case $1 in
    --units | --headers) kind=${1#--}; shift ;;
    --test | --program) part=${1#--}; shift ;;
    --*) echo "sources.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
cd "${1:-$(dirname "$0")/..}"

units=(c m C M c++ cc cpp cxx CPP mm mpp ixx cppm ccm cxxm c++m)
headers=(h hh hpp hxx h++ H HPP)
fragments=(inc inl ipp tcc txx tpp)
case $kind in
  units) suffixes=("${units[@]}") ;;
  headers) suffixes=("${headers[@]}") ;;
  *) suffixes=("${units[@]}" "${headers[@]}" "${fragments[@]}") ;;
esac
names=()
for s in "${suffixes[@]}"; do names+=(-o -name "*.$s"); done

find . \( -name .git -o -name .cache -o -name testdata -o -name CMakeFiles \
  -o -type d -exec test -e '{}/CMakeCache.txt' \; \) \
  -prune -o -type f \( "${names[@]:1}" \) -printf '%P\n' |
  LC_ALL=C sort |
  awk -v part="$part" '
    function is_test(f,  name, n, w, i) {
      if (f ~ /(^|\/)(testing|bench|fuzz)\//) return 1
      name = f; sub(/^.*\//, "", name); sub(/\.[^.]*$/, "", name)
      n = split(name, w, "_")
      for (i = 1; i <= n; i++) if (w[i] == "test" || w[i] == "bench" || w[i] == "testing") return 1
      return 0
    }
    part == "all" || (part == "test") == is_test($0)'
