#!/usr/bin/env bash
# Packs the QGIS plugin as a zip that QGIS's "Install from ZIP" takes: one top folder,
# hilvan_processing/, with the plugin's files. Usage: scripts/pack_qgis_plugin.sh [OUT.zip]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/build/hilvan_processing.zip}"
mkdir -p "$(dirname "$out")"
/usr/bin/python3 - "$root/qgis" "$out" <<'PY'
import pathlib, sys, zipfile
source, out = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    for f in sorted((source / "hilvan_processing").rglob("*")):
        if f.is_file() and "__pycache__" not in f.parts:
            z.write(f, f.relative_to(source).as_posix())
PY
echo "$out"
