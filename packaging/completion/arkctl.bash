# bash completion for arkctl: commands, their options, config keys and folders.
_arkctl() {
    local cur prev words cword
    _init_completion || return
    local commands="init sources config backup compact purge delete runs ls versions diff find stats restore check forecast offsite mount"
    local global="--store --json --quiet --verbose --help --version"
    local command="" i
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            --store) ((i++)) ;;
            -*) ;;
            *) command=${words[i]}; break ;;
        esac
    done
    case $prev in
        --store | --to | --exclude-dir)
            _filedir -d
            return ;;
        --overwrite)
            COMPREPLY=($(compgen -W "never always if-newer" -- "$cur"))
            return ;;
        --exclude | --limit | --run)
            return ;;
    esac
    if [[ -z $command ]]; then
        COMPREPLY=($(compgen -W "$commands $global" -- "$cur"))
        return
    fi
    local options=""
    case $command in
        init) options="--default" ;;
        sources) options="add remove" ;;
        config) options="$(arkctl config --keys 2>/dev/null)" ;;
        backup) options="--accept-empty --accept-change --reread --wait --dry-run --exclude --exclude-dir" ;;
        purge) options="--dry-run" ;;
        delete) options="--removed-sources --dry-run" ;;
        ls) options="-R --recursive" ;;
        restore) options="--to --in-place --overwrite --verify --same-owner --from-offsite --as-of --passphrase-file" ;;
        check) options="--read-data --repair" ;;
        forecast) options="--limit" ;;
        offsite) options="configure push check restore-store pushes prune passphrase recovery-sheet test --endpoint --bucket --prefix --region --credentials-file --passphrase-file --new-passphrase-file --lock-days --keep --as-of --read-data --create-bucket" ;;
        find) options="--run --source" ;;
        mount) options="--run" ;;
    esac
    COMPREPLY=($(compgen -W "$options --help --json" -- "$cur"))
    [[ ${#COMPREPLY[@]} -eq 0 && $cur != -* ]] && _filedir
}
complete -F _arkctl arkctl
