import subprocess
import threading

import numpy as np
import pytest

import hilvan


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float32).view(np.uint32)


def plain(raster):
    return np.asarray(raster), raster.georef


def run_cli(cli, settings, out, args):
    subprocess.run([str(cli), *args, "--out", str(out), "--settings", str(settings), "--quiet"], check=True)
    return hilvan.read_raster(out)


@pytest.fixture(scope="module")
def example(examples):
    dem = hilvan.read_raster(examples / "dem.tif")
    parcels = hilvan.read_raster(examples / "parcels.tif")
    return np.asarray(dem), np.asarray(parcels), dem.georef


CLI_CASES = [
    ("ls", "steepest", "wischmeier-smith", {}),
    ("ls", "flux", "wischmeier-smith", {}),
    ("ls", "multiple", "wischmeier-smith", {}),
    ("ls", "flux", "mccool", {"ratio": "low"}),
    ("ls", "multiple", "mccool", {"ratio": "high"}),
    ("ls", "steepest", "govers", {}),
    ("ls", "flux", "nearing", {"nearing_exponent": "wischmeier-smith"}),
    ("ls", "multiple", "nearing", {"nearing_exponent": "mccool"}),
    ("upslope", "steepest", None, {"pit_correction": True}),
    ("upslope", "flux", None, {}),
    ("upslope", "multiple", None, {"pit_correction": True}),
]


@pytest.mark.parametrize("command,routing,equation,extra", CLI_CASES)
def test_equal_to_command_line_on_the_examples(cli, examples, example, empty_settings, tmp_path, command, routing,
                                               equation, extra):
    dem, parcels, geo = example
    args = [command, "--dem", str(examples / "dem.tif"), "--parcels", str(examples / "parcels.tif"),
            "--routing", routing, "--connectivity", "40", "--pit" if extra.get("pit_correction") else "--no-pit"]
    keywords = dict(routing=routing, connectivity=40, **extra)
    if equation:
        args += ["--equation", equation]
        keywords["equation"] = equation
    for key in ("ratio", "nearing_exponent"):
        if key in extra:
            args += ["--" + key.replace("_", "-"), extra[key]]
    expected = run_cli(cli, empty_settings, tmp_path / "out.tif", args)
    function = hilvan.ls_factor if command == "ls" else hilvan.upslope_area
    result = function(dem, parcels, geo.cell_size, nodata=geo.nodata, **keywords)
    assert result.dtype == np.float32 and result.shape == dem.shape
    assert np.array_equal(bits(result), bits(expected))


def golden_runs(golden):
    lines = (golden / "runs.tsv").read_text().splitlines()[1:]
    return [line.split("\t") for line in lines if line.strip()]


def keywords_of(options):
    words = options.split()
    command, keywords, i = words[0], {}, 1
    while i < len(words):
        name = words[i][2:].replace("-", "_")
        if name in ("pit", "no_pit"):
            keywords["pit_correction"] = name == "pit"
            i += 1
            continue
        value = words[i + 1]
        keywords[name] = int(value) if name == "connectivity" else value
        i += 2
    return command, keywords


def test_equal_to_every_reference_run(golden):
    dem, geo = plain(hilvan.read_raster(golden / "inputs" / "dem.rst"))
    checked = []
    for name, options, parcel_map in golden_runs(golden):
        parcels = np.asarray(hilvan.read_raster(golden / "inputs" / f"{parcel_map}.rst"))
        command, keywords = keywords_of(options)
        function = hilvan.ls_factor if command == "ls" else hilvan.upslope_area
        expected = hilvan.read_raster(golden / "expected" / f"{name}.rst")
        result = function(dem, parcels, geo.cell_size, **keywords)
        assert np.array_equal(bits(result), bits(expected)), name
        checked.append(name)
    assert "ls-ws-fd-p50" in checked and "upslope-mf-p100-pit" in checked


def test_pit_without_outlet_raises_the_command_line_message(golden):
    dem, geo = plain(hilvan.read_raster(golden / "inputs" / "closed.rst"))
    parcels = np.asarray(hilvan.read_raster(golden / "inputs" / "parcels.rst"))
    with pytest.raises(hilvan.Error, match="^No outlet was found\rplease check quality of DEM"):
        hilvan.upslope_area(dem, parcels, geo.cell_size, pit_correction=True)


def test_nodata_value_and_nan_mark_the_same_cells(example):
    dem, parcels, geo = example
    holes = dem == geo.nodata
    assert holes.any()
    with_value = hilvan.ls_factor(dem, parcels, geo.cell_size, nodata=geo.nodata)
    with_nan = hilvan.ls_factor(np.where(holes, np.nan, dem), parcels, geo.cell_size)
    assert np.all(with_value[holes] == geo.nodata)
    assert np.all(np.isnan(with_nan[holes]))
    assert np.array_equal(bits(with_value[~holes]), bits(with_nan[~holes]))
    # Without the nodata value the cells are elevations of -9999, and the results differ.
    assert not np.array_equal(bits(hilvan.ls_factor(dem, parcels, geo.cell_size)), bits(with_value))


