"""The Hilvan algorithms: LS factor, upslope area and raster conversion, on the hilvan module."""

import os

import numpy as np
from qgis.core import (
    Qgis,
    QgsProcessingAlgorithm,
    QgsProcessingException,
    QgsProcessingParameterBoolean,
    QgsProcessingParameterEnum,
    QgsProcessingParameterNumber,
    QgsProcessingParameterRasterDestination,
    QgsProcessingParameterRasterLayer,
    QgsRasterLayer,
)

try:
    import hilvan
except ImportError:  # reported when an algorithm runs, so the toolbox still lists them
    hilvan = None

ROUTINGS = [("steepest", "Steepest Descent"), ("flux", "Flux Decomposition"), ("multiple", "Multiple Flow")]
EQUATIONS = [("wischmeier-smith", "Wischmeier & Smith (1978)"), ("mccool", "McCool et al. (1987, 1989)"),
             ("govers", "Govers (1991)"), ("nearing", "Nearing (1997)")]
RATIOS = [("low", "Low (C < 0.15)"), ("moderate", "Moderate (rill = interrill)"), ("high", "High (C > 0.7)")]
NEARING_EXPONENTS = [("wischmeier-smith", "Wischmeier & Smith classes"), ("mccool", "McCool (rill = interrill)")]

METHODS = """<p>Routing: Steepest Descent sends all of a cell's area to its lowest neighbour (O'Callaghan &amp;
Mark 1984); Flux Decomposition splits it between the two neighbours the aspect points between (Desmet &amp;
Govers 1996); Multiple Flow spreads it over all lower neighbours by slope (Quinn et al. 1991). Parcel
connectivity is the percentage of the area that flows on across a parcel border; pit correction routes pits
through their outlets.</p>"""

NUMPY_TYPES = {
    Qgis.Byte: np.uint8, Qgis.UInt16: np.uint16, Qgis.Int16: np.int16, Qgis.UInt32: np.uint32,
    Qgis.Int32: np.int32, Qgis.Float32: np.float32, Qgis.Float64: np.float64,
}


def _module():
    if hilvan is None:
        raise QgsProcessingException("The hilvan Python module is not installed: build and install Hilvan "
                                     "(cmake --install) for the python3 QGIS uses")
    return hilvan


def read_layer(layer: QgsRasterLayer, what: str):
    """The layer's first band as an array with its georeference. Files go through Hilvan's own
    readers, as on the command line; any other layer QGIS opens is read through its provider."""
    h = _module()
    if layer is None:
        raise QgsProcessingException(f"No {what} layer")
    if layer.bandCount() != 1:
        raise QgsProcessingException(f"The {what} layer has {layer.bandCount()} bands; Hilvan takes single-band rasters")
    source = layer.source()
    if layer.providerType() == "gdal" and os.path.isfile(source):
        try:
            return h.read_raster(source)
        except (h.Error, ValueError) as e:
            raise QgsProcessingException(str(e).replace("\r", "\n"))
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
    return values, geo


class _Algorithm(QgsProcessingAlgorithm):
    def group(self):
        return "Soil erosion"

    def groupId(self):  # noqa: N802
        return "erosion"

    def createInstance(self):  # noqa: N802
        return type(self)()


