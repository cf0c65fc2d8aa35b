"""Hilvan on numpy arrays and on files: the LS factor of the two-dimensional USLE and the
upslope contributing area from a DEM and a map of field parcels, with the engine, the
defaults, the checks and the results of the ``hilvan-cli`` command line to the bit.

    import hilvan
    dem = hilvan.read_raster("dem.tif")           # a hilvan.Raster: an array with its georef
    parcels = hilvan.read_raster("parcels.tif")   # integer parcel maps stay integers
    ls = hilvan.ls_factor(dem, parcels, routing="multiple")
    hilvan.write_raster("ls.tif", ls)

    # Plain arrays work too, given the cell size (and the nodata value, if any):
    ls = hilvan.ls_factor(array, parcel_array, 10.0, nodata=-9999)

    # Files straight through, as the command line runs them; large ones tile by tile:
    hilvan.run("ls", dem="big.tif", parcels="parcels.tif", out="ls.tif", memory="4G")

Errors raise ``ValueError`` (a bad value or input), ``TypeError`` (an unknown keyword or a
wrong kind of argument), ``MemoryError``, ``KeyboardInterrupt`` (Ctrl+C stops a run) or
``hilvan.Error``, with the messages of the command line.
"""

from __future__ import annotations

import dataclasses
import inspect
import os
import textwrap
import warnings

import numpy as np

from . import _hilvan

__all__ = ["Error", "Georef", "Raster", "ls_factor", "upslope_area", "run", "run_ls", "run_upslope",
           "fill_depressions", "fill", "read_raster", "write_raster",
           "OPTIONS", "ROUTINGS", "EQUATIONS", "RATIOS", "NEARING_EXPONENTS", "ORDERS", "FORMATS"]
__version__ = "4.1.0"

Error = _hilvan.Error
Error.__module__ = "hilvan"
Error.__doc__ = "A failure of the engine or of a file, with the message the command line prints."

# The options of every door, with their names, defaults, limits and help: the keywords, defaults,
# checks and documentation below are made from it.
OPTIONS = tuple(_hilvan.option_table())
_ROWS = {row["keyword"]: row for row in OPTIONS}


def _values(keyword):
    return tuple(name for name, _ in _ROWS[keyword]["values"])


ROUTINGS = _values("routing")
EQUATIONS = _values("equation")
RATIOS = _values("ratio")
NEARING_EXPONENTS = _values("nearing_exponent")
ORDERS = _values("order")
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


class Raster(np.ndarray):
    """A numpy array that carries where it lies: ``georef`` (a Georef, or None), and through
    it ``cell_size``, ``nodata`` and ``crs_wkt``. ``read_raster`` returns one, keeping the
    file's data type; ``ls_factor`` and ``upslope_area`` take the cell size, nodata value and
    coordinate system from it and return one; ``write_raster`` writes it without a georef.

        dem = hilvan.Raster(array, hilvan.Georef(10.0, 0, 1000, 0, 800, nodata=-9999))

    Arrays computed from a Raster keep its georef; ``np.asarray(raster)`` is the plain array.
    """

    def __new__(cls, array, georef=None):
        if georef is not None and not isinstance(georef, Georef):
            raise TypeError(f"georef must be a hilvan.Georef or None, not {type(georef).__name__}")
        raster = np.asarray(array).view(cls)
        raster.georef = georef
        return raster

    def __array_finalize__(self, obj):
        self.georef = getattr(obj, "georef", None)

    def __array_wrap__(self, obj, context=None, return_scalar=False):
        # Reductions give numbers, as on plain arrays.
        if obj.ndim == 0:
            return obj[()]
        return super().__array_wrap__(obj, context)

    def __reduce__(self):
        constructor, arguments, state = super().__reduce__()
        return constructor, arguments, (state, self.georef)

    def __setstate__(self, state):
        array_state, self.georef = state
        super().__setstate__(array_state)

    @property
    def cell_size(self):
        return None if self.georef is None else self.georef.cell_size

    @property
    def nodata(self):
        return None if self.georef is None else self.georef.nodata

    @property
    def crs_wkt(self):
        return "" if self.georef is None else self.georef.crs_wkt

    def __repr__(self):
        return f"Raster({np.asarray(self)!r}, {self.georef!r})"


def _default(row):
    value = row["default"]
    if value is None:
        return None
    if row["kind"] == "integer":
        return int(value)
    if row["kind"] == "switch":
        return value == "on"
    return value


def _option_rows(command):
    scopes = ("model", "ls", "run") if command == "ls" else ("model", "run")
    return [row for row in OPTIONS if row["scope"] in scopes]


