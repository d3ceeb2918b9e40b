# bash completion for lumbrin-export                        -*- shell-script -*-

_lumbrin_export()
{
    local cur prev words cword
    _init_completion -s || return

    case $prev in
        --cookie-file)
            _filedir
            COMPREPLY+=($(compgen -W '-' -- "$cur"))
            return
            ;;
        --cookies-from-browser)
            COMPREPLY=($(compgen -W 'firefox chromium chrome' -- "$cur"))
            return
            ;;
        --out)
            _filedir -d
            return
            ;;
        --ca-file)
            _filedir '@(pem|crt|cer)'
            return
            ;;
        --layout)
            COMPREPLY=($(compgen -W 'flat day' -- "$cur"))
            return
            ;;
        --config | --log-file)
            _filedir
            return
            ;;
        --profile)
            local conf=${XDG_CONFIG_HOME:-$HOME/.config}/lumbrin/export.conf
            [[ -r $conf ]] && COMPREPLY=($(compgen -W "$(sed -n 's/^[[:space:]]*\[profile[[:space:]]\{1,\}\([^]]*\)\].*/\1/p' "$conf")" -- "$cur"))
            return
            ;;
        --notify-cmd)
            COMPREPLY=($(compgen -c -- "$cur"))
            return
            ;;
        --notify-on)
            COMPREPLY=($(compgen -W 'always problems' -- "$cur"))
            return
            ;;
        --service | --jobs | --retries | --max-rate | --timeout | --retry-base-ms | --retry-cap-ms \
            | --progress-interval-ms | --min-rate | --min-rate-window | --outage-limit | --since | --until)
            return
            ;;
    esac

    $split && return

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '--cookie-file --cookies-from-browser --out --service --jobs --layout
            --retries --max-rate --ca-file --insecure --list-only --json --quiet --timeout
            --retry-base-ms --retry-cap-ms --progress-interval-ms --min-rate
            --min-rate-window --outage-limit --since --until --no-mtime --relayout --verify --version
            --help --config --profile --log-file --verbose -v -vv --notify-cmd --notify-on
            --status --dry-run' -- "$cur"))
        [[ ${COMPREPLY-} == *= ]] && compopt -o nospace
    fi
} &&
    complete -F _lumbrin_export lumbrin-export

# ex: filetype=sh
