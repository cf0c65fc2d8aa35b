"""Hilvan on numpy arrays: the LS factor of the two-dimensional USLE and the upslope
contributing area from a DEM and a map of field parcels, with the engine and the results
of the ``hilvan-cli`` command line to the bit.

    import hilvan
    dem, geo = hilvan.read_raster("dem.tif")
    parcels, _ = hilvan.read_raster("parcels.tif")
    ls = hilvan.ls_factor(dem, parcels, geo.cell_size, nodata=geo.nodata, routing="multiple")
    hilvan.write_raster("ls.tif", ls, geo)

Errors raise ``ValueError`` (bad input), ``TypeError`` (wrong kind of argument),
``MemoryError`` or ``hilvan.Error`` with the messages of the command line.
"""

from __future__ import annotations

import dataclasses
import functools
import inspect
import os

import numpy as np

from . import _hilvan

__all__ = ["Error", "Georef", "ls_factor", "upslope_area", "read_raster", "write_raster", "ROUTINGS",
           "EQUATIONS", "RATIOS", "NEARING_EXPONENTS", "FORMATS"]
__version__ = "4.1.0"

Error = _hilvan.Error
Error.__module__ = "hilvan"
Error.__doc__ = "A failure of the engine or of a file, with the message the command line prints."

ROUTINGS = ("steepest", "flux", "multiple")
EQUATIONS = ("wischmeier-smith", "mccool", "govers", "nearing")
RATIOS = ("low", "moderate", "high")
NEARING_EXPONENTS = ("wischmeier-smith", "mccool")
FORMATS = ("idrisi16", "idrisi32", "surfer", "geotiff")


@dataclasses.dataclass(frozen=True)
class Georef:
    """Where a raster lies: square cells of ``cell_size`` map units, the outer edges of the
    grid (not cell centres), the coordinate system as WKT ("" when unknown) and the nodata
    value (None when there is none). Row 0 is the northern edge.

    ``transform`` gives the affine transform as rasterio and GDAL use it, and
    ``Georef.from_transform`` builds one from such a transform.
    """

    cell_size: float
    min_x: float
    max_x: float
    min_y: float
    max_y: float
    crs_wkt: str = ""
    nodata: float | None = None

    @property
    def transform(self):
        """The affine transform (an ``affine.Affine`` when that package is there, else the
        six coefficients a, b, c, d, e, f in its order)."""
        coefficients = (self.cell_size, 0.0, self.min_x, 0.0, -self.cell_size, self.max_y)
        try:
            from affine import Affine
        except ImportError:
            return coefficients
        return Affine(*coefficients)

    @property
    def gdal_geotransform(self) -> tuple:
        """The six numbers of GDAL's GetGeoTransform."""
        return (self.min_x, self.cell_size, 0.0, self.max_y, 0.0, -self.cell_size)

    @property
    def shape(self) -> tuple:
        """(rows, columns) of the grid."""
        return (round((self.max_y - self.min_y) / self.cell_size), round((self.max_x - self.min_x) / self.cell_size))

    @classmethod
    def from_transform(cls, transform, shape, crs=None, nodata=None) -> "Georef":
        """A georeference from an affine transform (``affine.Affine`` or its six coefficients
        a, b, c, d, e, f), the array's (rows, columns), a CRS (WKT text, or anything with a
        ``to_wkt()`` such as a rasterio CRS) and a nodata value. The cells must be square and
        the grid north-up."""
        a, b, c, d, e, f = tuple(transform)[:6]
        if b != 0 or d != 0:
            raise ValueError("The transform is rotated; Hilvan takes north-up rasters")
        if a <= 0 or abs(abs(e) - a) > 1e-9 * a:
            raise ValueError(f"Cells of the transform are not square ({a} x {abs(e)})")
        rows, cols = shape[-2], shape[-1]
        top = f if e < 0 else f + rows * e
        wkt = "" if crs is None else (crs if isinstance(crs, str) else crs.to_wkt())
        return cls(a, c, c + cols * a, top - rows * a, top, wkt, None if nodata is None else float(nodata))

    @property
    def crs(self):
        """The coordinate system as a ``rasterio.crs.CRS`` when rasterio is there, else its WKT."""
        if not self.crs_wkt:
            return None
        try:
            from rasterio.crs import CRS
        except ImportError:
            return self.crs_wkt
        return CRS.from_wkt(self.crs_wkt)


def _computation(command):
    # The public functions are their signature and documentation; the keywords a caller names
    # are told apart from defaults, so that with a settings file only they replace its values.
    def decorate(function):
        signature = inspect.signature(function)

        @functools.wraps(function)
        def run(*args, **kwargs):
            bound = signature.bind(*args, **kwargs)
            bound.apply_defaults()
            return _run(command, frozenset(kwargs), **bound.arguments)

        return run

    return decorate


def _array(value, what):
    if isinstance(value, np.ma.MaskedArray):
        raise TypeError(f"The {what} is a masked array: give its data with the masked cells as NaN "
                        f"(array.filled(np.nan)) or as the nodata value")
    array = np.asarray(value)
    if array.dtype.kind not in "iufb" or (what == "DEM" and array.dtype.kind == "b"):
        raise TypeError(f"The {what} must be an array of numbers, not of {array.dtype}")
    if array.dtype.kind == "f" and array.dtype.itemsize not in (4, 8):
        array = array.astype(np.float32)
    elif not array.dtype.isnative:
        array = array.astype(array.dtype.newbyteorder("="))
    return array


