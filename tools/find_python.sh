#!/usr/bin/env bash
# Prints the first CPython on this machine that can build Veskarim (3.11 or newer,
# with the venv module and the C headers): $PYTHON when set, then python3,
# python3.13, python3.12, python3.11, then pyenv's versions. When there is none,
# says on stderr what each candidate lacks and what to install, and fails.
set -u
probe='import sys, os, sysconfig
missing = []
if sys.implementation.name != "cpython" or sys.version_info < (3, 11):
    missing.append("CPython >= 3.11")
try:
    import ensurepip, venv
except ImportError:
    missing.append("the venv module")
if not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")):
    missing.append("the C headers (Python.h)")
print("%d.%d" % sys.version_info[:2], "; ".join(missing), sys.executable, sep="|")'

if [ -n "${PYTHON:-}" ]; then
    candidates=("$PYTHON")
else
    candidates=(python3 python3.13 python3.12 python3.11)
    for p in $(ls -d "$HOME"/.pyenv/versions/3.*/bin/python3 2>/dev/null | sort -rV); do candidates+=("$p"); done
fi

report=""
for c in "${candidates[@]}"; do
    p=$(command -v "$c" 2>/dev/null) || continue
    out=$("$p" -c "$probe" 2>/dev/null) || { report+="  $p: does not run\n"; continue; }
    IFS="|" read -r version missing exe <<<"$out"
    if [ -z "$missing" ]; then
        echo "$exe"
        exit 0
    fi
    report+="  $p ($version): lacks $missing\n"
done

{
    echo "[!] No CPython that can build Veskarim was found: it needs CPython 3.11 or newer with its venv module and C headers."
    [ -n "$report" ] && printf "%b" "$report"
    echo "    On Debian 12 / Ubuntu, install them with:  sudo apt-get install python3 python3-venv python3-dev"
    echo "    (for another version, e.g. 3.12: python3.12 python3.12-venv python3.12-dev where the distribution has it)."
    echo "    Or name an interpreter:  make test PYTHON=/path/to/python3"
} >&2
exit 1
