"""The Hilvan algorithms: LS factor, upslope area and raster conversion, on the hilvan module.

The LS factor and the upslope area run through hilvan.run, the library's own run of files: the
layers are passed as their files (a layer without one is written to a temporary GeoTIFF first),
so that the pairing and alignment checks, the run tile by tile of large layers, the memory budget,
progress and cancel are those of the command line. Their parameters, defaults and help come from
the library's option table.
"""

import os
import pathlib
import tempfile

import numpy as np
from qgis.core import (
    Qgis,
    QgsProcessingAlgorithm,
    QgsProcessingException,
    QgsProcessingParameterBoolean,
    QgsProcessingParameterDefinition,
    QgsProcessingParameterEnum,
    QgsProcessingParameterNumber,
    QgsProcessingParameterRasterDestination,
    QgsProcessingParameterRasterLayer,
    QgsProcessingParameterString,
    QgsRasterLayer,
)
from qgis.PyQt.QtCore import QUrl

try:
    import hilvan
except ImportError:  # reported when an algorithm runs, so the toolbox still lists them
    hilvan = None

NUMPY_TYPES = {
    Qgis.Byte: np.uint8, Qgis.UInt16: np.uint16, Qgis.Int16: np.int16, Qgis.UInt32: np.uint32,
    Qgis.Int32: np.int32, Qgis.Float32: np.float32, Qgis.Float64: np.float64,
}

HERE = pathlib.Path(__file__).resolve().parent
# The installed help (<prefix>/share/hilvan/help beside <prefix>/share/qgis/python/plugins), or the
# source tree's when the plugin runs from there.
HELP_FOLDERS = [HERE.parents[3] / "hilvan" / "help" if len(HERE.parents) > 3 else None, HERE.parents[1] / "help"]


def help_url(page):
    for folder in HELP_FOLDERS:
        if folder is not None and (folder / page.split("#")[0]).is_file():
            url = QUrl.fromLocalFile(str(folder / page.split("#")[0]))
            if "#" in page:
                url.setFragment(page.split("#")[1])
            return url.toString()
    return ""


def _module():
    if hilvan is None:
        raise QgsProcessingException("The hilvan Python module is not installed: build and install Hilvan "
                                     "(cmake --install) for the python3 QGIS uses")
    return hilvan


def _failure(e):
    return QgsProcessingException(str(e).replace("\r", "\n"))


def read_layer(layer: QgsRasterLayer, what: str):
    """The layer's first band as a hilvan.Raster. Files go through Hilvan's own readers, as on the
    command line; any other layer QGIS opens is read through its provider."""
    h = _module()
    if layer is None:
        raise QgsProcessingException(f"No {what} layer")
    if layer.bandCount() != 1:
        raise QgsProcessingException(f"The {what} layer has {layer.bandCount()} bands; Hilvan takes single-band rasters")
    source = layer_file(layer)
    if source:
        try:
            return h.read_raster(source)
        except (h.Error, ValueError) as e:
            raise _failure(e)
    provider = layer.dataProvider()
    extent, cols, rows = layer.extent(), layer.width(), layer.height()
    block = provider.block(1, extent, cols, rows)
    dtype = NUMPY_TYPES.get(block.dataType())
    if dtype is None:
        raise QgsProcessingException(f"The {what} layer's data type is not one Hilvan reads")
    values = np.frombuffer(bytes(block.data()), dtype=dtype).reshape(rows, cols)
    nodata = provider.sourceNoDataValue(1) if provider.sourceHasNoDataValue(1) else None
    size = layer.rasterUnitsPerPixelX()
    if abs(size - layer.rasterUnitsPerPixelY()) > 1e-9 * size:
        raise QgsProcessingException(f"Cells of the {what} layer are not square")
    geo = h.Georef(size, extent.xMinimum(), extent.xMaximum(), extent.yMinimum(), extent.yMaximum(),
                   layer.crs().toWkt(), nodata)
    return h.Raster(values, geo)


def layer_file(layer):
    """The file a GDAL layer reads, or "" for a layer without one (memory, WMS, a subset)."""
    if layer.providerType() != "gdal":
        return ""
    source = layer.source()
    return source if os.path.isfile(source) else ""


class _Algorithm(QgsProcessingAlgorithm):
    help_page = "Hilvanhome.htm"

    def group(self):
        return "Soil erosion"

    def groupId(self):  # noqa: N802
        return "erosion"

    def createInstance(self):  # noqa: N802
        return type(self)()

    def helpUrl(self):  # noqa: N802
        return help_url(self.help_page)


