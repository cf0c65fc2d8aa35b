#!/usr/bin/env python3
"""The LS factor of the example study area for the three routing methods, written as GeoTIFFs,
with a PNG picture of the three side by side.

    PYTHONPATH=build/python /usr/bin/python3 examples/python/ls_three_routings.py [OUTPUT_FOLDER]
"""
import pathlib
import struct
import sys
import zlib

import numpy as np

import hilvan

HERE = pathlib.Path(__file__).resolve().parent.parent


def write_png(path, grey):
    """An 8-bit greyscale PNG, written with nothing but the standard library."""
    rows, cols = grey.shape
    raw = b"".join(b"\0" + grey[r].tobytes() for r in range(rows))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", cols, rows, 8, 0, 0, 0, 0))
           + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))
    pathlib.Path(path).write_bytes(png)


def main():
    out = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "ls-examples")
    out.mkdir(parents=True, exist_ok=True)
    dem = hilvan.read_raster(HERE / "dem.tif")  # a hilvan.Raster: the array with its georef
    parcels = hilvan.read_raster(HERE / "parcels.tif")
    geo = dem.georef
    pictures = []
    for routing in hilvan.ROUTINGS:
        ls = hilvan.ls_factor(dem, parcels, routing=routing, connectivity=50)
        hilvan.write_raster(out / f"ls-{routing}.tif", ls)
        data = ls[ls != geo.nodata]
        print(f"{routing:>8}: LS mean {data.mean():.3f}, max {data.max():.2f} -> {out / f'ls-{routing}.tif'}")
        # A logarithmic stretch up to the 99th percentile shows the flow lines; nodata cells stay black.
        shade = np.log1p(np.where(ls == geo.nodata, 0, ls)) / np.log1p(np.percentile(data, 99))
        pictures.append(np.round(255 * np.clip(shade, 0, 1)).astype(np.uint8))
        pictures.append(np.zeros((dem.shape[0], 4), np.uint8))
    write_png(out / "ls-routings.png", np.hstack(pictures[:-1]))
    print(f"picture: {out / 'ls-routings.png'} (steepest, flux, multiple from left to right)")


if __name__ == "__main__":
    main()
