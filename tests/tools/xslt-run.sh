#!/bin/bash
# Adapts the XSLT processor options the server passes to xsltproc:
#   -in <input> -xsl <stylesheet> -out <output>
set -u
in= ; xsl= ; out=
while [ $# -gt 0 ]; do
  case "$1" in
    -in) in=$2; shift 2 ;;
    -xsl) xsl=$2; shift 2 ;;
    -out) out=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
exec xsltproc --nonet --novalid -o "$out" "$xsl" "$in"
