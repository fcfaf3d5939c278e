#!/bin/sh
# Installs the Debian packages the engine, its tests and benchmarks need.
# Does nothing when every package is already there; uses sudo when not root.
# With the argument "assets", installs the asset-authoring tools instead
# (Blender, numpy for its glTF exporter, sox with its Ogg Vorbis writer).
# With the argument "clang", also the clang compiler `make test-clang` builds
# with; with "fuzz", clang and its sanitizer and libFuzzer runtimes, which
# only `make fuzz` needs.
set -e
if [ "$1" = "assets" ]; then
PKGS="blender python3-numpy sox libsox-fmt-all"
else
PKGS="build-essential cmake ninja-build pkg-config
libglfw3-dev libepoxy-dev libimgui-dev libode-dev libmeshoptimizer-dev
libfreetype-dev libpng-dev zlib1g-dev libbz2-dev libsdl2-dev libsndfile1-dev libxrandr-dev
fonts-proggy fonts-comfortaa fonts-dejavu-core
libgtest-dev xvfb xauth x11-utils mesa-utils libgl1-mesa-dri cpio libglm-dev python3
rapidjson-dev nlohmann-json3-dev libtinygltf-dev"
fi
case "$1" in
    clang) PKGS="$PKGS clang" ;;
    fuzz) PKGS="$PKGS clang libclang-rt-dev" ;;
esac

missing=""
for p in $PKGS; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done
[ -z "$missing" ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO=sudo
fi
echo "installing:$missing"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