def test_any_dtype_and_layout_gives_the_float32_result(golden):
    dem, geo = plain(hilvan.read_raster(golden / "inputs" / "dem.rst"))
    parcels = np.asarray(hilvan.read_raster(golden / "inputs" / "parcels.rst"))
    expected = hilvan.ls_factor(dem, parcels, geo.cell_size)
    whole = np.round(dem).astype(np.int32)
    expected_whole = hilvan.ls_factor(whole.astype(np.float32), parcels, geo.cell_size)
    fortran = np.asfortranarray(dem)
    strided = np.zeros((dem.shape[0], dem.shape[1] * 2), np.float64)[:, ::2]
    strided[:] = dem
    for dem_in, parcels_in, want in [
        (dem.astype(np.float64), parcels, expected),
        (fortran, parcels.astype(np.int64), expected),
        (strided, parcels.astype(np.float32), expected),
        (dem.tolist(), parcels.astype(np.uint8), expected),
        (dem.astype(">f4"), parcels, expected),
        (whole, parcels, expected_whole),
        (whole.astype(np.uint16), parcels, expected_whole),
    ]:
        assert np.array_equal(bits(hilvan.ls_factor(dem_in, parcels_in, geo.cell_size)), bits(want))


def test_large_parcel_numbers_are_renumbered_and_no_parcels_is_one(golden):
    dem, geo = plain(hilvan.read_raster(golden / "inputs" / "dem.rst"))
    parcels = np.asarray(hilvan.read_raster(golden / "inputs" / "parcels.rst"))
    big = np.where(parcels == 0, 0, parcels.astype(np.int64) * 1_000_003 + 7_000_000_000)
    assert np.array_equal(bits(hilvan.ls_factor(dem, big, geo.cell_size)),
                          bits(hilvan.ls_factor(dem, parcels, geo.cell_size)))
    assert np.array_equal(bits(hilvan.upslope_area(dem, None, geo.cell_size)),
                          bits(hilvan.upslope_area(dem, np.full(dem.shape, 5, np.int16), geo.cell_size)))


def test_bad_input_raises_with_a_clear_message():
    dem = np.arange(12, dtype=np.float32).reshape(3, 4)
    parcels = np.ones((3, 4), np.int16)
    cases = [
        (dict(dem=dem[0]), ValueError, "The DEM array must have 2 dimensions, not 1"),
        (dict(parcels=np.ones((4, 3), np.int16)), ValueError,
         "The DEM has 3 rows and 4 columns but the parcel map array has 4 rows and 3 columns; both must have the same size"),
        (dict(dem=np.zeros((0, 4))), ValueError, "The DEM array has 0 rows"),
        (dict(dem=np.broadcast_to(np.float32(1), (2**31, 1)), parcels=None), ValueError,
         "The DEM array has 2147483648 rows; Hilvan takes at most 2147483647"),
        (dict(dem=np.full((3, 4), np.nan)), ValueError, "The DEM holds no data"),
        (dict(parcels=parcels + 0.5), ValueError, r"The parcel array holds 1\.5 in row 1, column 1; parcel numbers"),
        # The checks of a DEM read from a file, which used to let NaN or infinite results through.
        (dict(cell_size=1e30), ValueError, "The cell size of array is 1e\\+30; the area of its cells lies outside"),
        (dict(cell_size=1e-300), ValueError, "The cell size of array is 1e-300; the area of its cells lies outside"),
        (dict(cell_size=0), ValueError, "The cell size of array is 0; it must be a positive number"),
        (dict(cell_size=float("nan")), ValueError, "it must be a positive number"),
        (dict(dem=np.where(dem == 5, 1e300, dem)), ValueError,
         "The DEM array holds 1e\\+300 in row 2, column 2, beyond the range of the single-precision"),
        (dict(dem=np.where(dem == 6, np.inf, dem)), ValueError,
         "The DEM array holds an infinite elevation in row 2, column 3"),
        (dict(dem=np.where(dem == 6, 1e9, dem)), ValueError,
         r"The elevations of the DEM array range from 0 \(row 1, column 1\) to 1e\+09 \(row 2, column 3\)"),
        (dict(dem=hilvan.Raster(dem, hilvan.Georef(1.0, 0, 4, 0, 3, GEOGRAPHIC))), ValueError,
         "The DEM array is in geographic coordinates .*gdalwarp -t_srs"),
        (dict(dem=dem.astype(str)), TypeError, "The DEM must be an array of numbers"),
        (dict(dem=dem > 3), TypeError, "The DEM must be an array of numbers"),
        (dict(dem=np.ma.masked_less(dem, 2)), TypeError, "masked array"),
        (dict(cell_size="10"), TypeError, "cell_size must be a number"),
        (dict(cell_size=None), TypeError, "cell_size is needed with a plain array"),
        (dict(progress=3), TypeError, "progress must be callable"),
        (dict(settings="/nonexistent/HILVAN.ini"), hilvan.Error, "Settings file not found: /nonexistent/HILVAN.ini"),
        (dict(settings="/dev/zero"), hilvan.Error, "/dev/zero is not a regular file"),
    ]
    for change, error, message in cases:
        arguments = dict(dem=dem, parcels=parcels, cell_size=10.0)
        arguments.update(change)
        with pytest.raises(error, match=message):
            hilvan.ls_factor(arguments.pop("dem"), arguments.pop("parcels"), arguments.pop("cell_size"), **arguments)


