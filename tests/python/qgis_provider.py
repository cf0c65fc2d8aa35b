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
    raster = hilvan.read_raster(path)
    return np.asarray(raster).view(np.uint32), raster.georef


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
    dem = hilvan.read_raster(EXAMPLES / "dem.tif")
    back = hilvan.read_raster(out)
    geo, back_geo = dem.georef, back.georef
    holes = dem == geo.nodata
    assert np.array_equal(back[~holes], dem[~holes]) and back_geo.cell_size == geo.cell_size


def test_fill_depressions_equals_the_fill_command_and_lets_pit_correction_run(processing, tmp_path):
    dem = hilvan.read_raster(EXAMPLES / "dem.tif")
    holed = np.array(dem, dtype=np.float32)
    holed[40:50, 60:75] = np.nanmin(holed[holed != dem.georef.nodata]) - 3.0
    hilvan.write_raster(tmp_path / "hollow.tif", hilvan.Raster(holed, dem.georef))
    for tile_size in (None, 16):
        out = tmp_path / f"filled{tile_size}.tif"
        processing.run("hilvan:filldepressions", {"DEM": str(tmp_path / "hollow.tif"), "TILE_SIZE": tile_size,
                                                  "OUTPUT": str(out)})
        expected = tmp_path / "cli-fill.tif"
        subprocess.run([os.environ["HILVAN_CLI"], "fill", "--dem", str(tmp_path / "hollow.tif"), "--out",
                        str(expected), "--quiet"], check=True)
        assert np.array_equal(bits(out)[0], bits(expected)[0])
    # The FILL option of a run: pit correction finds an outlet on the filled DEM.
    out = tmp_path / "ls.tif"
    processing.run("hilvan:lsfactor", {"DEM": str(tmp_path / "hollow.tif"), "PARCELS": str(EXAMPLES / "parcels.tif"),
                                       "PIT_CORRECTION": True, "FILL": True, "OUTPUT": str(out)})
    expected = cli(tmp_path, "ls", "--dem", str(tmp_path / "hollow.tif"), "--parcels", str(EXAMPLES / "parcels.tif"),
                   "--pit", "--fill", name="cli-ls.tif")
    assert np.array_equal(bits(out)[0], bits(expected)[0])


def test_cancel_through_the_feedback(processing, tmp_path):
    from qgis.core import QgsProcessingException

    feedback = QgsProcessingFeedback()
    feedback.cancel()
    with pytest.raises(QgsProcessingException):
        processing.run("hilvan:lsfactor", {"DEM": str(EXAMPLES / "dem.tif"), "PARCELS": str(EXAMPLES / "parcels.tif"),
                                           "OUTPUT": str(tmp_path / "never.tif")}, feedback=feedback)
    assert not (tmp_path / "never.tif").exists()


def test_parameters_defaults_and_help_come_from_the_option_table(processing):
    from qgis.core import QgsApplication

    registry = QgsApplication.processingRegistry()
    for name, scopes in (("hilvan:lsfactor", ("model", "ls", "run")), ("hilvan:upslopearea", ("model", "run"))):
        algorithm = registry.algorithmById(name)
        for row in hilvan.OPTIONS:
            parameter = algorithm.parameterDefinition(row["qgis"])
            if row["scope"] not in scopes:
                assert parameter is None, (name, row["qgis"])
                continue
            default = parameter.defaultValue()
            if row["kind"] == "choice" and row["default"] is not None:
                default = row["values"][default][0]
            elif row["kind"] == "switch":
                default = "on" if default else "off"
            elif default is not None:
                default = str(default)
            assert (default, parameter.description(), parameter.help()) == (row["default"], row["label"], row["help"])
        url = algorithm.helpUrl()
        assert url.startswith("file://") and pathlib.Path(url[len("file://"):].split("#")[0]).is_file()


