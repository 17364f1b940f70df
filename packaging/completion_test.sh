#!/usr/bin/env bash
# Completes a program's command lines with its bash completion, as bash does on TAB, against the
# program given, once in plain bash and once with the bash-completion package's helpers loaded
# when it is installed. CASES holds the lines and what they complete to (check EXPECTED WORD...).
#   completion_test.sh COMPLETION PROGRAM FUNCTION CASES
set -uo pipefail
completion=$1
program=$(realpath "$2")
function=$3
cases=$(realpath "$4")
failures=0

run() {
    local helpers=$1
    bash --norc --noprofile -s "$completion" "$program" "$function" "$cases" "$helpers" <<'EOS'
completion=$1 program=$2 function=$3 cases=$4 helpers=$5
[[ -n $helpers ]] && source "$helpers"
source "$completion"
cd "$(mktemp -d)" && touch vacuum.conf vacuum.json other secret
complete_line() {
    COMP_WORDS=("$program" "$@")
    COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
    COMP_LINE="${COMP_WORDS[*]}"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    "$function"
    ((${#COMPREPLY[@]} == 0)) && return
    printf '%s\n' "${COMPREPLY[@]}" | sort -u | tr '\n' ' '
}
check() {
    local expected=$1; shift
    local got
    got=$(complete_line "$@")
    if [[ $got != "$expected" ]]; then
        echo "FAIL: ${program##*/} $* <TAB>: expected '$expected', got '$got'"
        exit_status=1
    fi
}
exit_status=0
source "$cases"
exit $exit_status
EOS
}

for helpers in "" /usr/share/bash-completion/bash_completion; do
    [[ -n $helpers && ! -r $helpers ]] && continue
    run "$helpers" || failures=1
    echo "completion ${helpers:+with $helpers }checked"
done
exit $failures
