#!/usr/bin/env bash
# Finds, with clang-query over a configured build's compile database, the places where the g++ 12
# coroutine rule (ARCHITECTURE.md) is broken: a capturing lambda or a braced record (or braced
# list) built inside a `co_await` expression, below the awaited call itself, rather than named in
# a local first. Each place is printed as file:line:col; any place fails.
#
#   scripts/coroutine_rule.sh                 over build/debug's database
#   scripts/coroutine_rule.sh -p build/tsan   over another build's database
#   scripts/coroutine_rule.sh FILE...         only those sources (a header is checked through the
#                                             sources that include it)
#
# Environment: JOBS (parallel clang-query processes, default: the number of processors).
# The rule's first kind, a temporary with a destructor, is not checked: see ARCHITECTURE.md.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/debug
if [ "${1:-}" = -p ]; then
  build=$(cd "$2" && pwd)
  shift 2
fi
[ -f "$build/compile_commands.json" ] || {
  echo "coroutine rule: no $build/compile_commands.json (configure that build first)" >&2
  exit 1
}
files=()
for f in "$@"; do files+=("$(realpath "$f")"); done
# By default the sources under core/ and agent/ that the database names and that await or spawn
# a coroutine: a coroutine template of a header is checked where such a source instantiates it.
if ((${#files[@]} == 0)); then
  mapfile -t files < <(sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "$build/compile_commands.json" |
    grep -E "^$(sed 's/[][\\.*^$+?(){}|]/\\&/g' <<<"$root")/(core|agent)/.*\.cpp\$" | sort -u |
    xargs grep -lE 'co_await|co_spawn')
fi
((${#files[@]})) || { echo "coroutine rule: no source to check" >&2; exit 1; }

# The project's own files: the sources and the include folders the build links them into.
ours='/(core|agent)/src/|/build/[^/]+/include/'
query=$(mktemp /tmp/tavrel-coroutine-rule.XXXXXX)
trap 'rm -f "$query"' EXIT
# The awaited call (and what the promise's await_transform and the awaiter's own calls make of
# it) is the operand, not a value built inside it; a lambda's body inside the expression is not
# part of it either. Only what is written in our files counts: a library's default argument of
# "{}" is not built by us.
cat >"$query" <<EOF
set output diag
set bind-root false
let hook cxxMemberCallExpr(callee(cxxMethodDecl(hasAnyName("await_transform", "await_ready", "await_suspend", "await_resume"))))
let operand anyOf(hasParent(materializeTemporaryExpr(hasParent(coawaitExpr()))), hasParent(coawaitExpr()), hasParent(hook), has(hook))
let built anyOf(lambdaExpr(hasAnyCapture(lambdaCapture())), initListExpr(hasType(recordDecl())), cxxConstructExpr(isListInitialization()), cxxStdInitializerListExpr())
m coawaitExpr(isExpansionInFileMatching("$ours"), forEachDescendant(expr(built, isExpansionInFileMatching("$ours"), unless(operand), unless(hasAncestor(lambdaExpr(hasAncestor(coawaitExpr()))))).bind("built")))
EOF

# One clang-query per source, in parallel. A template's place is found once per source that
# instantiates it, and through the build's include links: each place is listed once, by its path
# in the tree.
export build query
raw=$(printf '%s\n' "${files[@]}" | xargs -P "${JOBS:-$(nproc)}" -I{} sh -c '
  clang-query -p "$build" -extra-arg=-Wno-unknown-warning-option -f "$query" "$1" 2>&1 ||
    echo "$1:0:0: clang-query failed"' sh {})
found=$(sed -nE 's/^([^:]+):([0-9]+:[0-9]+): (note: "built" binds here|clang-query failed)$/\1 \2 \3/p' <<<"$raw" |
  while read -r file place what; do
    file=$(realpath --relative-to="$root" "$(readlink -f "$file")")
    case $what in
      note*) echo "$file:$place" ;;
      *) echo "$file: clang-query failed" ;;
    esac
  done | sort -u)
if [ -n "$found" ]; then
  echo "coroutine rule: built inside a co_await expression; name it in a local first (ARCHITECTURE.md):"
  echo "$found"
  exit 1
fi
echo "coroutine rule: no place found in ${#files[@]} sources"
