#!/usr/bin/env bash
# Checks that each directory is one package and one namespace: what a source
# or header declares lies in the namespace its directory names
# (toolkit/op/clip: toolkit::op::clip), or in a namespace nested in that one
# which is not another package's (toolkit::gpu::shaders, the package's
# internal and testing namespaces). The test support, benchmarks and fuzz
# targets of a package (testing/, bench/, fuzz/) may also use the package's
# namespace. A namespace block that only declares classes ahead of their
# definition may name any namespace; an unnamed one at file level belongs to
# the file. Code in no namespace at all is reported too, but for the
# program's entry point (main), what is declared extern "C" (the C
# interfaces, a C library's headers, the fuzz entry point), what the
# language wants there (the replacements of the global operator new and
# delete, specializations of std's templates), the preprocessor's lines and
# classes declared ahead; a C source, which has no namespaces, is not read. The sources are those that scripts/sources.sh
# lists. Prints each namespace that breaks the rule, with the file and line
# where it opens, and each line where code in no namespace begins, and exits
# 1 when there is one.
#
#   scripts/check-namespaces.sh [ROOT]
set -euo pipefail
scripts=$(cd "$(dirname "$0")" && pwd)
cd "${1:-$scripts/..}"

# Declared outside their directory's namespace on purpose, as FILE NAMESPACE.
exceptions=(
  # The bit operators, which a user's own enumerations switch on, tested in
  # a namespace of a user's own.
  "base/bitset_test.cc base_bitset_test"
)

sources=$("$scripts/sources.sh" .)

# Directories that hold sources of their own: the packages, whose names a
# nested namespace of another package must not take.
packages=$(printf '%s\n' "$sources" | sed -n 's|/[^/]*$||p' | LC_ALL=C sort -u)

printf '%s\n' "$sources" | grep -v -e '\.c$' -e '\.m$' -e '^$' |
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
# The line s as code alone: comments go, and strings and character
# literals become empty ones, which hold no braces that count. A comment
# or raw string that the line leaves open is carried to the next line (in
# comment and raw, the end of the raw string).
function strip(s,  out, c, q, d, j) {
  out = ""
  while (s != "") {
    if (comment) {
      j = index(s, "*/"); if (!j) return out
      s = substr(s, j + 2); comment = 0; continue
    }
    if (raw != "") {
      j = index(s, raw); if (!j) return out
      s = substr(s, j + length(raw)); raw = ""; continue
    }
    if (!match(s, /[\/"\047]/)) return out s
    out = out substr(s, 1, RSTART - 1); c = substr(s, RSTART, 1); s = substr(s, RSTART + 1)
    if (c == "/") {
      if (substr(s, 1, 1) == "/") return out
      if (substr(s, 1, 1) == "*") { comment = 1; s = substr(s, 2) }
      else out = out c
      continue
    }
    # A quote in a number separates digits (1\047000); one after a prefix
    # (U\047x\047) opens a character literal.
    if (c == "\047" && out ~ /(^|[^A-Za-z0-9_.])[0-9][A-Za-z0-9_.]*$/) { out = out c; continue }
    # A raw string (R"x(...)x") ends where its own delimiter says.
    if (c == "\"" && out ~ /(^|[^A-Za-z0-9_])(u8|u|U|L)?R$/ && match(s, /^[^()\\ ]*\(/)) {
      d = substr(s, 1, RLENGTH - 1); s = substr(s, RLENGTH + 1)
      out = out "\"\""; raw = ")" d "\""
      continue
    }
    out = out c c
    while (s != "") {
      q = substr(s, 1, 1); s = substr(s, 2)
      if (q == "\\") s = substr(s, 2)
      else if (q == c) break
    }
  }
  return out
}
# Code at file level in no namespace, from the line where it begins.
function report_global(n) {
  printf "%s:%d: code in no namespace, not in %s\n", FILENAME_, n, ns(dir) > "/dev/stderr"
  bad = 1
}
# Whether a statement in no namespace that begins with text is one of those
# admitted there: extern "C" (its string made empty), main, what the
# language wants in no namespace (a replacement of the global operator new
# or delete, a specialization of a template of std), a class declared
# ahead, or an empty statement.
function global_admitted(text) {
  return text ~ /^[[:space:]]*extern[[:space:]]*""/ ||
         text ~ /^[[:space:]]*(\[\[[^]]*\]\][[:space:]]*)?void[[:space:]]*\*?[[:space:]]*operator[[:space:]]+(new|delete)[[:space:]]*(\[\])?[[:space:]]*\(/ ||
         text ~ /^[[:space:]]*template[[:space:]]*<>[[:space:]]*(struct|class)[[:space:]]+std::/ ||
         text ~ /^[[:space:]]*(int|auto)[[:space:]]+main[[:space:]]*\(/ ||
         text ~ /^[[:space:]]*(class|struct|union)[[:space:]]+[A-Za-z_0-9]+[[:space:]]*;/ ||
         text ~ /^[[:space:]]*;/
}
{
  FILENAME_ = $0
  dir = FILENAME_; if (!sub(/\/[^\/]*$/, "", dir)) dir = ""
  depth = 0; braces = 0; comment = 0; raw = ""; lineno = 0; directive = 0
  statement = 0  # a statement in no namespace has begun and not ended
  while ((getline text < FILENAME_) > 0) {
    lineno++
    # Lines of the preprocessor, with those they continue onto, are no code.
    if (!comment && raw == "" && (directive || text ~ /^[[:space:]]*#/)) {
      directive = text ~ /\\$/
      continue
    }
    text = strip(text)
    if (!statement &&
        text ~ /^[[:space:]]*(inline[[:space:]]+)?namespace([[:space:]]+[A-Za-z_][A-Za-z_0-9:]*)?[[:space:]]*\{/) {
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
    while (t != "") {
      # In no namespace, a statement begins at the first thing that is not
      # blank, and ends at a semicolon or at the brace that closes its body;
      # what it is shows by its head, up to its first brace or semicolon.
      if (depth == 0 && !statement && match(t, /^[[:space:]]*[^[:space:]]/)) {
        statement = 1; head = ""; headed = 0; begun = lineno
      }
      if (!match(t, /[{};]/)) {
        if (statement && !headed) head = head t " "
        break
      }
      c = substr(t, RSTART, 1)
      if (statement && !headed) {
        head = head substr(t, 1, RSTART - 1); headed = 1
        if (!global_admitted(head c)) report_global(begun)
      }
      t = substr(t, RSTART + 1)
      if (c == "{") braces++
      else if (c == "}") {
        braces--
        if (depth > 0 && braces == open[depth]) close_block()
        else if (depth == 0 && braces == 0) statement = 0
      } else if (depth == 0 && braces == 0) statement = 0
    }
  }
  close(FILENAME_)
  while (depth > 0) close_block()
}
END {
  if (bad) exit 1
  print "namespaces: each directory declares its own"
}'
