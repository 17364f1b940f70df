#!/usr/bin/env bash
# Completes dustelctl command lines with contrib/dustelctl.bash-completion, as bash does on TAB,
# against the dustelctl given, once in plain bash and once with the bash-completion package's
# helpers loaded when it is installed.
#   completion_test.sh COMPLETION DUSTELCTL
set -uo pipefail
completion=$1
program=$(realpath "$2")
failures=0

run() {
    local helpers=$1
    bash --norc --noprofile -s "$completion" "$program" "$helpers" <<'EOS'
completion=$1 program=$2 helpers=$3
[[ -n $helpers ]] && source "$helpers"
source "$completion"
cd "$(mktemp -d)" && touch vacuum.conf vacuum.json other
complete_line() {
    COMP_WORDS=("$program" "$@")
    COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
    COMP_LINE="${COMP_WORDS[*]}"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    _dustelctl
    ((${#COMPREPLY[@]} == 0)) && return
    printf '%s\n' "${COMPREPLY[@]}" | sort -u | tr '\n' ' '
}
check() {
    local expected=$1; shift
    local got
    got=$(complete_line "$@")
    if [[ $got != "$expected" ]]; then
        echo "FAIL: dustelctl $* <TAB>: expected '$expected', got '$got'"
        exit_status=1
    fi
}
exit_status=0
check "clean find home mode move pause play scan schedule speed status watch " ''
check "mode move " mo
check "Edge Nosweep SmallRoom Spot auto " mode ''
check "SmallRoom Spot " --json mode S
check "Boost_IQ Max No_suction Standard " -c vacuum.conf speed ''
check "backward forward left right " move ''
check "" mode Edge ''
check "status " --ip auto st
check "vacuum.conf vacuum.json " -c vac
check "vacuum.conf vacuum.json " status --config vac
check "" --device_id ''
check "--seconds " scan --sec
check "--direct " --di
check "--version " --vers
check "add disable enable list pause remove resume " schedule ''
check "disable " --json schedule di
check "clean home " schedule add mon-fri 10:00 ''
check "Edge Nosweep SmallRoom Spot auto " schedule add mon 10:00 --mode ''
check "Max " schedule add mon 10:00 clean --speed M
check "--minutes --mode " schedule add mon 10:00 --m
check "" schedule add mon 10:00 --minutes ''
exit $exit_status
EOS
}

for helpers in "" /usr/share/bash-completion/bash_completion; do
    [[ -n $helpers && ! -r $helpers ]] && continue
    run "$helpers" || failures=1
    echo "completion ${helpers:+with $helpers }checked"
done
exit $failures
