#!/usr/bin/env bash
# Where the instructions of one measured pass go, per unit of its workload (row, lookup, open),
# from a dump of tools/bench-callgrind.sh: the exclusive instructions of each object (the
# library, the engine, the C and C++ run-time libraries, the debug library), and the calls of
# every function, split by the object that calls it (so that the engine's own mutex and
# allocations stand apart from the library's). Given a second dump, of a baseline of the same
# workload, every figure is shown beside the baseline's and the difference, largest first
# (without one, the baseline's column is 0).
#
#   tools/bench-profile.sh [--callers=REGEX] DUMP [BASELINE_DUMP]
#
# --callers adds the calls of the functions whose name matches the extended regular expression,
# split by the calling function: who allocates ('^(operator new|malloc)'), who locks
# ('^pthread_mutex_lock'), who checks a log level ('^vekDebugCheck'), who copies strings
# ('_M_create|_M_replace|_M_assign'). For instance, the fresh reader against the raw user:
#   tools/bench-profile.sh --callers='^operator new' \
#     build/bench/callgrind/point_vorda-fresh-reader.callgrind.1 \
#     build/bench/callgrind/point_sqlite-user.callgrind.1
# Per-function inclusive and exclusive counts of the same dump come from callgrind_annotate:
#   callgrind_annotate --inclusive=yes DUMP
set -euo pipefail

callers=
if [[ ${1:-} == --callers=* ]]; then
  callers=${1#--callers=}
  shift
fi
if [[ $# -lt 1 || $# -gt 2 ]]; then
  echo "usage: $0 [--callers=REGEX] DUMP [BASELINE_DUMP]" >&2
  exit 2
fi
for dump in "$@"; do
  if [[ ! -r $dump ]]; then
    echo "bench-profile: cannot read $dump" >&2
    exit 2
  fi
done

# Prints "unit NAME COUNT", then per unit of the pass "object OBJECT INSTRUCTIONS",
# "calls FUNCTION CALLING_OBJECT CALLS" and, for the functions matching callers,
# "callers FUNCTION CALLING_FUNCTION CALLS"; fields separated by tabs.
per_unit() {
  awk -v callers="$callers" '
    # A compressed name: "(id) name" defines id, "(id)" refers to it.
    function named(kind, text,    id, end) {
      if (substr(text, 1, 1) != "(") {
        return text
      }
      end = index(text, ")")
      id = substr(text, 2, end - 2)
      if (length(text) > end) {
        names[kind, id] = substr(text, end + 2)
      }
      return names[kind, id]
    }
    function base(path,    parts, n) {
      n = split(path, parts, "/")
      return parts[n]
    }
    /^desc: Trigger: Client Request: / {
      trigger = substr($0, 32)
      at = index(trigger, "@")
      pass = substr(trigger, 1, at - 1)
      units = substr(trigger, at + 1) + 0
      next
    }
    /^ob=/ { ob = base(named("ob", substr($0, 4))); next }
    /^fn=/ { fn = named("fn", substr($0, 4)); next }
    /^cob=/ { named("ob", substr($0, 5)); next }
    /^cfn=/ { cfn = named("fn", substr($0, 5)); next }
    /^calls=/ {
      split(substr($0, 7), count, " ")
      calls[cfn "\t" ob] += count[1]
      if (callers != "" && cfn ~ callers) {
        byCaller[cfn "\t" fn] += count[1]
      }
      inclusive = 1  # the next cost line is the inclusive cost of the call
      next
    }
    /^[0-9+*-]/ {
      if (inclusive) {
        inclusive = 0
      } else {
        n = split($0, cost, " ")
        exclusive[ob] += cost[n]
      }
    }
    END {
      if (units <= 0) {
        print "bench-profile: no measured pass in " FILENAME > "/dev/stderr"
        exit 2
      }
      print "unit\t" pass "\t" units
      for (o in exclusive) {
        print "object\t" o "\t" exclusive[o] / units
      }
      for (c in calls) {
        print "calls\t" c "\t" calls[c] / units
      }
      for (c in byCaller) {
        print "callers\t" c "\t" byCaller[c] / units
      }
    }' "$1"
}

variant=$(mktemp)
baseline=$(mktemp)
trap 'rm -f "$variant" "$baseline"' EXIT
per_unit "$1" >"$variant"
if [[ $# -eq 2 ]]; then
  per_unit "$2" >"$baseline"
fi

# One line per figure: section, size of the difference (the sort key), pass, baseline,
# difference, name; the sections in the order object, calls, callers.
awk -F'\t' '
  FNR == 1 { file++ }
  $1 == "unit" { pass[file] = $2; units[file] = $3; next }
  $1 == "object" { key = $2 }
  $1 != "object" { key = $2 "\t" $3; $3 = $4 }
  { value[file, key] += $3; keys[key] = 1; section[key] = $1 }
  END {
    printf "%s: %d units", pass[1], units[1]
    if (2 in pass) {
      printf "; baseline %s: %d units", pass[2], units[2]
    }
    printf "\n"
    order["object"] = 1
    order["calls"] = 2
    order["callers"] = 3
    for (key in keys) {
      mine = value[1, key] + 0
      theirs = value[2, key] + 0
      difference = mine - theirs
      size = difference < 0 ? -difference : difference
      if (section[key] != "object" && size < 0.005 && mine < 0.005) {
        continue  # neither a call of every pass nor a difference
      }
      printf "%d\t%s\t%.4f\t%.2f\t%.2f\t%.2f\t%s\n", order[section[key]], section[key], size, \
        mine, theirs, difference, key
    }
  }' "$variant" "$baseline" |
  {
    read -r header
    echo "$header"
    sort -t$'\t' -k1,1n -k3,3gr | awk -F'\t' '
      $2 != section {
        section = $2
        if (section == "object") {
          title = "exclusive instructions per unit, by object"
          what = "object"
        } else if (section == "calls") {
          title = "calls per unit, by function and calling object"
          what = "function <- calling object"
        } else {
          title = "calls per unit of the functions asked for, by calling function"
          what = "function <- calling function"
        }
        printf "\n%s:\n%12s %12s %12s  %s\n", title, "pass", "baseline", "more", what
      }
      {
        printf "%12.2f %12.2f %12.2f  %s%s\n", $4, $5, $6, $7, (section == "object" ? "" : " <- " $8)
      }'
  }
