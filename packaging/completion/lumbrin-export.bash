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
            --help' -- "$cur"))
        [[ ${COMPREPLY-} == *= ]] && compopt -o nospace
    fi
} &&
    complete -F _lumbrin_export lumbrin-export

# ex: filetype=sh
