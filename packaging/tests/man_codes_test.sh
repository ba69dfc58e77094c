#!/usr/bin/env bash
# Every error code and environment variable the program's sources spell out
# must be explained in the manual page, so a new one cannot ship unexplained.
# Usage: man_codes_test.sh MAN_PAGE SOURCE_ROOT
set -euo pipefail

man_page=$1
root=$2
dirs=()
for d in cli/src router-identity/include router-core/include router-core/src router-contract; do
    [[ -d $root/$d ]] && dirs+=("$root/$d")
done

mapfile -t names < <(grep -rhoE --include='*.hpp' --include='*.cpp' '"[A-Z][A-Z0-9]*_[A-Z0-9_]+"' "${dirs[@]}" |
    tr -d '"' | LC_ALL=C sort -u)
if ((${#names[@]} == 0)); then
    echo "no codes found under $root: wrong source root?"
    exit 1
fi

missing=0
for name in "${names[@]}"; do
    # Explained means it heads an entry of a list: an error (Er), a
    # variable (Ev) or the code of an answer (Qq).
    if ! grep -qE "^\.It (.* )?(Er|Ev|Qq) ${name}( |$)" "$man_page"; then
        echo "not explained in $(basename "$man_page"): $name"
        missing=$((missing + 1))
    fi
done
((missing == 0)) || exit 1
echo "all ${#names[@]} codes and variables explained"
