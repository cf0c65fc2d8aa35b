import numpy as np
import pytest

import hilvan


def test_each_format_round_trips_values_georeference_and_nodata(examples, tmp_path):
    dem = hilvan.read_raster(examples / "dem.tif")
    geo = dem.georef
    assert dem.dtype == np.float32 and geo.nodata == -9999.0 and "Belgian Lambert 72" in geo.crs_wkt
    holes = dem == geo.nodata
    for name, fmt in [("a.tif", None), ("b.rst", None), ("c.img", None), ("d.grd", None), ("e.out", "geotiff")]:
        path = tmp_path / name
        hilvan.write_raster(path, dem, geo, format=fmt)
        back = hilvan.read_raster(path)
        back_geo = back.georef
        assert back.shape == dem.shape
        assert np.array_equal(back[~holes], dem[~holes]), name
        assert (back_geo.min_x, back_geo.max_x, back_geo.min_y, back_geo.max_y, back_geo.cell_size) == \
               (geo.min_x, geo.max_x, geo.min_y, geo.max_y, geo.cell_size), name
        if name.endswith((".tif", ".out")):
            assert back_geo.crs_wkt == geo.crs_wkt and back_geo.nodata == geo.nodata
            assert np.all(back[holes] == geo.nodata)


def test_integer_parcel_maps_keep_their_type_and_every_id(examples, tmp_path):
    parcels = hilvan.read_raster(examples / "parcels.rst")
    assert parcels.dtype == np.int16
    hilvan.write_raster(tmp_path / "p.rst", parcels.astype(np.int32))
    assert "data type   : integer" in (tmp_path / "p.rdc").read_text()
    back = hilvan.read_raster(tmp_path / "p.rst")
    assert back.dtype == np.int16 and np.array_equal(back, parcels) and back.georef == parcels.georef
    # A GeoTIFF keeps the array's own integers: ids beyond 2^24 and 2^53 stay apart.
    for dtype, base in [(np.int32, 310_000_000), (np.int64, 2**60), (np.uint64, 2**63 + 5)]:
        ids = (np.uint64(base) + (np.arange(parcels.size, dtype=np.uint64) % 49).reshape(parcels.shape)).astype(dtype)
        hilvan.write_raster(tmp_path / "ids.tif", ids, parcels.georef)
        back = hilvan.read_raster(tmp_path / "ids.tif")
        assert back.dtype == dtype and np.array_equal(back, ids) and len(np.unique(back)) == 49, dtype
    with pytest.raises(ValueError, match="holds 40000 in row 1, column 1"):
        hilvan.write_raster(tmp_path / "q.rst", np.full((2, 2), 40000), hilvan.Georef(1.0, 0.0, 2.0, 0.0, 2.0))


def test_georef_and_affine_transform_convert_both_ways():
    geo = hilvan.Georef(10.0, 1000.0, 1400.0, 2000.0, 2300.0, "", -1.0)
    assert geo.shape == (30, 40)
    assert geo.gdal_geotransform == (1000.0, 10.0, 0.0, 2300.0, 0.0, -10.0)
    assert tuple(geo.transform)[:6] == (10.0, 0.0, 1000.0, 0.0, -10.0, 2300.0)
    assert hilvan.Georef.from_transform(geo.transform, (30, 40), nodata=-1) == geo
    # A south-up transform (positive e) gives the same edges.
    assert hilvan.Georef.from_transform((10, 0, 1000, 0, 10, 2000), (30, 40), nodata=-1.0) == geo
    with pytest.raises(ValueError, match="not square"):
        hilvan.Georef.from_transform((10, 0, 0, 0, -5, 0), (2, 2))
    with pytest.raises(ValueError, match="rotated"):
        hilvan.Georef.from_transform((10, 1, 0, 0, -10, 0), (2, 2))


def test_file_errors_raise_the_command_line_messages(tmp_path):
    missing = tmp_path / "missing.tif"
    with pytest.raises(hilvan.Error, match="File not found: " + str(missing)):
        hilvan.read_raster(missing)
    geo = hilvan.Georef(1.0, 0.0, 2.0, 0.0, 2.0)
    with pytest.raises(ValueError, match="cannot tell the output format from"):
        hilvan.write_raster(tmp_path / "x.png", np.zeros((2, 2)), geo)
    with pytest.raises(ValueError, match="format must be one of"):
        hilvan.write_raster(tmp_path / "x.tif", np.zeros((2, 2)), geo, format="png")
    with pytest.raises(hilvan.Error, match="The folder .* does not exist"):
        hilvan.write_raster(tmp_path / "no" / "such" / "x.tif", np.zeros((2, 2)), geo)
    with pytest.raises(hilvan.Error, match="names a folder; give the name of a file in it"):
        hilvan.write_raster(str(tmp_path) + "/", np.zeros((2, 2)), geo, format="geotiff")
    with pytest.raises(TypeError, match="georef is needed with a plain array"):
        hilvan.write_raster(tmp_path / "x.tif", np.zeros((2, 2)))
    assert list(tmp_path.iterdir()) == []


def test_a_raster_is_an_array_that_keeps_its_georef(examples, tmp_path):
    import pickle

    dem = hilvan.read_raster(examples / "dem.tif")
    scaled = dem * 2
    assert isinstance(scaled, hilvan.Raster) and scaled.georef == dem.georef and scaled.cell_size == 10.0
    assert isinstance(dem.max(), np.float32) and not isinstance(np.asarray(dem), hilvan.Raster)
    back = pickle.loads(pickle.dumps(dem))
    assert back.georef == dem.georef and np.array_equal(back, dem)
    with pytest.raises(ValueError, match="The georef describes a grid of 120 rows and 160 columns, the array has 10"):
        hilvan.write_raster(tmp_path / "part.tif", dem[:10, :10])
    with pytest.raises(TypeError, match="georef must be a hilvan.Georef or None"):
        hilvan.Raster(dem, {"cell_size": 10})
