#!/bin/bash
# Adapts the renderer options the server passes to Debian's fop:
#   [-par "name=value ..."] -psm all -w <page count file> -xsl <xsl> -xml <xml> -pdf <pdf>
# Each -par pair becomes "-param name value". fop's messages go to fop_low.log
# in the working folder and the arguments to cmd_dump.log; a failed run (or
# an error message) also leaves fop_high.log. The page count of the PDF
# (from pdfinfo) is written to the -w file.
set -u
set -f
printf '%s\n' "$@" > cmd_dump.log
fop_args=()
pagecount=/dev/null
pdf=
while [ $# -gt 0 ]; do
  case "$1" in
    -par)
      for pair in $2; do fop_args+=(-param "${pair%%=*}" "${pair#*=}"); done
      shift 2 ;;
    -psm) shift 2 ;;
    -w) pagecount=$2; shift 2 ;;
    -pdf) pdf=$2; fop_args+=(-pdf "$2"); shift 2 ;;
    -xsl|-xml) fop_args+=("$1" "$2"); shift 2 ;;
    *) echo "unknown option $1" > fop_high.log; exit 2 ;;
  esac
done
fop "${fop_args[@]}" > fop_low.log 2>&1
rc=$?
if [ $rc -ne 0 ] || grep -q -E 'SEVERE|\[ERROR\]' fop_low.log; then
  cp fop_low.log fop_high.log
  exit $rc
fi
pages=$(pdfinfo "$pdf" 2>/dev/null | awk '/^Pages:/ {print $2}')
echo "<pagecount>${pages}</pagecount>" > "$pagecount"
exit 0
