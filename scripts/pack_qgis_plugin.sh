#!/usr/bin/env bash
# Packs the QGIS plugin as a zip that QGIS's "Install from ZIP" takes: one top folder,
# hilvan_processing/, with the plugin's files. Usage: scripts/pack_qgis_plugin.sh [OUT.zip]
# Refuses a metadata.txt that lacks what the plugin manager shows or names another version than
# the project's. The zip does not carry the Python module (a compiled, Python-specific file): the
# plugin says how to install it when QGIS loads it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/build/hilvan_processing.zip}"
mkdir -p "$(dirname "$out")"
version="$(sed -n 's/^project(Hilvan VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
/usr/bin/python3 - "$root/qgis" "$out" "$version" <<'PY'
import configparser, pathlib, sys, zipfile
source, out, version = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2]), sys.argv[3]
plugin = source / "hilvan_processing"
metadata = configparser.ConfigParser(interpolation=None)
metadata.read(plugin / "metadata.txt", encoding="utf-8")
general = metadata["general"]
missing = [key for key in ("name", "qgisMinimumVersion", "description", "about", "version", "author", "email",
                           "homepage", "tracker", "repository", "tags", "icon") if not general.get(key)]
if missing:
    sys.exit(f"metadata.txt lacks {', '.join(missing)}")
if general["version"] != version:
    sys.exit(f"metadata.txt names version {general['version']}, the project is {version}")
if not (plugin / general["icon"]).is_file():
    sys.exit(f"metadata.txt names the icon {general['icon']}, which the plugin folder lacks")
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    for f in sorted(plugin.rglob("*")):
        if f.is_file() and "__pycache__" not in f.parts:
            z.write(f, f.relative_to(source).as_posix())
PY
echo "$out"
