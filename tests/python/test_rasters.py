import numpy as np
import pytest

import hilvan


def test_each_format_round_trips_values_georeference_and_nodata(examples, tmp_path):
    dem, geo = hilvan.read_raster(examples / "dem.tif")
    assert dem.dtype == np.float32 and geo.nodata == -9999.0 and "Belgian Lambert 72" in geo.crs_wkt
    holes = dem == geo.nodata
    for name, fmt in [("a.tif", None), ("b.rst", None), ("c.img", None), ("d.grd", None), ("e.out", "geotiff")]:
        path = tmp_path / name
        hilvan.write_raster(path, dem, geo, format=fmt)
        back, back_geo = hilvan.read_raster(path)
        assert back.shape == dem.shape
        assert np.array_equal(back[~holes], dem[~holes]), name
        assert (back_geo.min_x, back_geo.max_x, back_geo.min_y, back_geo.max_y, back_geo.cell_size) == \
               (geo.min_x, geo.max_x, geo.min_y, geo.max_y, geo.cell_size), name
        if name.endswith((".tif", ".out")):
            assert back_geo.crs_wkt == geo.crs_wkt and back_geo.nodata == geo.nodata
            assert np.all(back[holes] == geo.nodata)


def test_integer_parcel_map_round_trips(examples, tmp_path):
    parcels, geo = hilvan.read_raster(examples / "parcels.rst")
    assert parcels.dtype == np.float32 and np.all(parcels == np.round(parcels))
    hilvan.write_raster(tmp_path / "p.rst", parcels.astype(np.int32), geo)
    assert "data type   : integer" in (tmp_path / "p.rdc").read_text()
    back, back_geo = hilvan.read_raster(tmp_path / "p.rst")
    assert np.array_equal(back, parcels) and back_geo == geo
    with pytest.raises(ValueError, match="holds 40000 in row 1, column 1"):
        hilvan.write_raster(tmp_path / "q.rst", np.full((2, 2), 40000), geo)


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
    with pytest.raises(hilvan.Error):
        hilvan.write_raster(tmp_path / "no" / "such" / "x.tif", np.zeros((2, 2)), geo)
    assert list(tmp_path.iterdir()) == []
