#!/usr/bin/env bash
# Completes command lines the way bash hands them to the completion function
# (':' and '=' are words of their own) and checks what it offers.
# Usage: completion_test.sh BASH_COMPLETION_LIBRARY COMPLETION_FILE
set -u

library=$1
completion=$2
if [[ ! -r $library ]]; then
    echo "bash-completion's library is missing ($library): scripts/setup installs it"
    exit 1
fi
# shellcheck source=/dev/null
source "$library"
# shellcheck source=/dev/null
source "$completion"

# Outside a real completion bash refuses compopt; keep what was asked.
compopt_args=''
compopt() { compopt_args+=" $*"; }

# Sets COMPREPLY for a line that ends where the cursor is.
complete_line() {
    local line=$1 word='' ch i
    COMP_WORDS=()
    for ((i = 0; i < ${#line}; i++)); do
        ch=${line:i:1}
        case $ch in
            ' ')
                [[ -n $word ]] && COMP_WORDS+=("$word")
                word=''
                ;;
            ':' | '=')
                [[ -n $word ]] && COMP_WORDS+=("$word")
                COMP_WORDS+=("$ch")
                word=''
                ;;
            *) word+=$ch ;;
        esac
    done
    if [[ -n $word ]]; then
        COMP_WORDS+=("$word")
    elif [[ $line == *' ' ]]; then
        COMP_WORDS+=('')
    fi
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line
    COMP_POINT=${#line}
    COMPREPLY=()
    compopt_args=''
    _tarnwheel_router tarnwheel-router "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
}

sorted_reply() {
    ((${#COMPREPLY[@]})) || return 0
    printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd ' ' -
}

passed=0
failed=0
check() {
    local line=$1 expected=$2 got
    complete_line "$line"
    got=$(sorted_reply)
    if [[ $got == "$expected" ]]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAIL: '$line': expected '$expected', got '$got'"
    fi
}

# line to complete | offered, sorted
cases=(
    'tarnwheel-router |help identity login logout serve'
    'tarnwheel-router lo|login logout'
    'tarnwheel-router h|help'
    'tarnwheel-router -|--data-dir --help --listen --version'
    'tarnwheel-router --v|--version'
    'tarnwheel-router --h|--help'
    'tarnwheel-router --version |'
    'tarnwheel-router --help |'
    'tarnwheel-router help |'
    'tarnwheel-router help -|'
    'tarnwheel-router identity |renew status'
    'tarnwheel-router identity s|status'
    'tarnwheel-router identity status |--data-dir'
    'tarnwheel-router identity renew -|--data-dir'
    'tarnwheel-router identity renew x|'
    'tarnwheel-router --data-dir /tmp identity r|renew'
    'tarnwheel-router --listen 127.0.0.1:19099 se|serve'
    'tarnwheel-router login -|--data-dir --no-browser --no-browser='
    'tarnwheel-router login --no-browser |--data-dir --no-browser --no-browser='
    'tarnwheel-router login --no-browser=|false true'
    'tarnwheel-router login --no-browser=f|false'
    'tarnwheel-router --no-browser=t|true'
    'tarnwheel-router logout -|--data-dir'
    'tarnwheel-router logout --no|'
    'tarnwheel-router serve -|--data-dir --listen'
    'tarnwheel-router serve --no|'
    'tarnwheel-router serve --listen |127.0.0.1:19099'
    'tarnwheel-router serve --listen 127|127.0.0.1:19099'
    'tarnwheel-router serve --listen 127.0.0.1:1|19099'
    'tarnwheel-router serve --listen 127.0.0.1:|19099'
)
for c in "${cases[@]}"; do
    check "${c%%|*}" "${c#*|}"
done

# --data-dir offers directories only.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/alpha" "$scratch/almost" "$scratch/beta"
touch "$scratch/afile"
cd "$scratch" || exit 1
check 'tarnwheel-router --data-dir a' 'almost alpha'
check 'tarnwheel-router serve --data-dir ' 'almost alpha beta'
check "tarnwheel-router login --data-dir $scratch/b" "$scratch/beta"
if [[ $compopt_args != *filenames* ]]; then
    failed=$((failed + 1))
    echo "FAIL: directory completion did not mark its replies as file names"
fi

if ((failed)); then
    echo "$failed of $((passed + failed)) completion cases failed"
    exit 1
fi
echo "all $passed completion cases as expected"
