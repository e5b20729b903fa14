#!/bin/sh
# Stand-in policy engine for tests. Installed by policy jobs as the OPA engine, the OPA wrapper or
# the Pravik engine; it tells them apart by its arguments: "eval -input F -path D" is the
# wrapper, any other "eval ..." OPA, "apply ..." Pravik.
#
# Every call N (counted from 1) is recorded in $ZVK_FAKE_ENGINE_DIR:
#   call-N        "role=...", "cwd=..." and one "arg=..." line per argument
#   call-N.input  a copy of the input document it was given (OPA and the wrapper)
#   call-N.vsk    a copy of the configuration file it reads (the wrapper's policies.vsk, the
#                 agent's Pravik file)
# and answered from the script files there, each looked up as N.<name>, then <role>.<name>, then
# <name>: "sleep" seconds are slept first, "out" is printed, "exit" is the exit status (0 without
# one).
dir=${ZVK_FAKE_ENGINE_DIR:?ZVK_FAKE_ENGINE_DIR is not set}
role=opa
case "$1 $2" in
  "eval -input") role=wrapper ;;
  "apply "*) role=pravik ;;
esac

n=$(($(cat "$dir/count" 2>/dev/null || echo 0) + 1))
echo "$n" >"$dir/count"
{
  echo "role=$role"
  echo "cwd=$(pwd)"
  for a in "$@"; do echo "arg=$a"; done
} >"$dir/call-$n"

case $role in
  opa)
    prev=
    for a in "$@"; do
      [ "$prev" = "-i" ] && cp "$a" "$dir/call-$n.input"
      prev=$a
    done
    ;;
  wrapper)
    cp "$3" "$dir/call-$n.input"
    [ -f "$5/policies.vsk" ] && cp "$5/policies.vsk" "$dir/call-$n.vsk"
    ;;
  pravik)
    for f in zvk_agent_*.vsk; do [ -f "$f" ] && cp "$f" "$dir/call-$n.vsk"; done
    ;;
esac

pick() {
  for f in "$dir/$n.$1" "$dir/$role.$1" "$dir/$1"; do
    if [ -f "$f" ]; then
      echo "$f"
      return
    fi
  done
}
s=$(pick sleep)
[ -n "$s" ] && sleep "$(cat "$s")"
o=$(pick out)
[ -n "$o" ] && cat "$o"
e=$(pick exit)
[ -n "$e" ] && exit "$(cat "$e")"
exit 0
