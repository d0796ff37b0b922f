# What every script does with its command line, sourced by each: --help (or -h) prints the usage at its
# head (its comment lines from the second, up to the first line that is not a comment) and stops at
# once, before any set-up or build; a word it does not take is refused, before any work.

# script_usage SCRIPT: the usage of SCRIPT from its head comment.
script_usage() {
  awk 'NR == 1 { next } !/^#/ { exit } { sub(/^# ?/, ""); print }' "$1"
}

# script_help SCRIPT ARG...: the usage and exit 0 when an ARG asks for it.
script_help() {
  local script=$1 arg
  shift
  for arg in "$@"; do
    case "$arg" in -h|--help) script_usage "$script"; exit 0 ;; esac
  done
}

# script_takes_nothing SCRIPT ARG...: the usage and exit 0 for --help; any other word refused, exit 2.
script_takes_nothing() {
  local script=$1
  script_help "$@"
  if [[ $# -gt 1 ]]; then
    printf '%s: takes no arguments, and was given: %s (scripts/%s --help)\n' "$(basename "$script")" "${*:2}" \
      "$(basename "$script")" >&2
    exit 2
  fi
}
