#!/usr/bin/env bash
# Completes dustel-setup command lines with contrib/dustel-setup.bash-completion, as bash does on
# TAB, against the dustel-setup given, once in plain bash and once with the bash-completion
# package's helpers loaded when it is installed.
#   setup_completion_test.sh COMPLETION DUSTEL_SETUP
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
cd "$(mktemp -d)" && touch vacuum.conf vacuum.json secret
complete_line() {
    COMP_WORDS=("$program" "$@")
    COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
    COMP_LINE="${COMP_WORDS[*]}"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    _dustel_setup
    ((${#COMPREPLY[@]} == 0)) && return
    printf '%s\n' "${COMPREPLY[@]}" | sort -u | tr '\n' ' '
}
check() {
    local expected=$1; shift
    local got
    got=$(complete_line "$@")
    if [[ $got != "$expected" ]]; then
        echo "FAIL: dustel-setup $* <TAB>: expected '$expected', got '$got'"
        exit_status=1
    fi
}
exit_status=0
check "cn eu eu-w in sg us us-e " --region ''
check "eu eu-w " --region e
check "--access-id --access-secret-file " --acc
check "--scan-seconds --show-keys " --s
check "vacuum.conf vacuum.json " --access-id ID --write vac
check "secret " --access-secret-file se
check "" --access-id ''
check "" --device ''
check "--verbose --version " --region eu --ver
exit $exit_status
EOS
}

for helpers in "" /usr/share/bash-completion/bash_completion; do
    [[ -n $helpers && ! -r $helpers ]] && continue
    run "$helpers" || failures=1
    echo "completion ${helpers:+with $helpers }checked"
done
exit $failures
