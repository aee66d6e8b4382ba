# SPDX-License-Identifier: ISC
# bash completion for the soundkit programs: levelride, levelcurve, lagstream
# and lagpeek. Completes each program's options, audio files where it takes
# audio, parameters files where it takes parameters, and the file kind each
# option's value names. Installed once under each program's name, so that
# bash-completion finds it whichever program is completed first.

# What libsndfile reads (upper case matches too).
_soundkit_audio='wav|wave|bwf|flac|ogg|oga|opus|mp3|aif|aiff|aifc|caf|w64|rf64|au|snd|voc|paf|fap|svx|iff|nist|sph|sf|ircam|mat|mat4|mat5|pvf|xi|htk|sds|avr|wve|mpc|sd2'
_soundkit_params='params|keyed|txt|conf'

# Sets, for one program: flags (options without a value), valued (options
# with a value, as --name:kind), positional (the kind of each argument) and
# modes (an option that changes the arguments, as --name:kind,kind...).
# Kinds: audio, params, svg, csv, file, preset (a delivery preset's name),
# number (nothing to complete).
_soundkit_spec()
{
    flags="--help -h --version -V -q --quiet"
    valued=""
    positional=""
    modes=""
    case $1 in
        levelride)
            flags+=" --report --show-params --skip-existing --accept-short --verify --ordered --json --strict --album"
            valued="--plot:svg --trace:csv --key:audio --key-highpass:number --manifest:file"
            valued+=" --journal:file --jobs:number -j:number --shard:number --target-lufs:number"
            valued+=" --preset:preset --ceiling-dbtp:number --max-limiting-db:number"
            positional="audio audio params"
            modes="--show-params:audio,params --manifest:params"
            ;;
        levelcurve)
            positional="params svg"
            ;;
        lagstream)
            flags+=" --report --skip-existing --accept-short --verify --ordered --json"
            valued="--input:audio -i:audio --output:audio -o:audio --manifest:file --journal:file --jobs:number"
            valued+=" -j:number --shard:number"
            ;;
    esac
}

_soundkit_files()
{
    case $1 in
        audio) _filedir "$_soundkit_audio" ;;
        params) _filedir "$_soundkit_params" ;;
        svg | csv) _filedir "$1" ;;
        file) _filedir ;;
        preset) mapfile -t COMPREPLY < <(compgen -W "broadcast podcast streaming speech list" -- "$cur") ;;
    esac
}

_soundkit()
{
    local cur prev words cword split
    _init_completion -s || return

    local flags valued positional modes
    _soundkit_spec "${words[0]##*/}"
    local m w
    for m in $modes; do
        for w in "${words[@]:1:cword-1}"; do
            [[ $w == "${m%%:*}" ]] && positional=${m#*:} && positional=${positional//,/ }
        done
    done

    # The value of an option: --plot FILE or --plot=FILE.
    local v
    for v in $valued; do
        if [[ $prev == "${v%%:*}" ]]; then
            _soundkit_files "${v#*:}"
            return
        fi
    done
    $split && return

    # Which plain argument is being completed: options and their values do
    # not count; after "--" everything does; "-" alone is an argument.
    local i n=0 options_end=false
    for ((i = 1; i < cword; i++)); do
        w=${words[i]}
        if $options_end || [[ $w == - || $w != -* ]]; then
            ((n++))
        elif [[ $w == -- ]]; then
            options_end=true
        else
            for v in $valued; do
                [[ $w == "${v%%:*}" ]] && ((i++)) && break
            done
        fi
    done

    if ! $options_end && [[ $cur == -* ]]; then
        local names=$flags
        for v in $valued; do names+=" ${v%%:*}"; done
        COMPREPLY=($(compgen -W "$names" -- "$cur"))
        return
    fi

    local kinds=($positional)
    ((n < ${#kinds[@]})) && _soundkit_files "${kinds[n]}"
}

complete -F _soundkit levelride levelcurve lagstream lagpeek
