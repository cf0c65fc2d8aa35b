# The QGIS Processing provider run headless on the example GeoTIFFs. Needs QGIS's Python (Debian's
# python3-qgis); run by scripts/qgis_tests.sh, not by the normal test command.
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import hilvan

os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")
from qgis.core import QgsApplication, QgsProcessingFeedback, QgsRasterLayer  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "qgis"))
sys.path.insert(0, "/usr/share/qgis/python/plugins")


@pytest.fixture(scope="module")
def processing():
    QgsApplication.setPrefixPath("/usr", True)
    app = QgsApplication([], False)
    app.initQgis()
    from processing.core.Processing import Processing

    Processing.initialize()
    from hilvan_processing.provider import HilvanProvider

    provider = HilvanProvider()
    assert QgsApplication.processingRegistry().addProvider(provider)
    import processing as module

    yield module
    QgsApplication.processingRegistry().removeProvider(provider)


def cli(tmp_path, *args, name="cli.tif"):
    out = tmp_path / name
    settings = tmp_path / "HILVAN.ini"
    settings.write_text("")
    subprocess.run([os.environ["HILVAN_CLI"], *args, "--out", str(out), "--settings", str(settings), "--quiet"],
                   check=True)
    return out


def bits(path):
    values, geo = hilvan.read_raster(path)
    return values.view(np.uint32), geo


EXAMPLES = ROOT / "examples"


@pytest.mark.parametrize("routing,index,equation,eq_index", [
    ("steepest", 0, "wischmeier-smith", 0), ("flux", 1, "govers", 2), ("multiple", 2, "nearing", 3)])
def test_ls_factor_equals_the_command_line_and_keeps_crs_and_nodata(processing, tmp_path, routing, index, equation,
                                                                     eq_index):
    out = tmp_path / "qgis.tif"
    result = processing.run("hilvan:lsfactor", {
        "DEM": str(EXAMPLES / "dem.tif"), "PARCELS": str(EXAMPLES / "parcels.tif"), "ROUTING": index,
        "CONNECTIVITY": 30, "PIT_CORRECTION": False, "EQUATION": eq_index, "RATIO": 1, "NEARING_EXPONENT": 1,
        "OUTPUT": str(out)})
    assert result["OUTPUT"] == str(out)
    expected = cli(tmp_path, "ls", "--dem", str(EXAMPLES / "dem.tif"), "--parcels", str(EXAMPLES / "parcels.tif"),
                   "--routing", routing, "--connectivity", "30", "--no-pit", "--equation", equation,
                   "--ratio", "moderate", "--nearing-exponent", "mccool")
    got, geo = bits(out)
    want, want_geo = bits(expected)
    assert np.array_equal(got, want)
    assert geo == want_geo and geo.nodata == -9999.0
    layer = QgsRasterLayer(str(out), "ls")
    assert layer.isValid() and layer.crs().authid() == "EPSG:31370"
    assert layer.dataProvider().sourceNoDataValue(1) == -9999.0


def test_upslope_area_with_pit_correction_and_other_formats(processing, tmp_path):
    for name in ("area.rst", "area.grd"):
        out = tmp_path / name
        processing.run("hilvan:upslopearea", {
            "DEM": str(EXAMPLES / "dem.tif"), "PARCELS": str(EXAMPLES / "parcels.tif"), "ROUTING": 2,
            "CONNECTIVITY": 100, "PIT_CORRECTION": True, "OUTPUT": str(out)})
        expected = cli(tmp_path, "upslope", "--dem", str(EXAMPLES / "dem.tif"), "--parcels",
                       str(EXAMPLES / "parcels.tif"), "--routing", "multiple", "--connectivity", "100", "--pit",
                       name="cli" + name[-4:])
        assert np.array_equal(bits(out)[0], bits(expected)[0]), name


def test_convert_raster_keeps_values_and_cell_size(processing, tmp_path):
    out = tmp_path / "dem.rst"
    processing.run("hilvan:convertraster", {"INPUT": str(EXAMPLES / "dem.tif"), "OUTPUT": str(out)})
    dem, geo = hilvan.read_raster(EXAMPLES / "dem.tif")
    back, back_geo = hilvan.read_raster(out)
    holes = dem == geo.nodata
    assert np.array_equal(back[~holes], dem[~holes]) and back_geo.cell_size == geo.cell_size


def test_cancel_through_the_feedback(processing, tmp_path):
    from qgis.core import QgsProcessingException

    feedback = QgsProcessingFeedback()
    feedback.cancel()
    with pytest.raises(QgsProcessingException):
        processing.run("hilvan:lsfactor", {"DEM": str(EXAMPLES / "dem.tif"), "PARCELS": str(EXAMPLES / "parcels.tif"),
                                           "OUTPUT": str(tmp_path / "never.tif")}, feedback=feedback)
    assert not (tmp_path / "never.tif").exists()
