#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# The programs' bash completion loaded as bash-completion loads it, in a
# non-interactive bash: for each command line (the cursor at its end), the
# words offered, against a directory of audio, parameters and other files;
# and for each program, the options offered against those its --help lists.
#
#   bash tests/completion_test.sh completions/soundkit.bash [DIR_OF_PROGRAMS]
set -uo pipefail
completion=$(realpath "$1")
programs=${2:+$(realpath "$2")}
source /usr/share/bash-completion/bash_completion || { echo "no bash-completion"; exit 1; }
source "$completion"

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1
touch a.wav B.FLAC song.aiff levels.params music.keyed keyed.txt old.svg run.csv notes.md
mkdir sub

# The words offered for a command line, sorted, on one line. The line is cut
# into words as bash cuts it for completion ("=" is a word of its own).
offered() {
    local line=$1
    read -ra COMP_WORDS <<<"${line//=/ = }"
    [[ $line == *' ' ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line
    COMP_POINT=${#line}
    COMPREPLY=()
    local spec
    spec=$(complete -p "${COMP_WORDS[0]}" 2>/dev/null) || { echo "(no completion)"; return; }
    local function=${spec#*-F }
    function=${function%% *}
    "$function" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}

audio="B.FLAC a.wav song.aiff sub"
params="keyed.txt levels.params music.keyed sub"
cases=(
    # line | expected words
    "levelride --|--accept-short --album --ceiling-dbtp --help --jobs --journal --json --key --key-highpass --manifest --max-limiting-db --ordered --plot --preset --quiet --report --shard --show-params --skip-existing --strict --target-lufs --trace --verify --version"
    "levelride -|--accept-short --album --ceiling-dbtp --help --jobs --journal --json --key --key-highpass --manifest --max-limiting-db --ordered --plot --preset --quiet --report --shard --show-params --skip-existing --strict --target-lufs --trace --verify --version -V -h -j -q"
    "levelride --preset |broadcast list podcast speech streaming"
    "levelride --preset p|podcast"
    "levelride --pl|--plot"
    "levelride |$audio"
    "levelride a.wav |$audio"
    "levelride a.wav out.wav |$params"
    "levelride a.wav out.wav levels.params |"
    # --show-params InFile ParametersFile: the second argument is parameters.
    "levelride --show-params a.wav |$params"
    "levelride a.wav --show-params |$params"
    "levelride --plot |old.svg sub"
    "levelride --trace |run.csv sub"
    "levelride --plot=|old.svg sub"
    "levelride --trace=r|run.csv"
    # The option's value does not count as an argument.
    "levelride --plot x.svg a.wav |$audio"
    "levelride -q a.wav --trace t.csv out.wav |$params"
    # "-" (standard input) is an argument; after "--", so is "-x".
    "levelride - |$audio"
    "levelride -- -x |$audio"
    "levelcurve --|--help --quiet --version"
    "levelcurve |$params"
    "levelcurve levels.params |old.svg sub"
    "lagstream -|--accept-short --help --input --jobs --journal --json --manifest --ordered --output --quiet --report --shard --skip-existing --verify --version -V -h -i -j -o -q"
    # --manifest LIST ParametersFile: the one argument is parameters.
    "levelride --manifest list.txt |$params"
    "lagstream --input |$audio"
    "lagpeek -|--help --quiet --version -V -h -q"
    "lagpeek --q|--quiet"
    "lagpeek |"
)

# The options a program's --help lists, sorted, on one line.
help_options() {
    "$programs/$1" --help | sed -n 's/^ *\(-[a-zA-Z], \)\{0,1\}\(--[a-z-]*\).*/\1\2/p' |
        sed 's/, / /' | tr ' ' '\n' | sed '/^--$/d' | sort | tr '\n' ' ' | sed 's/ $//'
}
if [[ -n $programs ]]; then
    for program in levelride levelcurve lagstream lagpeek; do
        cases+=("$program -|$(help_options "$program")")
    done
fi

failed=0
passed=0
for c in "${cases[@]}"; do
    line=${c%%|*}
    want=${c#*|}
    got=$(offered "$line")
    if [[ $got == "$want" ]]; then
        ((passed++))
    else
        ((failed++))
        echo "FAIL: '$line': offered '$got', expected '$want'"
    fi
done
echo "$passed passed, $failed failed"
((failed == 0))
