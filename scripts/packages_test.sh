#!/usr/bin/env bash
# Hilvan installed as a user installs it, checked headless:
# - the Debian packages (cpack -G DEB): lintian without errors or warnings, dependencies apt can
#   resolve, and unpacked into a scratch root: hilvan-cli's LS result equal to the build tree's
#   byte for byte, the module imported from the root's Python folder, and QGIS's qgis_process
#   finding and running the provider from the root's plugin folder;
# - the QGIS plugin without the module says how to install it when it loads;
# - the plugin zip unpacked where QGIS's "Install from ZIP" puts it;
# - pip install --no-build-isolation of a clone, imported from the folder it went to.
set -euo pipefail
cd "$(dirname "$0")/.."
root_dir="$PWD"
build="${HILVAN_BUILD_DIR:-build}"
./scripts/setup.sh lintian dpkg-dev file help2man python3-pip python3-setuptools qgis python3-qgis qgis-providers

launcher=()
command -v ccache > /dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DHILVAN_WERROR=ON "${launcher[@]}" > /dev/null
cmake --build "$build" -j"$(nproc)"
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB)

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
version="$(sed -n 's/^project(Hilvan VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"

declare -A deb
for name in hilvan hilvan-mpi python3-hilvan qgis-plugin-hilvan; do
  deb[$name]="$(ls "$PWD/$build"/packages/"${name}_${version}"_*.deb)" || fail "no package $name"
done

echo "== lintian"
lintian --fail-on error,warning "${deb[@]}" || fail "lintian reports errors or warnings"

echo "== dependencies"
depends() { dpkg-deb -f "${deb[$1]}" Depends; }
for want in "hilvan libgdal" "hilvan libqt6widgets6" "hilvan qt6-qpa-plugins" "hilvan-mpi libopenmpi" "hilvan-mpi openmpi-bin" \
            "python3-hilvan python3-numpy" "python3-hilvan libgdal" "qgis-plugin-hilvan python3-hilvan (= $version)" \
            "qgis-plugin-hilvan python3-qgis"; do
  depends "${want%% *}" | grep -qF "${want#* }" || fail "${want%% *} does not depend on ${want#* }: $(depends "${want%% *}")"
done
# Every dependency is a package apt knows (a dry run: nothing is installed).
apt-get install --simulate -qq "${deb[@]}" > /dev/null || fail "apt cannot resolve the packages' dependencies"

pkgroot="$scratch/root"
for f in "${deb[@]}"; do dpkg -x "$f" "$pkgroot"; done
for page in hilvan hilvan-cli hilvan-cli-ls hilvan-cli-upslope hilvan-cli-convert hilvan-cli-render \
            hilvan-cli-generate hilvan-mpi; do
  [ -s "$pkgroot/usr/share/man/man1/$page.1.gz" ] || fail "no man page $page(1)"
done

echo "== hilvan-cli from the package"
: > "$scratch/HILVAN.ini"
run_ls() {
  "$1" ls --dem examples/dem.rst --parcels examples/parcels.rst --routing multiple --connectivity 50 \
    --settings "$scratch/HILVAN.ini" --quiet --out "$2"
}
run_ls "$pkgroot/usr/bin/hilvan-cli" "$scratch/packaged.rst"
run_ls "$build/bin/hilvan-cli" "$scratch/built.rst"
cmp "$scratch/packaged.rst" "$scratch/built.rst" || fail "the packaged hilvan-cli computes other bytes"

# Away from the source tree, so that nothing imports the source's python/ folder.
cd "$scratch"
export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/runtime" QT_QPA_PLATFORM=offscreen GDAL_PAM_ENABLED=NO
mkdir -p "$HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"

echo "== import hilvan from the package"
packaged_python="$pkgroot/usr/lib/python3/dist-packages"
# Reads a raster's cells as raw bytes with the module found on PYTHONPATH, after checking where
# that module lies.
cells() {
  /usr/bin/python3 - "$@" <<'PY'
import sys, hilvan
where, path, out = sys.argv[1:]
if not hilvan.__file__.startswith(where):
    sys.exit(f"hilvan imported from {hilvan.__file__}, not from {where}")
with open(out, "wb") as f:
    f.write(hilvan.read_raster(path)[0].tobytes())
PY
}
PYTHONPATH="$packaged_python" cells "$packaged_python" "$scratch/packaged.rst" "$scratch/packaged.cells"