def test_defaults_equal_the_command_line_without_a_settings_file(processing, tmp_path):
    # Nearing's slope-length exponent used to default to Wischmeier & Smith here, to McCool on the command line.
    out = tmp_path / "qgis.tif"
    processing.run("hilvan:lsfactor", {"DEM": str(EXAMPLES / "dem.tif"), "PARCELS": str(EXAMPLES / "parcels.tif"),
                                       "EQUATION": 3, "OUTPUT": str(out)})
    config = tmp_path / "config"
    config.mkdir()
    subprocess.run([os.environ["HILVAN_CLI"], "ls", "--dem", str(EXAMPLES / "dem.tif"), "--parcels",
                    str(EXAMPLES / "parcels.tif"), "--equation", "nearing", "--out", str(tmp_path / "cli.tif"),
                    "--quiet"], check=True, env=dict(os.environ, XDG_CONFIG_HOME=str(config)))
    assert np.array_equal(bits(out)[0], bits(tmp_path / "cli.tif")[0])


def test_parcel_ids_beyond_2_24_and_a_run_tile_by_tile(processing, tmp_path):
    parcels = hilvan.read_raster(EXAMPLES / "parcels.tif")
    big = np.where(parcels == 0, 0, 310_000_000 + np.asarray(parcels, np.int32)).astype(np.int32)
    hilvan.write_raster(tmp_path / "big.tif", hilvan.Raster(big, parcels.georef))
    for name, extra in (("a.tif", {}), ("b.tif", {"TILE_SIZE": 64}), ("c.tif", {"MEMORY": "1G"})):
        processing.run("hilvan:lsfactor", {"DEM": str(EXAMPLES / "dem.tif"), "PARCELS": str(tmp_path / "big.tif"),
                                           "OUTPUT": str(tmp_path / name), **extra})
    dem = hilvan.read_raster(EXAMPLES / "dem.tif")
    assert np.array_equal(bits(tmp_path / "a.tif")[0], bits_of(hilvan.ls_factor(dem, parcels)))
    stable = bits_of(hilvan.ls_factor(dem, parcels, order="stable"))
    assert np.array_equal(bits(tmp_path / "b.tif")[0], stable)
    assert np.array_equal(bits(tmp_path / "c.tif")[0], stable)


def bits_of(array):
    return np.asarray(array, np.float32).view(np.uint32)


LAMBERT_2008 = ('PROJCS["Belge 2008 / Belgian Lambert 2008",GEOGCS["ETRS89",DATUM["European_Terrestrial_Reference'
                '_System_1989",SPHEROID["GRS 1980",6378137,298.257222101]],PRIMEM["Greenwich",0],UNIT["degree",'
                '0.0174532925199433]],PROJECTION["Lambert_Conformal_Conic_2SP"],PARAMETER["latitude_of_origin",'
                '50.797815],PARAMETER["central_meridian",4.35921583333333],PARAMETER["standard_parallel_1",49.8333333333333],'
                'PARAMETER["standard_parallel_2",51.1666666666667],PARAMETER["false_easting",649328],'
                'PARAMETER["false_northing",665262],UNIT["metre",1],AUTHORITY["EPSG","3812"]]')


