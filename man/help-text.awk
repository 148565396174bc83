# The help text of TovrelRcv, TovrelSnd (-h) or TovrelRun (--help) as help2man reads it (see
# help-text). The programs' text is a grammar:
#   (* TovrelRcv v4 (2020-04-10): Shared memory receiver. *)
#   syntax = 'TovrelRcv' { option } .
#   option = '-h'      (* show this info and exit *)
#          | '-a' adr  (* set remote IP address *) .
# The runner's synopsis is a line "  TovrelRun [...]" continued by lines of more blanks and
# "[", and then further "  TovrelRun ..." lines; its options follow after an empty line.

# The programs end their lines with CR LF, as on Windows.
{ sub(/\r$/, "") }

# The programs' title, their grammar's head and each alternative of an option.
/^[(][*] .* [*][)]$/ { print substr($0, 4, length($0) - 6); next }
/^syntax = '[^']+' [{] option [}] [.]$/ {
  split($0, q, "'")
  print "Usage: " q[2] " [OPTION]..."
  print ""
  print "Options:"
  next
}
/^(option =| +\|) '-[^']+'/ {
  split($0, q, "'")
  rest = substr($0, index($0, q[2]) + length(q[2]) + 1)
  arg = ""
  if (match(rest, /^ [a-z]+/)) arg = substr(rest, RSTART, RLENGTH)
  what = substr(rest, index(rest, "(* ") + 3)
  sub(/ [*][)]( [.])?$/, "", what)
  printf "  %s%s  %s\n", q[2], arg, what
  next
}

# The runner's synopsis: its first line, its continuations, its other forms, and the options
# after it.
!usage && /^  [A-Za-z]+ \[/ {
  usage = $0
  sub(/^  /, "", usage)
  prog = usage
  sub(/ .*/, "", prog)
  next
}
usage && !options && /^ +\[/ { sub(/^ +/, " "); usage = usage $0; next }
usage && !options && index($0, "  " prog " ") == 1 { forms = forms "\n  or: " substr($0, 3); next }
usage && !options && /^$/ {
  print "Usage: " usage forms
  print ""
  print "Options:"
  options = 1
  next
}
/^Exit code: / { print "*Exit status*"; print substr($0, 12); next }
{ print }
