#!/bin/sh
# A stand-in for the XSL-FO renderer. The first argument picks the behaviour:
#   ok      write the PDF, the page count file, fop_low.log and cmd_dump.log
#   high    as ok, and leave fop_high.log (the renderer's own error report)
#   fail    as ok, then exit with code 3
#   silent  exit 0 and write nothing
#   hang    never end
# cmd_dump.log holds "cwd:" and the working folder, then the remaining
# arguments, one per line.
mode=$1
shift
case "$mode" in
  hang) exec sleep 600 ;;
  silent) exit 0 ;;
esac
{ echo "cwd:$(pwd)"; printf '%s\n' "$@"; } > cmd_dump.log
pdf=
pagecount=
while [ $# -gt 0 ]; do
  case "$1" in
    -pdf) pdf=$2; shift ;;
    -w) pagecount=$2; shift ;;
  esac
  shift
done
printf '%%PDF-1.4 rendered by the fake renderer\n' > "$pdf"
echo '<pagecount>1</pagecount>' > "$pagecount"
echo 'low-level messages' > fop_low.log
case "$mode" in
  high) echo 'SEVERE: rendering failed' > fop_high.log ;;
  fail) exit 3 ;;
esac
exit 0
