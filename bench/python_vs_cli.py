#!/usr/bin/env python3
"""hilvan.ls_factor on arrays against hilvan-cli on the same data in files.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_vs_cli.py [SIZE] [--cli build/bin/hilvan-cli]

Makes a SIZE x SIZE landscape (default 4000) with `hilvan-cli generate`, then times, for each
routing method, the module on arrays already in memory and the command line with its reading and
writing, best of three, and checks that both give the same result to the bit.
"""
import argparse
import pathlib
import subprocess
import tempfile
import time

import numpy as np

import hilvan


def best_of(runs, work):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        result = work()
        times.append(time.perf_counter() - start)
    return min(times), result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("size", nargs="?", type=int, default=4000)
    parser.add_argument("--cli", default=str(pathlib.Path(__file__).resolve().parent.parent / "build/bin/hilvan-cli"))
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        folder = pathlib.Path(folder)
        dem_file, parcel_file, settings = folder / "dem.rst", folder / "parcels.rst", folder / "HILVAN.ini"
        settings.write_text("")
        subprocess.run([args.cli, "generate", "--rows", str(args.size), "--cols", str(args.size), "--dem",
                        str(dem_file), "--parcels", str(parcel_file)], check=True)
        dem = hilvan.read_raster(dem_file)
        parcels = hilvan.read_raster(parcel_file)
        print(f"{args.size} x {args.size} cells, best of {args.runs}")
        for routing in hilvan.ROUTINGS:
            module_time, ls = best_of(args.runs, lambda: hilvan.ls_factor(dem, parcels,
                                                                          routing=routing, connectivity=50))
            out = folder / "ls.rst"
            cli_time, _ = best_of(args.runs, lambda: subprocess.run(
                [args.cli, "ls", "--dem", str(dem_file), "--parcels", str(parcel_file), "--out", str(out),
                 "--routing", routing, "--connectivity", "50", "--no-pit", "--equation", "wischmeier-smith",
                 "--settings", str(settings), "--quiet"], check=True))
            same = np.array_equal(ls.view(np.uint32), np.asarray(hilvan.read_raster(out)).view(np.uint32))
            print(f"{routing:>8}: hilvan.ls_factor {module_time:6.2f} s   hilvan-cli ls {cli_time:6.2f} s   "
                  f"ratio {module_time / cli_time:4.2f}   same result: {'yes' if same else 'NO'}")
            if not same:
                raise SystemExit(1)


if __name__ == "__main__":
    main()