def _option_text(row, value):
    """A keyword's value as the option table takes it; TypeError for the wrong kind."""
    name, kind = row["keyword"], row["kind"]
    if kind == "choice":
        if not isinstance(value, str):
            raise TypeError(f"{name} must be a string, not {type(value).__name__}")
        return value
    if kind == "switch":
        if not isinstance(value, (bool, np.bool_)):
            raise TypeError(f"{name} must be True or False, not {type(value).__name__}")
        return "on" if value else "off"
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer) if kind == "integer"
                                                            else (int, np.integer, str)):
        what = "a whole number" if kind == "integer" else "a size such as '4G' or a number of bytes"
        raise TypeError(f"{name} must be {what}, not {type(value).__name__}")
    return str(int(value)) if isinstance(value, (int, np.integer)) else value


def _options(command, bound, given):
    # Only the keywords the caller named are passed on: the rest are the table's defaults, or the
    # settings file's values when one is named.
    return [(row["keyword"], _option_text(row, bound[row["keyword"]])) for row in _option_rows(command)
            if row["keyword"] in given and bound[row["keyword"]] is not None]


def _options_doc(command):
    lines = []
    for row in _option_rows(command):
        default = _default(row)
        text = row["help"] + ("" if default is None else f" Default: {default!r}.")
        lines.append(textwrap.fill(text, 96, initial_indent=f"{row['keyword']}: ", subsequent_indent="    "))
    return "\n".join(lines)


def _signature(leading, command, trailing):
    keyword = inspect.Parameter.KEYWORD_ONLY
    return inspect.Signature(leading + [inspect.Parameter(row["keyword"], keyword, default=_default(row))
                                        for row in _option_rows(command)]
                             + [inspect.Parameter(name, keyword, default=None) for name in trailing])


def _door(name, command, leading, trailing, body, doc):
    signature = _signature(leading, command, trailing)

    def function(*args, **kwargs):
        bound = signature.bind(*args, **kwargs)
        bound.apply_defaults()
        return body(command, bound.arguments, _options(command, bound.arguments, kwargs))

    function.__name__ = function.__qualname__ = name
    function.__signature__ = signature
    function.__doc__ = doc.replace("{options}", _options_doc(command))
    function.__module__ = __name__
    return function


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


def _number(value, name):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, float, np.number)):
        raise TypeError(f"{name} must be a number, not {type(value).__name__}")
    return float(value)


def _nodata(nodata, georef):
    """The nodata value given, else the georef's; a number or None."""
    if nodata is None and georef is not None:
        nodata = georef.nodata
    return None if nodata is None else _number(nodata, "nodata")


def _check_progress(progress):
    if progress is not None and not callable(progress):
        raise TypeError("progress must be callable as progress(stage, fraction)")


def _place(array, georef):
    # The edges only tell where an array lies while it is the grid they describe.
    if georef is None or georef.shape != array.shape:
        return None
    return dataclasses.asdict(georef)


def _compute(command, arguments, options):
    dem, parcels = arguments["dem"], arguments["parcels"]
    cell_size, nodata, settings, progress = (arguments[k] for k in ("cell_size", "nodata", "settings", "progress"))
    dem_geo = dem.georef if isinstance(dem, Raster) else None
    parcel_geo = parcels.georef if isinstance(parcels, Raster) else None
    if cell_size is None:
        if dem_geo is None:
            raise TypeError("cell_size is needed with a plain array (a hilvan.Raster carries its own)")
        cell_size = dem_geo.cell_size
    cell_size = _number(cell_size, "cell_size")
    nodata = _nodata(nodata, dem_geo)
    _check_progress(progress)
    dem_array = _array(dem, "DEM")
    parcel_array = None
    if parcels is not None:
        parcel_array = _array(parcels, "parcel map")
        if parcel_geo is not None and parcel_geo.nodata is not None:
            # Cells without data in a parcel map lie outside every parcel, as on the command line.
            parcel_array = np.where(parcel_array == parcel_geo.nodata, 0, parcel_array)
    result = _hilvan.compute(command, dem_array, parcel_array, cell_size, options,
                             None if settings is None else os.fspath(settings), nodata,
                             dem_geo.crs_wkt if dem_geo else "", _place(dem_array, dem_geo),
                             _place(parcel_array, parcel_geo) if parcel_array is not None else None, progress)
    if dem_geo is None:
        return result
    return Raster(result, dataclasses.replace(dem_geo, cell_size=cell_size, nodata=nodata))


