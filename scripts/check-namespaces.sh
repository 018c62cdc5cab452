#!/usr/bin/env bash
# Checks that each directory is one package and one namespace: what a source
# or header declares lies in the namespace its directory names
# (toolkit/op/clip: toolkit::op::clip), or in a namespace nested in that one
# which is not another package's (toolkit::gpu::shaders, the package's
# internal and testing namespaces). The test support, benchmarks and fuzz
# targets of a package (testing/, bench/, fuzz/) may also use the package's
# namespace. A namespace block that only declares classes ahead of their
# definition may name any namespace; an unnamed one at file level belongs to
# the file. Prints each namespace that breaks the rule, with the file and
# line where it opens, and exits 1 when there is one.
#
#   scripts/check-namespaces.sh [ROOT]
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

# Declared outside their directory's namespace on purpose, as FILE NAMESPACE.
exceptions=(
  # The bit operators, which a user's own enumerations switch on, tested in
  # a namespace of a user's own.
  "base/bitset_test.cc base_bitset_test"
)

roots=()
for top in base converter medialib toolkit kmconverter; do
  [ -d "$top" ] && roots+=("$top")
done

# Directories that hold sources of their own: the packages, whose names a
# nested namespace of another package must not take.
packages=$(find "${roots[@]}" -path '*/testdata' -prune -o -type f \
  \( -name '*.h' -o -name '*.cc' -o -name '*.c' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.inc' \) \
  -printf '%h\n' | LC_ALL=C sort -u)

find "${roots[@]}" -path '*/testdata' -prune -o -type f \
  \( -name '*.h' -o -name '*.cc' -o -name '*.c' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.inc' \) \
  -print | LC_ALL=C sort |
  awk -v packages="$packages" -v exceptions="$(printf '%s\n' "${exceptions[@]}")" '
BEGIN {
  n = split(packages, p, "\n")
  for (i = 1; i <= n; i++) package[p[i]] = 1
  n = split(exceptions, e, "\n")
  for (i = 1; i <= n; i++) excepted[e[i]] = 1
}
function ns(d) { gsub(/\//, "::", d); return d }
# Whether code of file (in directory d) may lie in namespace name.
function allowed(name, file, d,  parent, base) {
  if ((file " " name) in excepted) return 1
  if (within(name, d)) return 1
  if (d ~ /\/(testing|bench|fuzz)$/) {
    parent = d; sub(/\/[^\/]*$/, "", parent)
    return within(name, parent)
  }
  return 0
}
# name is the namespace of directory d or nested in it, but not in the
# namespace of another package below d.
function within(name, d,  root, rest, first) {
  root = ns(d)
  if (name == root) return 1
  if (index(name, root "::") != 1) return 0
  rest = substr(name, length(root) + 3)
  first = rest; sub(/::.*/, "", first)
  if (first == "internal" || first == "testing") return 1
  return !((d "/" first) in package)
}
function report(i) {
  printf "%s:%d: namespace %s, not %s\n", FILENAME_, line[i], name[i], ns(dir) > "/dev/stderr"
  bad = 1
}
# Closes the innermost block.
function close_block() {
  if (depth == 0) return
  if (named[depth] && content[depth] && !allowed(name[depth], FILENAME_, dir)) report(depth)
  depth--
}
{
  FILENAME_ = $0
  dir = FILENAME_; sub(/\/[^\/]*$/, "", dir)
  depth = 0; braces = 0; comment = 0; lineno = 0
  while ((getline text < FILENAME_) > 0) {
    lineno++
    # Comments, strings and character literals hold no braces that count.
    if (comment) {
      if (text !~ /\*\//) continue
      sub(/^.*\*\//, "", text); comment = 0
    }
    gsub(/\/\*([^*]|\*+[^*\/])*\*+\//, "", text)
    if (text ~ /\/\*/) { sub(/\/\*.*/, "", text); comment = 1 }
    sub(/\/\/.*/, "", text)
    gsub(/\\./, "", text)
    gsub(/"[^"]*"/, "\"\"", text)
    gsub(/\047[^\047]*\047/, "\047\047", text)
    if (text ~ /^[[:space:]]*(inline[[:space:]]+)?namespace([[:space:]]+[A-Za-z_][A-Za-z_0-9:]*)?[[:space:]]*\{/) {
      n = text; sub(/^[[:space:]]*(inline[[:space:]]+)?namespace[[:space:]]*/, "", n); sub(/[[:space:]]*\{.*/, "", n)
      outer = 0
      for (k = depth; k >= 1; k--) if (named[k]) { outer = k; break }
      depth++
      open[depth] = braces
      line[depth] = lineno
      named[depth] = n != ""
      content[depth] = 0
      name[depth] = n == "" ? "" : (outer ? name[outer] "::" n : n)
      sub(/^[^{]*\{/, "", text)
      braces++
    }
    if (text ~ /[^[:space:]]/ && depth > 0 &&
        text !~ /^[[:space:]]*((class|struct|union)[[:space:]]+[A-Za-z_0-9]+|template[[:space:]]*<[^>]*>[[:space:]]*(class|struct)[[:space:]]+[A-Za-z_0-9]+)[[:space:]]*;[[:space:]]*$/ &&
        text !~ /^[[:space:]]*\}[[:space:]]*$/ && text !~ /^[[:space:]]*namespace[[:space:]]+[A-Za-z_0-9]+[[:space:]]*=/) {
      # Code, not only declarations ahead: it belongs to the innermost
      # named block (an unnamed one lends it to the block around it).
      for (k = depth; k >= 1; k--) if (named[k]) { content[k] = 1; break }
    }
    t = text
    while (match(t, /[{}]/)) {
      c = substr(t, RSTART, 1); t = substr(t, RSTART + 1)
      if (c == "{") braces++
      else {
        braces--
        if (depth > 0 && braces == open[depth]) close_block()
      }
    }
  }
  close(FILENAME_)
  while (depth > 0) close_block()
}
END {
  if (bad) exit 1
  print "namespaces: each directory declares its own"
}'
