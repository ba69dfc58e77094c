# bash completion for tarnwheel-router                     -*- shell-script -*-

_tarnwheel_router()
{
    local cur prev words cword split
    # Keep "127.0.0.1:19099" one word although ':' breaks words in bash.
    _init_completion -s -n : || return

    case $prev in
        --data-dir)
            _filedir -d
            return
            ;;
        --listen)
            COMPREPLY=($(compgen -W '127.0.0.1:19099' -- "$cur"))
            __ltrim_colon_completions "$cur"
            return
            ;;
    esac
    if $split; then
        # "--no-browser=" is the only option written with a value.
        [[ $prev == --no-browser ]] && COMPREPLY=($(compgen -W 'true false' -- "$cur"))
        return
    fi

    # The command words so far; option values are not words.
    local i command=()
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            --data-dir | --listen) ((i++)) ;;
            --version | --help) command+=("${words[i]}") ;;
            -*) ;;
            *) command+=("${words[i]}") ;;
        esac
    done

    local candidates
    case "${command[*]}" in
        '') candidates='login logout serve identity help --help --version --data-dir --listen' ;;
        identity) candidates='renew status' ;;
        login) candidates='--data-dir --no-browser --no-browser=' ;;
        serve) candidates='--data-dir --listen' ;;
        logout | 'identity renew' | 'identity status') candidates='--data-dir' ;;
        *) return ;;
    esac
    if [[ $cur != -* ]]; then
        # Command words first; options when there are none, or on a dash.
        local c plain=()
        for c in $candidates; do
            [[ $c == -* ]] || plain+=("$c")
        done
        ((${#plain[@]})) && candidates=${plain[*]}
    fi
    COMPREPLY=($(compgen -W "$candidates" -- "$cur"))
    [[ ${COMPREPLY-} == *= ]] && compopt -o nospace
} &&
    complete -F _tarnwheel_router tarnwheel-router

# ex: filetype=sh
