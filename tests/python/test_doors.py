# The Python doors against the command line: the same option table, defaults, checks and bits.
import ast
import inspect
import os
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import hilvan

GEOGRAPHIC = ('GEOGCS["WGS 84",DATUM["WGS_1984",SPHEROID["WGS 84",6378137,298.257223563]],PRIMEM["Greenwich",0],'
              'UNIT["degree",0.0174532925199433],AUTHORITY["EPSG","4326"]]')


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float32).view(np.uint32)


@pytest.fixture(scope="module")
def no_settings(tmp_path_factory):
    # The command line with no settings file at all: the option table's defaults.
    folder = tmp_path_factory.mktemp("config")
    return dict(os.environ, XDG_CONFIG_HOME=str(folder))


def cli_run(cli, env, command, dem, parcels, out, args=()):
    subprocess.run([str(cli), command, "--dem", str(dem), "--parcels", str(parcels), "--out", str(out), "--quiet",
                    *args], check=True, env=env)
    return hilvan.read_raster(out)


def value_of(row, text):
    return {"integer": int, "switch": lambda t: t == "on"}.get(row["kind"], str)(text)


def cli_args(options):
    args = []
    for keyword, value in options.items():
        row = next(r for r in hilvan.OPTIONS if r["keyword"] == keyword)
        if row["kind"] == "switch":
            args.append(("--" if value else "--no-") + row["cli"])
        else:
            args += ["--" + row["cli"], str(value)]
    return args


