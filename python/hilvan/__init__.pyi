# Type hints of the hilvan package. The keywords and defaults are those of the option table
# (hilvan.OPTIONS); a test holds them to it.
import os
from typing import Any, Callable, Dict, Literal, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

Routing = Literal["steepest", "flux", "multiple"]
Equation = Literal["wischmeier-smith", "mccool", "govers", "nearing"]
Ratio = Literal["low", "moderate", "high"]
NearingExponent = Literal["wischmeier-smith", "mccool"]
Order = Literal["classic", "stable"]
Format = Literal["idrisi16", "idrisi32", "surfer", "geotiff"]
Progress = Callable[[str, float], Any]
Notice = Callable[[str], Any]
PathLike = Union[str, os.PathLike]
Size = Union[str, int]

__version__: str
OPTIONS: Tuple[Dict[str, Any], ...]
ROUTINGS: Tuple[str, ...]
EQUATIONS: Tuple[str, ...]
RATIOS: Tuple[str, ...]
NEARING_EXPONENTS: Tuple[str, ...]
ORDERS: Tuple[str, ...]
FORMATS: Tuple[str, ...]

class Error(RuntimeError): ...

class Georef:
    cell_size: float
    min_x: float
    max_x: float
    min_y: float
    max_y: float
    crs_wkt: str
    nodata: Optional[float]
    def __init__(self, cell_size: float, min_x: float, max_x: float, min_y: float, max_y: float,
                 crs_wkt: str = ..., nodata: Optional[float] = ...) -> None: ...
    @property
    def transform(self) -> Any: ...
    @property
    def gdal_geotransform(self) -> Tuple[float, float, float, float, float, float]: ...
    @property
    def shape(self) -> Tuple[int, int]: ...
    @property
    def crs(self) -> Any: ...
    @classmethod
    def from_transform(cls, transform: Any, shape: Tuple[int, ...], crs: Any = ...,
                       nodata: Optional[float] = ...) -> Georef: ...

class Raster(np.ndarray):
    georef: Optional[Georef]
    def __new__(cls, array: npt.ArrayLike, georef: Optional[Georef] = ...) -> Raster: ...
    @property
    def cell_size(self) -> Optional[float]: ...
    @property
    def nodata(self) -> Optional[float]: ...
    @property
    def crs_wkt(self) -> str: ...

def ls_factor(dem: npt.ArrayLike, parcels: Optional[npt.ArrayLike] = None, cell_size: Optional[float] = None, *,
              routing: Routing = "flux", connectivity: int = 0, pit_correction: bool = False, fill: bool = False,
              equation: Equation = "wischmeier-smith", ratio: Ratio = "moderate",
              nearing_exponent: NearingExponent = "mccool", order: Optional[Order] = None,
              tile_size: Optional[int] = None, memory: Optional[Size] = None, allow_slow: bool = False,
              nodata: Optional[float] = None, settings: Optional[PathLike] = None, progress: Optional[Progress] = None) -> npt.NDArray[np.float32]: ...

def upslope_area(dem: npt.ArrayLike, parcels: Optional[npt.ArrayLike] = None, cell_size: Optional[float] = None, *,
                 routing: Routing = "flux", connectivity: int = 0, pit_correction: bool = False, fill: bool = False,
                 order: Optional[Order] = None, tile_size: Optional[int] = None, memory: Optional[Size] = None,
                 allow_slow: bool = False, nodata: Optional[float] = None, settings: Optional[PathLike] = None,
                 progress: Optional[Progress] = None) -> npt.NDArray[np.float32]: ...

def run_ls(*, dem: PathLike, parcels: PathLike, out: PathLike, routing: Routing = "flux", connectivity: int = 0,
           pit_correction: bool = False, fill: bool = False, equation: Equation = "wischmeier-smith", ratio: Ratio = "moderate",
           nearing_exponent: NearingExponent = "mccool", order: Optional[Order] = None,
           tile_size: Optional[int] = None, memory: Optional[Size] = None, allow_slow: bool = False,
           format: Optional[Format] = None, settings: Optional[PathLike] = None, progress: Optional[Progress] = None,
           notice: Optional[Notice] = None) -> str: ...

def run_upslope(*, dem: PathLike, parcels: PathLike, out: PathLike, routing: Routing = "flux", connectivity: int = 0,
                pit_correction: bool = False, fill: bool = False, order: Optional[Order] = None, tile_size: Optional[int] = None,
                memory: Optional[Size] = None, allow_slow: bool = False, format: Optional[Format] = None,
                settings: Optional[PathLike] = None, progress: Optional[Progress] = None, notice: Optional[Notice] = None) -> str: ...

def run(command: Literal["ls", "upslope"], **keywords: Any) -> str: ...

def fill_depressions(dem: npt.ArrayLike, *, nodata: Optional[float] = None,
                     progress: Optional[Progress] = None) -> npt.NDArray[np.float32]: ...

def fill(*, dem: PathLike, out: PathLike, format: Optional[Format] = None, tile_size: Optional[int] = None,
         memory: Optional[Size] = None, progress: Optional[Progress] = None) -> str: ...

def read_raster(path: PathLike) -> Raster: ...

def write_raster(path: PathLike, array: npt.ArrayLike, georef: Optional[Georef] = None,
                 format: Optional[Format] = None) -> None: ...