def _parameter(row):
    """The QGIS parameter of an option-table row: its name, caption, values, default, limits and help."""
    name, label, optional = row["qgis"], row["label"], row["default"] is None
    if row["kind"] == "choice":
        names = [n for n, _ in row["values"]]
        parameter = QgsProcessingParameterEnum(name, label, options=[text for _, text in row["values"]],
                                               defaultValue=None if optional else names.index(row["default"]),
                                               optional=optional)
    elif row["kind"] == "integer":
        parameter = QgsProcessingParameterNumber(name, label, type=QgsProcessingParameterNumber.Integer,
                                                 defaultValue=None if optional else int(row["default"]),
                                                 minValue=row["minimum"], maxValue=row["maximum"], optional=optional)
    elif row["kind"] == "switch":
        parameter = QgsProcessingParameterBoolean(name, label, defaultValue=row["default"] == "on")
    else:
        parameter = QgsProcessingParameterString(name, label, optional=True)
    parameter.setHelp(row["help"])
    if row["scope"] == "run":
        parameter.setFlags(parameter.flags() | QgsProcessingParameterDefinition.FlagAdvanced)
    return parameter


class _ModelAlgorithm(_Algorithm):
    """LS factor and upslope area: the same inputs; the options of the table for the command."""

    command = ""  # "ls" or "upslope"
    help_page = "Hilvanhome.htm#commands"

    def rows(self):
        scopes = ("model", "ls", "run") if self.command == "ls" else ("model", "run")
        return [row for row in _module().OPTIONS if row["scope"] in scopes] if hilvan else []

    def initAlgorithm(self, config=None):  # noqa: N802
        self.addParameter(QgsProcessingParameterRasterLayer("DEM", "DEM"))
        self.addParameter(QgsProcessingParameterRasterLayer(
            "PARCELS", "Parcel map (whole numbers, 0 outside the parcels; none: one parcel)", optional=True))
        for row in self.rows():
            self.addParameter(_parameter(row))
        self.addParameter(QgsProcessingParameterRasterDestination("OUTPUT", self.displayName()))

    def options(self, parameters, context):
        """The options the user set, as the keywords of hilvan.run."""
        keywords = {}
        for row in self.rows():
            name = row["qgis"]
            if parameters.get(name) is None:
                continue
            if row["kind"] == "choice":
                keywords[row["keyword"]] = row["values"][self.parameterAsEnum(parameters, name, context)][0]
            elif row["kind"] == "integer":
                keywords[row["keyword"]] = self.parameterAsInt(parameters, name, context)
            elif row["kind"] == "switch":
                keywords[row["keyword"]] = self.parameterAsBool(parameters, name, context)
            else:
                text = self.parameterAsString(parameters, name, context).strip()
                if text:
                    keywords[row["keyword"]] = text
        return keywords

    def processAlgorithm(self, parameters, context, feedback):  # noqa: N802
        h = _module()
        dem_layer = self.parameterAsRasterLayer(parameters, "DEM", context)
        parcel_layer = self.parameterAsRasterLayer(parameters, "PARCELS", context)
        output = self.parameterAsOutputLayer(parameters, "OUTPUT", context)
        options = self.options(parameters, context)
        # Progress over the stages: the routing takes most of an LS run.
        spans = {"reading": (0, 2), "preparing": (2, 2), "pit correction": (2, 5), "upslope area": (5, 80 if self.command == "ls" else 97),
                 "ls": (80, 97), "writing": (97, 100)}

        class Cancelled(Exception):
            pass

        def progress(stage, fraction):
            if feedback.isCanceled():
                raise Cancelled()
            low, high = spans.get(stage, (0, 100))
            feedback.setProgress(low + (high - low) * fraction)

        with tempfile.TemporaryDirectory(prefix="hilvan-") as scratch:
            dem = self.input_file(dem_layer, "DEM", scratch)
            if parcel_layer is not None:
                parcels = self.input_file(parcel_layer, "parcel map", scratch)
            else:
                parcels = self.one_parcel(dem_layer, dem, scratch)
            try:
                h.run(self.command, dem=dem, parcels=parcels, out=output, progress=progress,
                      notice=feedback.pushInfo, **options)
            except Cancelled:
                raise QgsProcessingException("Cancelled")
            except (h.Error, ValueError, TypeError, MemoryError) as e:
                raise _failure(e)
        return {"OUTPUT": output}

    @staticmethod
    def input_file(layer, what, scratch):
        """The layer's file, or the layer written to a temporary GeoTIFF when it has none."""
        if layer is None:
            raise QgsProcessingException(f"No {what} layer")
        source = layer_file(layer)
        if source:
            return source
        raster = read_layer(layer, what)
        path = os.path.join(scratch, ("dem" if what == "DEM" else "parcels") + ".tif")
        try:
            _module().write_raster(path, raster)
        except (_module().Error, ValueError) as e:
            raise _failure(e)
        return path

    @staticmethod
    def one_parcel(layer, dem, scratch):
        """A parcel map of one parcel on the DEM's grid, for a run without a parcel layer."""
        h = _module()
        extent = layer.extent()
        geo = h.Georef(layer.rasterUnitsPerPixelX(), extent.xMinimum(), extent.xMaximum(), extent.yMinimum(),
                       extent.yMaximum(), layer.crs().toWkt(), None)
        path = os.path.join(scratch, "one-parcel.tif")
        h.write_raster(path, np.ones((layer.height(), layer.width()), np.uint8), geo)
        return path