_ARRAY_DOC = """{what}, as ``hilvan-cli {command}`` computes it.

dem: a hilvan.Raster (its cell size, nodata value and coordinate system are used) or any 2-D
    array of elevations (converted to 32-bit floats once; a number beyond their range is
    refused). A NaN cell, or one holding ``nodata``, lies outside the study area: it counts as
    parcel 0, takes the elevation of its lowest neighbour with data and holds nodata in the
    result. A DEM in geographic coordinates (degrees) is refused: reproject it first.
parcels: parcel numbers of the same shape (0 = outside every parcel; NaN cells are parcel 0;
    numbers beyond -32768..32767 are renumbered, compared exactly in the array's own type), or
    None for one parcel covering the grid. A Raster's nodata cells are parcel 0, and a Raster
    off the DEM's grid is refused.
cell_size: the cell size in map units (square cells); taken from a Raster DEM when not given.
{options}
nodata: the DEM's nodata value, besides NaN; taken from a Raster DEM when not given.
settings: path of a settings file (HILVAN.ini) to take the options from; the keywords given
    explicitly replace its values. Without it no settings file is read.
progress: called as progress(stage, fraction) with stage "preparing", "pit correction",
    "upslope area"{ls} and fraction from 0 to 1; an exception it raises stops the run and reaches the caller.

Grids beyond 32767 rows or columns, and runs given tile_size or memory, run tile by tile in
the stable order. Returns a float32 array of the DEM's shape: a Raster with the DEM's georef
when the DEM is one. The engine runs without the GIL, so several runs may go on at once in
threads; Ctrl+C stops a run.
"""

_LEADING = [inspect.Parameter("dem", inspect.Parameter.POSITIONAL_OR_KEYWORD),
            inspect.Parameter("parcels", inspect.Parameter.POSITIONAL_OR_KEYWORD, default=None),
            inspect.Parameter("cell_size", inspect.Parameter.POSITIONAL_OR_KEYWORD, default=None)]
_TRAILING = ["nodata", "settings", "progress"]

ls_factor = _door("ls_factor", "ls", _LEADING, _TRAILING, _compute, _ARRAY_DOC.format(
    what="The LS factor of every cell", command="ls", options="{options}", ls=' or "ls"'))
upslope_area = _door("upslope_area", "upslope", _LEADING, _TRAILING, _compute, _ARRAY_DOC.format(
    what="The upslope contributing area of every cell (square map units)", command="upslope",
    options="{options}", ls=""))


def _run_files(command, arguments, options):
    progress, notice = arguments["progress"], arguments["notice"]
    _check_progress(progress)
    if notice is not None and not callable(notice):
        raise TypeError("notice must be callable as notice(text)")
    for name in ("dem", "parcels", "out"):
        if not isinstance(arguments[name], (str, os.PathLike)):
            raise TypeError(f"{name} must be a path, not {type(arguments[name]).__name__}")
    fmt = arguments["format"]
    if fmt is not None and not isinstance(fmt, str):
        raise TypeError(f"format must be a string, not {type(fmt).__name__}")
    settings = arguments["settings"]
    _hilvan.run_files(command, os.fspath(arguments["dem"]), os.fspath(arguments["parcels"]),
                      os.fspath(arguments["out"]), fmt or "", options,
                      None if settings is None else os.fspath(settings), progress,
                      notice or (lambda text: warnings.warn(text, stacklevel=3)))
    return os.fspath(arguments["out"])


_FILE_DOC = """{what} of the files, as ``hilvan-cli {command}`` runs it: the same checks (output
name, inputs that are not regular files, a geographic DEM, the pairing and alignment of DEM and
parcel map, sizes), the whole-grid run or, for a DEM beyond 32767 a side or when tile_size or
memory is given, the run tile by tile within the memory budget.

dem, parcels: the input rasters (GeoTIFF or any raster GDAL reads, Idrisi, Surfer).
out: the output; format ("idrisi16", "idrisi32", "surfer", "geotiff") or its extension
    (.tif, .rst, .img, .grd) tells its format.
{options}
settings: path of a settings file (HILVAN.ini) to take the model options from; the keywords
    given explicitly replace its values. Without it no settings file is read.
progress: called as progress(stage, fraction) with stage "reading", "preparing", "pit
    correction", "upslope area"{ls}, "writing", and with the last of them again every half
    second while the engine works on; an exception it raises stops the run and reaches the caller.
notice: called with each warning of the run (odd settings keys, tiles set aside to stay within
    the memory); without it they are issued as Python warnings.

Returns the output path. Ctrl+C stops a run.
"""


def _file_door(command):
    leading = [inspect.Parameter(name, inspect.Parameter.KEYWORD_ONLY) for name in ("dem", "parcels", "out")]
    return _door("run", command, leading, ["format", "settings", "progress", "notice"], _run_files, _FILE_DOC.format(
        what="The LS factor" if command == "ls" else "The upslope area", command=command, options="{options}",
        ls=', "ls"' if command == "ls" else ""))


_FILE_DOORS = {"ls": _file_door("ls"), "upslope": _file_door("upslope")}