echo "== qgis_process with the packaged plugin"
qgis_process=/usr/bin/qgis_process.bin
[ -x "$qgis_process" ] || qgis_process=qgis_process
export QGIS_PLUGINPATH="$pkgroot/usr/share/qgis/python/plugins"
PYTHONPATH="$packaged_python" "$qgis_process" plugins enable hilvan_processing > /dev/null
PYTHONPATH="$packaged_python" "$qgis_process" list > "$scratch/list.txt"
grep -q "hilvan:lsfactor" "$scratch/list.txt" || fail "qgis_process does not list hilvan:lsfactor"
PYTHONPATH="$packaged_python" "$qgis_process" run hilvan:lsfactor -- DEM="$root_dir/examples/dem.rst" \
  PARCELS="$root_dir/examples/parcels.rst" ROUTING=2 CONNECTIVITY=50 EQUATION=0 OUTPUT="$scratch/qgis.rst" > /dev/null
PYTHONPATH="$packaged_python" cells "$packaged_python" "$scratch/qgis.rst" "$scratch/qgis.cells"
cmp "$scratch/qgis.cells" "$scratch/packaged.cells" || fail "the packaged plugin computes other values than hilvan-cli"

echo "== the plugin without the module"
# A module that fails to import stands for a missing one, whatever this machine has installed.
mkdir -p "$scratch/no-module/hilvan"
echo 'raise ImportError("No module named '\''hilvan'\''")' > "$scratch/no-module/hilvan/__init__.py"
PYTHONPATH="$scratch/no-module" "$qgis_process" list > "$scratch/list.txt" 2> "$scratch/load.txt"
grep -q "hilvan:lsfactor" "$scratch/list.txt" && fail "the plugin lists its algorithms without the module"
grep -F "Python module 'hilvan' cannot be imported" "$scratch/load.txt" | grep -qF "sudo apt install python3-hilvan" ||
  fail "the plugin does not say how to install the module: $(cat "$scratch/load.txt")"
[ "$(grep -c "Python module 'hilvan'" "$scratch/load.txt")" -eq 1 ] || fail "the message is not said once"

echo "== the plugin zip, unpacked where Install from ZIP puts it"
# The packing checks metadata.txt: the plugin manager's fields, the icon, the project's version.
"$root_dir/scripts/pack_qgis_plugin.sh" "$scratch/plugin.zip" > /dev/null
profile_plugins="$HOME/.local/share/QGIS/QGIS3/profiles/default/python/plugins"
mkdir -p "$profile_plugins"
/usr/bin/python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' \
  "$scratch/plugin.zip" "$profile_plugins"
[ -f "$profile_plugins/hilvan_processing/icon.png" ] || fail "the zip has no icon"
# The profile has the plugin enabled from above; now only the profile's folder holds it (unless
# qgis-plugin-hilvan is installed on this machine too).
unset QGIS_PLUGINPATH
PYTHONPATH="$packaged_python" "$qgis_process" list | grep -q "hilvan:lsfactor" ||
  fail "qgis_process does not list the plugin installed from the zip"

echo "== pip install --no-build-isolation"
# -DHILVAN_WERROR=ON as in the build above, so that ccache has the objects; --no-deps: numpy is
# Debian's, and --target would fetch its own.
HILVAN_CMAKE_ARGS="-DHILVAN_WERROR=ON" /usr/bin/python3 -m pip install -q --no-build-isolation --no-deps \
  --no-cache-dir --target "$scratch/pip" "$root_dir" 2> "$scratch/pip.txt" || { cat "$scratch/pip.txt"; fail "pip install"; }
PYTHONPATH="$scratch/pip" cells "$scratch/pip" "$scratch/packaged.rst" "$scratch/pip.cells"
cmp "$scratch/pip.cells" "$scratch/packaged.cells" || fail "the module pip installed reads other values"
echo "packages test passed"