def _run(command, given, dem, parcels, cell_size, routing, connectivity, pit_correction, equation, ratio,
         nearing_exponent, nodata, settings, progress):
    dem = _array(dem, "DEM")
    if parcels is not None:
        parcels = _array(parcels, "parcel map")
    if isinstance(cell_size, bool) or not isinstance(cell_size, (int, float, np.number)):
        raise TypeError(f"cell_size must be a number, not {type(cell_size).__name__}")
    if nodata is not None and (isinstance(nodata, bool) or not isinstance(nodata, (int, float, np.number))):
        raise TypeError(f"nodata must be a number or None, not {type(nodata).__name__}")
    if progress is not None and not callable(progress):
        raise TypeError("progress must be callable as progress(stage, fraction)")

    options = _hilvan._Options()
    use = (lambda name: name in given) if settings is not None else (lambda name: True)
    for name, value, kind in (("routing", routing, str), ("equation", equation, str), ("ratio", ratio, str),
                              ("nearing_exponent", nearing_exponent, str)):
        if not use(name):
            continue
        if not isinstance(value, kind):
            raise TypeError(f"{name} must be a string, not {type(value).__name__}")
        setattr(options, name, value)
    if use("connectivity"):
        if isinstance(connectivity, bool) or not isinstance(connectivity, (int, np.integer)):
            raise TypeError(f"connectivity must be a whole number, not {type(connectivity).__name__}")
        options.connectivity = int(connectivity)
    if use("pit_correction"):
        options.pit = bool(pit_correction)
    return _hilvan.compute(command, dem, parcels, float(cell_size), options,
                           None if settings is None else os.fspath(settings),
                           None if nodata is None else float(nodata), progress)


@_computation(1)
def ls_factor(dem, parcels, cell_size, *, routing="flux", connectivity=0, pit_correction=False,
              equation="wischmeier-smith", ratio="moderate", nearing_exponent="wischmeier-smith", nodata=None,
              settings=None, progress=None):
    """The LS factor of every cell, as ``hilvan-cli ls`` computes it.

    dem: 2-D array of elevations, any numeric dtype (converted to 32-bit floats once). A NaN
        cell, or one holding ``nodata``, lies outside the study area: it counts as parcel 0,
        takes the elevation of its lowest neighbour with data and holds nodata in the result.
    parcels: 2-D array of parcel numbers of the same shape (0 = outside every parcel; NaN
        cells are parcel 0; numbers beyond -32768..32767 are renumbered), or None for one
        parcel covering the grid.
    cell_size: the cell size in map units (square cells).
    routing: "steepest" (Steepest Descent), "flux" (Flux Decomposition) or "multiple"
        (Multiple Flow).
    connectivity: parcel connectivity, the percentage of the upslope area that flows on
        across a parcel border (usually 0 to 100).
    pit_correction: route through pits by their outlets; a pit without outlet raises
        hilvan.Error.
    equation: "wischmeier-smith" (Wischmeier & Smith 1978), "mccool" (McCool et al. 1987,
        1989), "govers" (Govers 1991) or "nearing" (Nearing 1997).
    ratio: with "mccool", the rill/interrill ratio: "low", "moderate" or "high".
    nearing_exponent: with "nearing", the slope-length exponent: "wischmeier-smith" or
        "mccool".
    nodata: the DEM's nodata value, besides NaN.
    settings: path of a settings file (HILVAN.ini) to take the options from; the keywords
        given explicitly replace its values. Without it no settings file is read.
    progress: called as progress(stage, fraction) with stage "upslope area", "ls" or "pit
        correction" and fraction from 0 to 1; an exception it raises stops the run and
        reaches the caller.

    Returns a float32 array of the DEM's shape. The engine runs without the GIL, so several
    runs may go on at once in threads.
    """


@_computation(0)
def upslope_area(dem, parcels, cell_size, *, routing="flux", connectivity=0, pit_correction=False,
                 equation="wischmeier-smith", ratio="moderate", nearing_exponent="wischmeier-smith", nodata=None,
                 settings=None, progress=None):
    """The upslope contributing area of every cell (square map units), as ``hilvan-cli
    upslope`` computes it.

    The arguments are those of ``ls_factor``; the equation keywords are accepted and have
    no effect. Progress stages are "upslope area" and "pit correction".
    """


def read_raster(path):
    """Reads a raster of any format Hilvan reads (Idrisi16, Idrisi32, Surfer ASCII grid,
    GeoTIFF and every single-band raster GDAL opens).

    Returns (array, Georef): a float32 array (an Idrisi parcel map's integers as whole
    numbers), row 0 the northern edge; cells without data hold Georef.nodata (NaN when the
    file names no nodata value).
    """
    values, info = _hilvan.read_raster(os.fspath(path))
    return values, Georef(**info)


def write_raster(path, array, georef, format=None):
    """Writes a 2-D array with its georeference (a Georef) as a raster.

    format: "idrisi16", "idrisi32", "surfer" or "geotiff"; without it the format follows the
    extension (.img, .rst, .grd, .tif/.tiff) as on the command line. NaN cells and cells
    holding georef.nodata are written as nodata. An integer array written as Idrisi32 becomes
    an integer parcel map; everything else is written as 32-bit floats. The file appears
    complete or not at all where the format allows.
    """
    if not isinstance(georef, Georef):
        raise TypeError(f"georef must be a hilvan.Georef, not {type(georef).__name__}")
    values = _array(array, "raster")
    if format is not None and not isinstance(format, str):
        raise TypeError(f"format must be a string, not {type(format).__name__}")
    _hilvan.write_raster(os.fspath(path), values, dataclasses.asdict(georef), format or "")
