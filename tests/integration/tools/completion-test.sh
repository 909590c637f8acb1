#!/usr/bin/env bash
# Tab completion of the tools: sources the completion file and asks each
# tool's function what it offers after a few typed words. With no local
# trader, type and host lists are empty and nothing fails.
set -euo pipefail
source "$1"

# expect "WORDS TYPED" CURRENT EXPECTED...: the completions of CURRENT after
# the typed words must contain every EXPECTED word.
status=0
expect() {
  local typed=$1 cur=$2; shift 2
  read -r -a COMP_WORDS <<<"$typed"
  COMP_WORDS+=("$cur")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  local function
  function=$(complete -p "${COMP_WORDS[0]}" | sed -E 's/.*-F ([^ ]+) .*/\1/')
  "$function"
  local want
  for want in "$@"; do
    if [[ " ${COMPREPLY[*]} " != *" $want "* ]]; then
      echo "FAIL: '$typed $cur' offers '${COMPREPLY[*]}', not '$want'" >&2
      status=1
    fi
  done
}

expect "talix-offers" "" types list watch hosts
expect "talix-offers" "--h" --host --host-trader --hosts --help
expect "talix-offers --timeout 100" "w" watch
expect "talix-publish" "--" --ttl --timeout --help
expect "talix-discoveryctl --ttl 2" "" rebuild restart logging simple ping-once
expect "talix-discoveryctl logging" "o" on off
expect "talix-logview --min-severity" "w" warning
expect "talix-logview" "--j" --json
expect "talix-prefs" "" read write list clear
expect "talix-prefs write" "Logging/" Logging/NetworkEnabled
expect "talix-trader" "-TSmax_r" -TSmax_return_card
expect "TalixDiscovery" "--" --help --version
expect "talix-relay --peer 10.0.0.1" "--" --peer --port --interface --control --help
expect "talix-web" "--" --listen --interface --help
expect "talix-web --listen" "127" 127.0.0.1:8642
expect "talix-prefs write" "Discovery/Relay" Discovery/RelayPeers Discovery/RelayPort
expect "talix-doctor" "--" --json --listen --help

# Host identifiers and type names come from other hosts: a candidate is plain
# text, never expanded or run.
marker=$(mktemp -u)
_talix_host_ids() { printf '%s\n' "02-77-00-00-01-01" "\$(touch $marker)" '`touch '"$marker"'`'; }
expect "talix-offers --host" "" 02-77-00-00-01-01
if [[ -e $marker ]]; then
  echo "FAIL: completing a host identifier ran a command from it" >&2
  rm -f "$marker"
  status=1
fi
exit $status