class LsFactor(_ModelAlgorithm):
    command = "ls"
    help_page = "lsfactor.htm"

    def name(self):
        return "lsfactor"

    def displayName(self):  # noqa: N802
        return "LS factor"

    def shortHelpString(self):  # noqa: N802
        return ("<p>The LS factor (slope length and steepness) of the two-dimensional USLE for every cell of a "
                "parcel, from the upslope contributing area per unit of contour length, as <code>hilvan-cli "
                "ls</code> computes it, with the same defaults and checks. Cells without data in the DEM hold "
                "nodata in the result. Large layers run tile by tile within the memory budget.</p>"
                + _options_help(self.rows()))


class UpslopeArea(_ModelAlgorithm):
    command = "upslope"

    def name(self):
        return "upslopearea"

    def displayName(self):  # noqa: N802
        return "Upslope area"

    def shortHelpString(self):  # noqa: N802
        return ("<p>The upslope contributing area of every cell, in square map units, routed cell by cell from "
                "the highest to the lowest within the field parcels, as <code>hilvan-cli upslope</code> computes "
                "it.</p>" + _options_help(self.rows()))


class FillDepressions(_ModelAlgorithm):
    """The DEM with its depressions filled: hilvan.fill on the layer's file."""

    help_page = "commandline.htm#fill"

    def name(self):
        return "filldepressions"

    def displayName(self):  # noqa: N802
        return "Fill depressions"

    def shortHelpString(self):  # noqa: N802
        return ("<p>The DEM with its depressions filled, as <code>hilvan-cli fill</code> fills it: every cell "
                "raised just above the lowest way out of the grid (its edge, or a cell without data), so that "
                "water runs off every cell and pit correction finds an outlet for every pit. Cells without "
                "data stay so. Large layers are filled tile by tile within the memory budget.</p>"
                + _options_help(self.rows()))

    def rows(self):
        return [row for row in _module().OPTIONS if row["keyword"] in ("tile_size", "memory")] if hilvan else []

    def initAlgorithm(self, config=None):  # noqa: N802
        self.addParameter(QgsProcessingParameterRasterLayer("DEM", "DEM"))
        for row in self.rows():
            self.addParameter(_parameter(row))
        self.addParameter(QgsProcessingParameterRasterDestination("OUTPUT", "Filled DEM"))

    def processAlgorithm(self, parameters, context, feedback):  # noqa: N802
        h = _module()
        output = self.parameterAsOutputLayer(parameters, "OUTPUT", context)

        class Cancelled(Exception):
            pass

        def progress(stage, fraction):
            if feedback.isCanceled():
                raise Cancelled()
            feedback.setProgress(100 * fraction)

        with tempfile.TemporaryDirectory(prefix="hilvan-") as scratch:
            dem = self.input_file(self.parameterAsRasterLayer(parameters, "DEM", context), "DEM", scratch)
            try:
                h.fill(dem=dem, out=output, progress=progress, **self.options(parameters, context))
            except Cancelled:
                raise QgsProcessingException("Cancelled")
            except (h.Error, ValueError, TypeError, MemoryError) as e:
                raise _failure(e)
        return {"OUTPUT": output}


def _options_help(rows):
    def default(row):
        if row["default"] is None:
            return ""
        text = dict(row["values"]).get(row["default"], row["default"])
        return f" Default: {text}."

    return "".join(f"<p><b>{row['label']}</b>: {(row['help'] + default(row)).replace('&', '&amp;').replace('<', '&lt;')}</p>"
                   for row in rows)


class ConvertRaster(_Algorithm):
    help_page = "files.htm#convert"

    def name(self):
        return "convertraster"

    def displayName(self):  # noqa: N802
        return "Convert raster"

    def shortHelpString(self):  # noqa: N802
        return ("<p>Writes a raster in another format Hilvan uses, chosen by the output's extension: GeoTIFF "
                "(.tif), Idrisi32 (.rst + .rdc), Idrisi16 (.img + .doc) or Surfer ASCII grid (.grd). The "
                "georeference and nodata cells are kept; an Idrisi parcel map of integers stays one in "
                "Idrisi32.</p>")

    def initAlgorithm(self, config=None):  # noqa: N802
        self.addParameter(QgsProcessingParameterRasterLayer("INPUT", "Raster"))
        self.addParameter(QgsProcessingParameterRasterDestination("OUTPUT", "Converted raster"))

    def processAlgorithm(self, parameters, context, feedback):  # noqa: N802
        h = _module()
        raster = read_layer(self.parameterAsRasterLayer(parameters, "INPUT", context), "input")
        output = self.parameterAsOutputLayer(parameters, "OUTPUT", context)
        try:
            h.write_raster(output, raster)
        except (h.Error, ValueError) as e:
            raise _failure(e)
        feedback.setProgress(100)
        return {"OUTPUT": output}