GEOGRAPHIC = ('GEOGCS["WGS 84",DATUM["WGS_1984",SPHEROID["WGS 84",6378137,298.257223563]],PRIMEM["Greenwich",0],'
              'UNIT["degree",0.0174532925199433],AUTHORITY["EPSG","4326"]]')


def test_a_huge_array_is_refused_before_it_is_copied():
    # A broadcast array takes no memory; a copy of it for the run would take tens of gigabytes.
    dem = np.broadcast_to(np.float32(1), (32767, 32767))
    with pytest.raises(MemoryError, match="a run on 32767 rows and 32767 columns"):
        hilvan.upslope_area(dem, None, 10.0)


def test_settings_file_gives_the_options_the_keywords_do_not(golden, tmp_path):
    dem, geo = plain(hilvan.read_raster(golden / "inputs" / "dem.rst"))
    parcels = np.asarray(hilvan.read_raster(golden / "inputs" / "parcels.rst"))
    settings = tmp_path / "HILVAN.ini"
    settings.write_text("[RA]\nTFCA=50\nSD=0\nFD=0\nMF=1\n[LS]\nMC89=1\nWS78=0\nBETA3=1\n")

    def ls(**keywords):
        return bits(hilvan.ls_factor(dem, parcels, geo.cell_size, **keywords))

    assert np.array_equal(ls(settings=settings),
                          ls(routing="multiple", connectivity=50, equation="mccool", ratio="high"))
    assert np.array_equal(ls(settings=str(settings), routing="steepest"),
                          ls(routing="steepest", connectivity=50, equation="mccool", ratio="high"))


def test_progress_reports_stages_and_an_exception_cancels(golden):
    dem, geo = plain(hilvan.read_raster(golden / "inputs" / "dem.rst"))
    parcels = np.asarray(hilvan.read_raster(golden / "inputs" / "parcels.rst"))
    seen = []
    hilvan.ls_factor(dem, parcels, geo.cell_size, pit_correction=True, progress=lambda *a: seen.append(a))
    stages = [s for i, (s, _) in enumerate(seen) if i == 0 or seen[i - 1][0] != s]
    assert stages == ["preparing", "pit correction", "upslope area", "ls"]
    for stage in ("upslope area", "ls"):
        fractions = [f for s, f in seen if s == stage]
        assert fractions == sorted(fractions) and fractions[-1] == 1.0 and 0.0 <= fractions[0] < 0.1

    class Stop(Exception):
        pass

    calls = []

    def cancel(stage, fraction):
        calls.append(stage)
        if stage == "ls":
            raise Stop("enough")

    with pytest.raises(Stop, match="enough"):
        hilvan.ls_factor(dem, parcels, geo.cell_size, progress=cancel)
    assert calls.count("ls") == 1
    # The engine is left fit for the next run.
    assert np.array_equal(bits(hilvan.ls_factor(dem, parcels, geo.cell_size)),
                          bits(hilvan.ls_factor(dem, parcels, geo.cell_size)))


def test_two_runs_at_once_from_threads(golden):
    dem, geo = plain(hilvan.read_raster(golden / "inputs" / "dem.rst"))
    parcels = np.asarray(hilvan.read_raster(golden / "inputs" / "parcels.rst"))
    expected_first = hilvan.ls_factor(dem, parcels, geo.cell_size, routing="multiple")
    expected_second = hilvan.upslope_area(dem, parcels, geo.cell_size, routing="steepest")
    second_done = threading.Event()
    results = {}

    def hold(stage, fraction):
        # The first run waits inside the engine until the second has finished completely.
        if stage == "ls" and not second_done.is_set():
            assert second_done.wait(60)

    def first():
        results["first"] = hilvan.ls_factor(dem, parcels, geo.cell_size, routing="multiple", progress=hold)

    thread = threading.Thread(target=first)
    thread.start()
    results["second"] = hilvan.upslope_area(dem, parcels, geo.cell_size, routing="steepest")
    second_done.set()
    thread.join(60)
    assert np.array_equal(bits(results["first"]), bits(expected_first))
    assert np.array_equal(bits(results["second"]), bits(expected_second))


def test_result_owns_its_memory():
    result = hilvan.upslope_area(np.arange(20, dtype=np.float32).reshape(4, 5), None, 1.0)
    assert result.flags.c_contiguous and result.flags.writeable
    result[0, 0] = 42  # the array's memory is its own to change
    assert result[0, 0] == 42