def test_a_parcel_layer_off_the_dem_grid_or_a_geographic_dem_is_refused(processing, tmp_path):
    from qgis.core import QgsProcessingException

    parcels = hilvan.read_raster(EXAMPLES / "parcels.tif")
    g = parcels.georef
    shift = 5 * g.cell_size
    cases = {
        "shifted.tif": hilvan.Georef(g.cell_size, g.min_x + shift, g.max_x + shift, g.min_y, g.max_y, g.crs_wkt),
        "other_crs.tif": hilvan.Georef(g.cell_size, g.min_x, g.max_x, g.min_y, g.max_y, LAMBERT_2008),
        "other_grid.tif": hilvan.Georef(g.cell_size / 2, g.min_x, g.min_x + (g.max_x - g.min_x) / 2, g.min_y,
                                        g.min_y + (g.max_y - g.min_y) / 2, g.crs_wkt),
    }
    for name, georef in cases.items():
        hilvan.write_raster(tmp_path / name, hilvan.Raster(parcels, georef))
        with pytest.raises(QgsProcessingException, match="The parcel map .*" + name):
            processing.run("hilvan:lsfactor", {"DEM": str(EXAMPLES / "dem.tif"), "PARCELS": str(tmp_path / name),
                                               "OUTPUT": str(tmp_path / "never.tif")})
    # A DEM in degrees is refused as on the command line.
    from test_doors import GEOGRAPHIC

    dem = hilvan.read_raster(EXAMPLES / "dem.tif")
    hilvan.write_raster(tmp_path / "geo.tif", hilvan.Raster(dem, hilvan.Georef(0.001, 4.0, 4.16, 50.0, 50.12, GEOGRAPHIC, dem.nodata)))
    hilvan.write_raster(tmp_path / "geo_parcels.tif", hilvan.Raster(parcels, hilvan.Georef(0.001, 4.0, 4.16, 50.0, 50.12,
                                                                                         GEOGRAPHIC)))
    with pytest.raises(QgsProcessingException, match="geographic coordinates.*gdalwarp -t_srs"):
        processing.run("hilvan:lsfactor", {"DEM": str(tmp_path / "geo.tif"), "PARCELS": str(tmp_path / "geo_parcels.tif"),
                                           "OUTPUT": str(tmp_path / "never.tif")})
    assert not (tmp_path / "never.tif").exists()


def test_without_a_parcel_layer_the_grid_is_one_parcel(processing, tmp_path):
    out = tmp_path / "area.tif"
    processing.run("hilvan:upslopearea", {"DEM": str(EXAMPLES / "dem.tif"), "OUTPUT": str(out)})
    dem = hilvan.read_raster(EXAMPLES / "dem.tif")
    assert np.array_equal(bits(out)[0], bits_of(hilvan.upslope_area(dem)))


def test_layers_without_a_file_of_their_own_run_from_a_temporary_copy(processing, tmp_path):
    import zipfile

    with zipfile.ZipFile(tmp_path / "inputs.zip", "w") as archive:
        archive.write(EXAMPLES / "dem.tif", "dem.tif")
        archive.write(EXAMPLES / "parcels.tif", "parcels.tif")
    layers = [QgsRasterLayer(f"/vsizip/{tmp_path / 'inputs.zip'}/{name}", name) for name in ("dem.tif", "parcels.tif")]
    assert all(layer.isValid() for layer in layers)
    out = tmp_path / "ls.tif"
    processing.run("hilvan:lsfactor", {"DEM": layers[0], "PARCELS": layers[1], "ROUTING": 2, "OUTPUT": str(out)})
    dem, parcels = hilvan.read_raster(EXAMPLES / "dem.tif"), hilvan.read_raster(EXAMPLES / "parcels.tif")
    assert np.array_equal(bits(out)[0], bits_of(hilvan.ls_factor(dem, parcels, routing="multiple")))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["inputs.zip", "ls.tif"]


def qgis_value(row, value):
    if row["kind"] == "choice":
        return [name for name, _ in row["values"]].index(value)
    return value


def test_every_option_gives_the_bits_of_the_command_line(processing, tmp_path):
    from test_doors import cli_args, option_cases

    config = tmp_path / "config"
    config.mkdir()
    rows = {row["keyword"]: row for row in hilvan.OPTIONS}
    for i, (command, options) in enumerate(option_cases()):
        out, expected = tmp_path / f"qgis{i}.tif", tmp_path / f"cli{i}.tif"
        processing.run("hilvan:lsfactor" if command == "ls" else "hilvan:upslopearea", {
            "DEM": str(EXAMPLES / "dem.tif"), "PARCELS": str(EXAMPLES / "parcels.tif"), "OUTPUT": str(out),
            **{rows[k]["qgis"]: qgis_value(rows[k], v) for k, v in options.items()}})
        subprocess.run([os.environ["HILVAN_CLI"], command, "--dem", str(EXAMPLES / "dem.tif"), "--parcels",
                        str(EXAMPLES / "parcels.tif"), "--out", str(expected), "--quiet", *cli_args(options)],
                       check=True, env=dict(os.environ, XDG_CONFIG_HOME=str(config)))
        assert np.array_equal(bits(out)[0], bits(expected)[0]), (command, options)