def run(command, **keywords):
    """The LS factor (command "ls") or the upslope area (command "upslope") of files, as
    ``hilvan-cli ls|upslope`` runs them: hilvan.run("ls", dem=..., parcels=..., out=...,
    memory="4G", routing="multiple"). See help(hilvan.run_ls) and help(hilvan.run_upslope)
    for the keywords of each. Returns the output path."""
    door = _FILE_DOORS.get(command) if isinstance(command, str) else None
    if door is None:
        raise ValueError(f"command must be one of ls, upslope (not {command!r})")
    return door(**keywords)


run_ls = _FILE_DOORS["ls"]
run_ls.__name__ = run_ls.__qualname__ = "run_ls"
run_upslope = _FILE_DOORS["upslope"]
run_upslope.__name__ = run_upslope.__qualname__ = "run_upslope"


def fill_depressions(dem, *, nodata=None, progress=None):
    """The DEM with its depressions filled, as ``hilvan-cli fill`` fills it: every cell raised just
    above the lowest way out of the grid (its edge, or a cell without data), so that water runs off
    every cell and pit correction finds an outlet for every pit.

    dem: a hilvan.Raster (its nodata and georef are kept) or a 2-D array of elevations. NaN cells,
    and cells holding ``nodata``, have no data: they stay as they are and water leaves there.
    progress: called as progress(stage, fraction); an exception it raises stops the fill.

    Returns a float32 array (a hilvan.Raster when dem is one). Ctrl+C stops a fill.
    """
    georef = dem.georef if isinstance(dem, Raster) else None
    nodata = _nodata(nodata, georef)
    _check_progress(progress)
    values = _hilvan.fill_array(_array(dem, "DEM"), nodata, progress)
    return Raster(values, georef) if georef is not None else values


def fill(*, dem, out, format=None, tile_size=None, memory=None, progress=None):
    """Fills the depressions of the DEM file ``dem`` and writes the result to ``out``, as
    ``hilvan-cli fill`` does: the same checks, any format Hilvan writes (``format``, or the
    extension of ``out``), tile by tile within a memory budget when ``tile_size`` or ``memory``
    is given or the DEM is beyond 32767 a side. Returns the output path."""
    for name, value in (("dem", dem), ("out", out)):
        if not isinstance(value, (str, os.PathLike)):
            raise TypeError(f"{name} must be a path, not {type(value).__name__}")
    if format is not None and not isinstance(format, str):
        raise TypeError(f"format must be a string, not {type(format).__name__}")
    _check_progress(progress)
    options = [(row["keyword"], _option_text(row, value))
               for row, value in ((_ROWS["tile_size"], tile_size), (_ROWS["memory"], memory)) if value is not None]
    _hilvan.fill_files(os.fspath(dem), os.fspath(out), format or "", options, progress)
    return os.fspath(out)


def read_raster(path):
    """Reads a raster of any format Hilvan reads (Idrisi16, Idrisi32, Surfer ASCII grid,
    GeoTIFF and every single-band raster GDAL opens) as a hilvan.Raster: the array, row 0 the
    northern edge, with ``georef`` (and ``cell_size``, ``nodata``, ``crs_wkt``).

    A raster of integers stays one in its own type (an Int32 or Int64 parcel map keeps every
    id exactly; an Idrisi integer parcel map is int16); other rasters are float32. Cells
    without data hold Georef.nodata (NaN when the file names no nodata value).
    """
    values, info = _hilvan.read_raster(os.fspath(path))
    return Raster(values, Georef(**info))


def write_raster(path, array, georef=None, format=None):
    """Writes a 2-D array with its georeference as a raster: a hilvan.Raster carries its own;
    for a plain array give a Georef.

    format: "idrisi16", "idrisi32", "surfer" or "geotiff"; without it the format follows the
    extension (.img, .rst, .grd, .tif/.tiff) as on the command line. NaN cells and cells
    holding georef.nodata are written as nodata. An integer array written as Idrisi32 becomes
    an integer parcel map; everything else is written as 32-bit floats. The file appears
    complete or not at all where the format allows.
    """
    if georef is None:
        georef = array.georef if isinstance(array, Raster) else None
        if georef is None:
            raise TypeError("georef is needed with a plain array (a hilvan.Raster carries its own)")
    if not isinstance(georef, Georef):
        raise TypeError(f"georef must be a hilvan.Georef, not {type(georef).__name__}")
    values = _array(array, "raster")
    if values.ndim == 2 and georef.shape != values.shape:
        raise ValueError(f"The georef describes a grid of {georef.shape[0]} rows and {georef.shape[1]} columns, "
                         f"the array has {values.shape[0]} and {values.shape[1]}")
    if format is not None and not isinstance(format, str):
        raise TypeError(f"format must be a string, not {type(format).__name__}")
    _hilvan.write_raster(os.fspath(path), values, dataclasses.asdict(georef), format or "")