def option_cases():
    """The defaults, then every value of every option (with the equation it applies to)."""
    cases = [("ls", {}), ("upslope", {}), ("ls", {"equation": "nearing"})]
    for row in hilvan.OPTIONS:
        if row["kind"] == "choice":
            texts = [name for name, _ in row["values"]]
        elif row["kind"] == "integer":
            texts = [str(row["minimum"]), str((row["minimum"] + row["maximum"]) // 2)] if row["scope"] != "run" else ["64"]
            texts += [str(row["maximum"])] if row["scope"] != "run" else []
        elif row["kind"] == "switch":
            texts = ["on", "off"]
        else:
            texts = ["1G"]
        extra = dict([row["applies_when"].split("=")]) if row["applies_when"] else {}
        for text in texts:
            cases.append(("upslope" if row["keyword"] == "connectivity" and text == "50" else "ls",
                          {**extra, row["keyword"]: value_of(row, text)}))
    return cases


def mpi_cases():
    """The cases of option_cases that hilvan-mpi takes: it runs in the stable order only."""
    return [(command, options) for command, options in option_cases() if options.get("order") != "classic"]


@pytest.mark.skipif(not os.environ.get("HILVAN_MPI"), reason="hilvan-mpi is not built")
@pytest.mark.parametrize("command,options", mpi_cases(), ids=lambda v: str(v))
def test_hilvan_mpi_on_two_processes_gives_the_bits_of_every_door(cli, examples, no_settings, tmp_path, command,
                                                                   options):
    dem, parcels = examples / "dem.tif", examples / "parcels.tif"
    stable = {**options, "order": "stable"}
    expected = cli_run(cli, no_settings, command, dem, parcels, tmp_path / "cli.tif", cli_args(stable))
    launcher = os.environ["HILVAN_MPIRUN"].split()
    subprocess.run([*launcher, "-n", "2", os.environ["HILVAN_MPI"], command, "--dem", str(dem), "--parcels",
                    str(parcels), "--out", str(tmp_path / "mpi.tif"), "--quiet", *cli_args(stable)],
                   check=True, env=no_settings)
    assert np.array_equal(bits(hilvan.read_raster(tmp_path / "mpi.tif")), bits(expected))
    out = hilvan.run(command, dem=dem, parcels=parcels, out=tmp_path / "py.tif", **stable)
    assert np.array_equal(bits(hilvan.read_raster(out)), bits(expected))


@pytest.mark.parametrize("command,options", option_cases(), ids=lambda v: str(v))
def test_every_option_gives_the_bits_of_the_command_line(cli, examples, no_settings, tmp_path, command, options):
    dem, parcels = examples / "dem.tif", examples / "parcels.tif"
    expected = cli_run(cli, no_settings, command, dem, parcels, tmp_path / "cli.tif", cli_args(options))
    function = hilvan.ls_factor if command == "ls" else hilvan.upslope_area
    on_arrays = function(hilvan.read_raster(dem), hilvan.read_raster(parcels), **options)
    assert np.array_equal(bits(on_arrays), bits(expected))
    assert on_arrays.georef == expected.georef
    out = hilvan.run(command, dem=dem, parcels=parcels, out=tmp_path / "py.tif", **options)
    assert np.array_equal(bits(hilvan.read_raster(out)), bits(expected))


def test_the_type_hints_agree_with_the_table():
    stub = ast.parse((pathlib.Path(hilvan.__file__).parent / "__init__.pyi").read_text())
    aliases = {node.targets[0].id: ast.literal_eval(node.value.slice) for node in stub.body
               if isinstance(node, ast.Assign) and isinstance(node.value, ast.Subscript)
               and getattr(node.value.value, "id", "") == "Literal"}
    for keyword, alias in [("routing", "Routing"), ("equation", "Equation"), ("ratio", "Ratio"),
                           ("nearing_exponent", "NearingExponent"), ("order", "Order")]:
        row = next(r for r in hilvan.OPTIONS if r["keyword"] == keyword)
        assert aliases[alias] == tuple(name for name, _ in row["values"]), alias
    functions = {node.name: node for node in stub.body if isinstance(node, ast.FunctionDef)}
    for name in ("ls_factor", "upslope_area", "run_ls", "run_upslope"):
        hinted = functions[name].args
        stated = [(a.arg, None if d is None else ast.literal_eval(d)) for a, d in zip(hinted.kwonlyargs, hinted.kw_defaults)]
        actual = [(p.name, None if p.default is inspect.Parameter.empty else p.default)
                  for p in inspect.signature(getattr(hilvan, name)).parameters.values()
                  if p.kind == inspect.Parameter.KEYWORD_ONLY]
        assert stated == actual, name


def test_option_values_are_checked_with_the_table_text(examples):
    dem = hilvan.read_raster(examples / "dem.tif")
    cases = [
        (dict(routing="d8"), ValueError, r"^routing must be one of steepest, flux, multiple \(not 'd8'\)$"),
        (dict(equation="usle"), ValueError, "^equation must be one of wischmeier-smith, mccool, govers, nearing"),
        (dict(connectivity=101), ValueError, r"^connectivity must be a whole number from 0 to 100 \(not '101'\)$"),
        (dict(tile_size=0), ValueError, "^tile_size must be a whole number from 1 to 32767"),
        (dict(memory="4X"), ValueError, r"^memory must be a size in bytes such as 4G, 512M or 1500000000 \(not '4X'\)"),
        (dict(order="classic", memory="1G"), ValueError, "uses order stable, not classic"),
        (dict(pit_correction="no"), TypeError, "^pit_correction must be True or False, not str$"),
        (dict(pit_correction=1), TypeError, "^pit_correction must be True or False, not int$"),
        (dict(routing=1), TypeError, "^routing must be a string, not int$"),
        (dict(connectivity=5.5), TypeError, "^connectivity must be a whole number, not float$"),
        (dict(routnig="flux"), TypeError, "unexpected keyword argument 'routnig'"),
    ]
    for keywords, error, message in cases:
        with pytest.raises(error, match=message):
            hilvan.ls_factor(dem, None, **keywords)
    with pytest.raises(TypeError, match="unexpected keyword argument 'equation'"):
        hilvan.upslope_area(dem, None, equation="govers")
    with pytest.raises(ValueError, match="^command must be one of ls, upslope"):
        hilvan.run("slope", dem="a.tif", parcels="b.tif", out="c.tif")


def parcel_ids(parcels, dtype, base):
    return np.where(parcels == 0, 0, np.asarray(parcels, np.int64).astype(dtype) + dtype(base)).astype(dtype)


def test_parcel_ids_beyond_single_and_double_precision_stay_apart(cli, examples, no_settings, tmp_path):
    dem, parcels = hilvan.read_raster(examples / "dem.tif"), hilvan.read_raster(examples / "parcels.tif")
    expected = hilvan.ls_factor(dem, parcels)
    big = parcel_ids(parcels, np.int32, 310_000_000)
    assert len(np.unique(big)) == len(np.unique(parcels)) > 40
    hilvan.write_raster(tmp_path / "big.tif", hilvan.Raster(big, parcels.georef))
    read = hilvan.read_raster(tmp_path / "big.tif")
    assert read.dtype == np.int32 and np.array_equal(read, big)
    from_cli = cli_run(cli, no_settings, "ls", examples / "dem.tif", tmp_path / "big.tif", tmp_path / "cli.tif")
    for result in (hilvan.ls_factor(dem, read), from_cli, hilvan.ls_factor(dem, parcel_ids(parcels, np.int64, 2**60)),
                   hilvan.ls_factor(dem, parcel_ids(parcels, np.uint64, 2**63 + 11))):
        assert np.array_equal(bits(result), bits(expected))
    assert np.array_equal(bits(hilvan.ls_factor(dem, parcel_ids(parcels, np.int64, 2**60), tile_size=64)),
                          bits(hilvan.ls_factor(dem, parcels, tile_size=64)))


def test_tile_by_tile_on_arrays_equals_the_stable_whole_grid_run(examples):
    dem, parcels = hilvan.read_raster(examples / "dem.tif"), hilvan.read_raster(examples / "parcels.tif")
    holes = np.asarray(dem) == dem.nodata
    for function in (hilvan.ls_factor, hilvan.upslope_area):
        whole = function(dem, parcels, order="stable", pit_correction=True)
        tiled = function(dem, parcels, tile_size=64, pit_correction=True)
        assert np.array_equal(bits(whole), bits(tiled)) and np.all(np.asarray(tiled)[holes] == dem.nodata)
    with pytest.raises(ValueError, match="^The DEM holds no data$"):
        hilvan.upslope_area(np.full((100, 100), np.nan), None, 10.0, tile_size=64)
    with pytest.raises(ValueError, match="The elevations of the DEM array range from"):
        hilvan.upslope_area(np.where(holes, 2e7, dem), None, 0.5, tile_size=64)


def test_a_grid_beyond_32767_columns_runs_as_on_the_command_line(cli, no_settings, tmp_path):
    cols = 40000
    x = np.arange(cols, dtype=np.float32)
    dem = np.vstack([100 - 0.01 * x + 0.5 * np.sin(x / 7), 100.2 - 0.01 * x]).astype(np.float32)
    geo = hilvan.Georef(2.0, 0.0, 2.0 * cols, 0.0, 4.0, "", None)
    hilvan.write_raster(tmp_path / "dem.tif", dem, geo)
    hilvan.write_raster(tmp_path / "parcels.tif", np.ones(dem.shape, np.int16), geo)
    expected = cli_run(cli, no_settings, "ls", tmp_path / "dem.tif", tmp_path / "parcels.tif", tmp_path / "cli.tif")
    assert np.array_equal(bits(hilvan.ls_factor(dem, None, 2.0)), bits(expected))
    with pytest.raises(ValueError, match="the classic order takes at most 32767 rows and 32767 columns"):
        hilvan.ls_factor(dem, None, 2.0, order="classic")


def test_a_parcel_raster_off_the_dem_grid_or_a_geographic_dem_is_refused(examples, tmp_path):
    dem, parcels = hilvan.read_raster(examples / "dem.tif"), hilvan.read_raster(examples / "parcels.tif")
    g = parcels.georef
    shifted = hilvan.Raster(parcels, hilvan.Georef(g.cell_size, g.min_x + 5 * g.cell_size, g.max_x + 5 * g.cell_size,
                                                   g.min_y, g.max_y, g.crs_wkt, g.nodata))
    with pytest.raises(ValueError, match="array"):
        hilvan.ls_factor(dem, shifted)
    geographic = hilvan.Raster(dem, hilvan.Georef(0.001, 4.0, 4.16, 50.0, 50.12, GEOGRAPHIC, dem.nodata))
    with pytest.raises(ValueError, match=r"in geographic coordinates \(cells in degrees\).*gdalwarp -t_srs"):
        hilvan.ls_factor(geographic, parcels)
    hilvan.write_raster(tmp_path / "geo.tif", geographic)
    with pytest.raises(hilvan.Error, match="geo.tif is in geographic coordinates"):
        hilvan.run("ls", dem=tmp_path / "geo.tif", parcels=examples / "parcels.tif", out=tmp_path / "ls.tif")


def test_files_that_are_not_rasters_are_refused_before_they_are_opened(examples, tmp_path):
    fifo = tmp_path / "dem.tif"
    os.mkfifo(fifo)
    (tmp_path / "adir").mkdir()
    cases = [
        (dict(dem=fifo), "is a FIFO, not a raster file"),
        (dict(out="/dev/null", format="geotiff"), "/dev/null is a character device"),
        (dict(out=str(tmp_path / "adir") + "/", format="geotiff"), "names a folder"),
        (dict(out=tmp_path / "adir", format="geotiff"), "is a folder"),
        (dict(out=tmp_path / "no" / "ls.tif"), "The folder .* does not exist"),
    ]
    for change, message in cases:
        arguments = dict(dem=examples / "dem.tif", parcels=examples / "parcels.tif", out=tmp_path / "ls.tif")
        arguments.update(change)
        with pytest.raises(hilvan.Error, match=message):
            hilvan.run("ls", **arguments)
    with pytest.raises(hilvan.Error, match="is a FIFO"):
        hilvan.read_raster(fifo)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["adir", "dem.tif"]


def test_a_run_on_files_reports_progress_and_tells_its_notices(examples, tmp_path):
    seen = []
    hilvan.run("upslope", dem=examples / "dem.tif", parcels=examples / "parcels.tif", out=tmp_path / "a.rst",
               progress=lambda stage, fraction: seen.append(stage), pit_correction=True)
    stages = [s for i, s in enumerate(seen) if i == 0 or seen[i - 1] != s]
    assert stages == ["reading", "preparing", "pit correction", "upslope area", "writing"]
    settings = tmp_path / "HILVAN.ini"
    settings.write_text("[RA]\nSD=1\nFD=1\n")
    notices = []
    hilvan.run("ls", dem=examples / "dem.tif", parcels=examples / "parcels.tif", out=tmp_path / "b.tif",
               settings=settings, notice=notices.append)
    assert notices and all(isinstance(n, str) for n in notices)


def test_ctrl_c_stops_a_run(tmp_path):
    # A run long enough to be interrupted: SIGINT arrives while the engine works without a callback.
    script = textwrap.dedent("""
        import os, signal, sys, threading
        import numpy as np
        import hilvan
        rng = np.random.default_rng(1)
        dem = rng.random((4000, 4000), dtype=np.float32) * 50
        threading.Timer(0.2, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
        try:
            hilvan.upslope_area(dem, None, 1.0, routing="multiple", pit_correction=True)
        except KeyboardInterrupt:
            print("interrupted")
            sys.exit(0)
        print("finished")
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert result.stdout.strip() == "interrupted", result.stderr


def test_fill_depressions_gives_the_bits_of_the_fill_command(cli, examples, no_settings, tmp_path):
    # A closed hollow with a flat bottom, and a cell without data beside the edge.
    dem = hilvan.read_raster(examples / "dem.tif")
    holed = np.array(dem, dtype=np.float32)
    holed[40:50, 60:75] = holed[holed != dem.georef.nodata].min() - 3.0  # no lower cell: no outlet for pits
    holed[5, 1] = dem.georef.nodata
    hollow = hilvan.Raster(holed, dem.georef)
    hilvan.write_raster(tmp_path / "hollow.tif", hollow)
    subprocess.run([str(cli), "fill", "--dem", str(tmp_path / "hollow.tif"), "--out", str(tmp_path / "cli.tif"),
                    "--quiet"], check=True, env=no_settings)
    expected = hilvan.read_raster(tmp_path / "cli.tif")
    filled = hilvan.fill_depressions(hollow)
    assert isinstance(filled, hilvan.Raster) and filled.georef == hollow.georef
    assert np.array_equal(bits(filled), bits(expected))
    assert (filled >= holed).all() and filled[5, 1] == dem.georef.nodata
    for tile_size in (None, 16):
        out = hilvan.fill(dem=tmp_path / "hollow.tif", out=tmp_path / f"py{tile_size}.tif", tile_size=tile_size)
        assert np.array_equal(bits(hilvan.read_raster(out)), bits(expected))
    # A run with fill=True is the run on the filled DEM, where pit correction found no outlet before.
    parcels = hilvan.read_raster(examples / "parcels.tif")
    with pytest.raises(hilvan.Error, match="No outlet"):
        hilvan.ls_factor(hollow, parcels, pit_correction=True, routing="steepest")
    assert np.array_equal(bits(hilvan.ls_factor(hollow, parcels, pit_correction=True, routing="steepest", fill=True)),
                          bits(hilvan.ls_factor(filled, parcels, pit_correction=True, routing="steepest")))
    with pytest.raises(TypeError):
        hilvan.fill_depressions(hollow, progress=3)
