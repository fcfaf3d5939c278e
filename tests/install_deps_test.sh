#!/bin/sh
# tools/install-deps.sh with stand-in package tools on PATH: each case says
# which packages dpkg reports missing and what apt-get must be asked to
# install ("-" for no call at all).
set -e
script="$1"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/bin"

# dpkg-query -W -f=... PACKAGE: installed unless listed in $MISSING.
cat > "$dir/bin/dpkg-query" <<'STUB'
#!/bin/sh
for p in $MISSING; do
    [ "$p" = "$3" ] && exit 1
done
printf 'install ok installed'
STUB
cat > "$dir/bin/apt-get" <<'STUB'
#!/bin/sh
[ "$1" = "install" ] && echo "$*" >> "$LOG"
exit 0
STUB
cat > "$dir/bin/sudo" <<'STUB'
#!/bin/sh
exec "$@"
STUB
chmod +x "$dir/bin/dpkg-query" "$dir/bin/apt-get" "$dir/bin/sudo"

fails=0
check() {   # argument, missing packages, packages apt-get must install
    : > "$dir/log"
    PATH="$dir/bin:$PATH" MISSING="$2" LOG="$dir/log" sh "$script" $1 > /dev/null
    got=$(sed 's/^install -y -qq --no-install-recommends *//' "$dir/log")
    [ -s "$dir/log" ] || got="-"
    if [ "$got" != "$3" ]; then
        echo "install-deps.sh '$1' with '$2' missing installed '$got', not '$3'" >&2
        fails=1
    fi
}

check ""      ""                       "-"
check ""      "clang"                  "-"
check ""      "cmake clang"            "cmake"
check clang   "clang"                  "clang"
check clang   ""                       "-"
check clang   "libode-dev clang"       "libode-dev clang"
check fuzz    "clang libclang-rt-dev"  "clang libclang-rt-dev"
check assets  "sox clang"              "sox"
exit $fails
