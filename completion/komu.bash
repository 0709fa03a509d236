# bash completion for komu and its short names (query, mkindex, ...).
# Subcommands and options come from the tools' own --help, so they never
# drift from the program; index names from `komu lsindex` on the volume of
# the current directory (or of the path given with -v/-d).

_komu_words_of_help() {  # the options a --help text lists
  sed -n 's/^  \(-[^ ]*\).*/\1/p' | tr ',' '\n' | sed -n 's/^\(--*[A-Za-z0-9][-A-Za-z0-9]*\).*/\1/p'
}

_komu_indices() {
  local where=${1:-.}
  komu lsindex "$where" 2>/dev/null
}

_komu() {
  local cur prev sub="" i volume=.
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  local -a words=("${COMP_WORDS[@]}")
  local first=1
  case ${COMP_WORDS[0]##*/} in
    komu) ;;
    *) sub=${COMP_WORDS[0]##*/}; first=0 ;;
  esac
  if [[ -z $sub ]]; then
    if (( COMP_CWORD == 1 )); then
      COMPREPLY=($(compgen -W "$(komu --help 2>/dev/null | sed -n '/^Subcommands:/,$s/^  \([a-z]\+\) .*/\1/p') --help" -- "$cur"))
      return
    fi
    sub=${COMP_WORDS[1]}
  fi
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${words[i]} in
      -v|--volume|-d|--under) volume=${words[i+1]:-.} ;;
    esac
  done
  case $prev in
    -t|--type)
      COMPREPLY=($(compgen -W "$(komu "$sub" --help 2>/dev/null | sed -n 's/.*:{\([a-z0-9,]*\)}.*/\1/p' | tr ',' ' ')" -- "$cur"))
      return ;;
    -v|--volume|-d|--under)
      COMPREPLY=($(compgen -d -- "$cur"))
      return ;;
    -f|--file)
      COMPREPLY=($(compgen -f -- "$cur"))
      return ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$(komu "$sub" --help 2>/dev/null | _komu_words_of_help)" -- "$cur"))
    return
  fi
  # The first word that is not an option: an index (rmindex) or an
  # attribute name, which is most often an indexed one; in a query, the
  # start of an expression.
  local operands=0
  for ((i = first + 1; i < COMP_CWORD; i++)); do
    case ${words[i]} in
      -t|--type|-v|--volume|-d|--under|-f|--file) ((i++)) ;;
      -*) ;;
      *) ((operands++)) ;;
    esac
  done
  case $sub in
    rmindex|addattr|catattr|rmattr|query)
      if (( operands == 0 )); then
        COMPREPLY=($(compgen -W "$(_komu_indices "$volume")" -- "$cur"))
        return
      fi ;;
  esac
  COMPREPLY=($(compgen -f -- "$cur"))
}

complete -o filenames -F _komu komu query mkindex lsindex rmindex addattr catattr listattr rmattr
