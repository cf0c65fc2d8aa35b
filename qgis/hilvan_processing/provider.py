from qgis.core import QgsProcessingProvider

from .algorithms import ConvertRaster, FillDepressions, LsFactor, UpslopeArea


class HilvanProvider(QgsProcessingProvider):
    def id(self):
        return "hilvan"

    def name(self):
        return "Hilvan"

    def longName(self):  # noqa: N802
        return "Hilvan: LS factor and upslope area with field parcels"

    def loadAlgorithms(self):  # noqa: N802
        for algorithm in (LsFactor(), UpslopeArea(), FillDepressions(), ConvertRaster()):
            self.addAlgorithm(algorithm)

    def supportedOutputRasterLayerExtensions(self):  # noqa: N802
        # GeoTIFF first: it is the default; the others are Hilvan's own formats.
        return ["tif", "rst", "img", "grd"]
