# bash completion for hidcfu. It asks the command itself (`hidcfu help ...`)
# which commands and options there are at each point, so it never lists a
# command or option that the installed hidcfu does not have.

# The help text of the command the words before the cursor name.
_hidcfu_help_of() {
    local -a path=()
    local word help i
    help=$("$1" help 2>/dev/null) || return
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        [[ $word == -* ]] && break
        if _hidcfu_commands_in "$help" | grep -qxF -- "$word"; then
            path+=("$word")
            help=$("$1" help "${path[@]}" 2>/dev/null) || return
        fi
    done
    printf '%s\n' "$help"
}

# The commands a help text lists, one a line.
_hidcfu_commands_in() {
    printf '%s\n' "$1" | sed -n '/^Commands:$/,/^$/{s/^  \([a-z][a-z-]*\) .*/\1/p}'
}

# The option names a help text lists, one a line.
_hidcfu_options_in() {
    printf '%s\n' "$1" | sed -n 's/^  \(-[^ ]*\).*/\1/p' | tr ',' '\n'
}

# What the option takes, as its help line names it: FILE, DIR, a
# {choice,...} list, or some other value.
_hidcfu_value_of() {
    printf '%s\n' "$1" | sed -n "s/^  [^ ]*[, ]*$2[, ]\([^ ]*\).*/\1/p" | head -n 1
}

_hidcfu() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD - 1]}
    local help value
    help=$(_hidcfu_help_of "${COMP_WORDS[0]}")
    COMPREPLY=()
    if [[ $prev == -* ]]; then
        value=$(_hidcfu_value_of "$help" "$prev")
        case $value in
        FILE*) mapfile -t COMPREPLY < <(compgen -f -- "$cur"); return ;;
        DIR*) mapfile -t COMPREPLY < <(compgen -d -- "$cur"); return ;;
        *:\{*\}*)
            value=${value#*\{}
            value=${value%%\}*}
            mapfile -t COMPREPLY < <(compgen -W "${value//,/ }" -- "$cur")
            return
            ;;
        [A-Z]*) return ;;
        esac
    fi
    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$(_hidcfu_options_in "$help")" -- "$cur")
        return
    fi
    mapfile -t COMPREPLY < <(compgen -W "$(_hidcfu_commands_in "$help")" -- "$cur")
    if [ ${#COMPREPLY[@]} -eq 0 ]; then
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    fi
}
complete -o filenames -F _hidcfu hidcfu