class _ModelAlgorithm(_Algorithm):
    """LS factor and upslope area: the same inputs and routing options."""

    command = ""  # "ls" or "upslope"

    def initAlgorithm(self, config=None):  # noqa: N802
        self.addParameter(QgsProcessingParameterRasterLayer("DEM", "DEM"))
        self.addParameter(QgsProcessingParameterRasterLayer(
            "PARCELS", "Parcel map (whole numbers, 0 outside the parcels; none: one parcel)", optional=True))
        self.addParameter(QgsProcessingParameterEnum(
            "ROUTING", "Routing method", options=[label for _, label in ROUTINGS], defaultValue=1))
        self.addParameter(QgsProcessingParameterNumber(
            "CONNECTIVITY", "Parcel connectivity (%)", type=QgsProcessingParameterNumber.Integer, defaultValue=0,
            minValue=0, maxValue=100))
        self.addParameter(QgsProcessingParameterBoolean("PIT_CORRECTION", "Pit correction", defaultValue=False))
        if self.command == "ls":
            self.addParameter(QgsProcessingParameterEnum(
                "EQUATION", "LS equation", options=[label for _, label in EQUATIONS], defaultValue=0))
            self.addParameter(QgsProcessingParameterEnum(
                "RATIO", "Rill/interrill ratio (McCool)", options=[label for _, label in RATIOS], defaultValue=1))
            self.addParameter(QgsProcessingParameterEnum(
                "NEARING_EXPONENT", "Slope-length exponent (Nearing)",
                options=[label for _, label in NEARING_EXPONENTS], defaultValue=0))
        self.addParameter(QgsProcessingParameterRasterDestination("OUTPUT", self.displayName()))

    def processAlgorithm(self, parameters, context, feedback):  # noqa: N802
        h = _module()
        dem, geo = read_layer(self.parameterAsRasterLayer(parameters, "DEM", context), "DEM")
        parcel_layer = self.parameterAsRasterLayer(parameters, "PARCELS", context)
        parcels = None
        if parcel_layer is not None:
            parcels, _ = read_layer(parcel_layer, "parcel map")
        if not geo.crs_wkt and parcel_layer is not None:
            geo = h.Georef(geo.cell_size, geo.min_x, geo.max_x, geo.min_y, geo.max_y, parcel_layer.crs().toWkt(),
                           geo.nodata)
        keywords = dict(
            routing=ROUTINGS[self.parameterAsEnum(parameters, "ROUTING", context)][0],
            connectivity=self.parameterAsInt(parameters, "CONNECTIVITY", context),
            pit_correction=self.parameterAsBool(parameters, "PIT_CORRECTION", context),
        )
        # Progress over the stages: the routing takes most of an LS run.
        spans = {"pit correction": (0, 5), "upslope area": (5, 80 if self.command == "ls" else 100),
                 "ls": (80, 100)}
        if self.command == "ls":
            keywords.update(
                equation=EQUATIONS[self.parameterAsEnum(parameters, "EQUATION", context)][0],
                ratio=RATIOS[self.parameterAsEnum(parameters, "RATIO", context)][0],
                nearing_exponent=NEARING_EXPONENTS[self.parameterAsEnum(parameters, "NEARING_EXPONENT", context)][0],
            )

        class Cancelled(Exception):
            pass

        def progress(stage, fraction):
            if feedback.isCanceled():
                raise Cancelled()
            low, high = spans.get(stage, (0, 100))
            feedback.setProgress(low + (high - low) * fraction)

        function = h.ls_factor if self.command == "ls" else h.upslope_area
        try:
            result = function(dem, parcels, geo.cell_size, nodata=geo.nodata, progress=progress, **keywords)
        except Cancelled:
            raise QgsProcessingException("Cancelled")
        except (h.Error, ValueError, MemoryError) as e:
            raise QgsProcessingException(str(e).replace("\r", "\n"))
        output = self.parameterAsOutputLayer(parameters, "OUTPUT", context)
        try:
            h.write_raster(output, result, geo)
        except (h.Error, ValueError) as e:
            raise QgsProcessingException(str(e).replace("\r", "\n"))
        return {"OUTPUT": output}


class LsFactor(_ModelAlgorithm):
    command = "ls"

    def name(self):
        return "lsfactor"

    def displayName(self):  # noqa: N802
        return "LS factor"

    def shortHelpString(self):  # noqa: N802
        return ("<p>The LS factor (slope length and steepness) of the two-dimensional USLE for every cell of a "
                "parcel, from the upslope contributing area per unit of contour length (Desmet &amp; Govers "
                "1996), by the L equation of Foster &amp; Wischmeier (1974) with the S equation and slope-length "
                "exponent of the chosen method: Wischmeier &amp; Smith (1978), McCool et al. (1987, 1989, with "
                "the rill/interrill ratio), Govers (1991) or Nearing (1997). Cells without data in the DEM hold "
                "nodata in the result.</p>" + METHODS)


class UpslopeArea(_ModelAlgorithm):
    command = "upslope"

    def name(self):
        return "upslopearea"

    def displayName(self):  # noqa: N802
        return "Upslope area"

    def shortHelpString(self):  # noqa: N802
        return ("<p>The upslope contributing area of every cell, in square map units, routed cell by cell from "
                "the highest to the lowest within the field parcels.</p>" + METHODS)


class ConvertRaster(_Algorithm):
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
        values, geo = read_layer(self.parameterAsRasterLayer(parameters, "INPUT", context), "input")
        output = self.parameterAsOutputLayer(parameters, "OUTPUT", context)
        try:
            h.write_raster(output, values, geo)
        except (h.Error, ValueError) as e:
            raise QgsProcessingException(str(e).replace("\r", "\n"))
        feedback.setProgress(100)
        return {"OUTPUT": output}
