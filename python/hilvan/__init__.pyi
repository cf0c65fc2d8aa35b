# Type hints of the hilvan package.
import os
from typing import Any, Callable, Literal, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

Routing = Literal["steepest", "flux", "multiple"]
Equation = Literal["wischmeier-smith", "mccool", "govers", "nearing"]
Ratio = Literal["low", "moderate", "high"]
NearingExponent = Literal["wischmeier-smith", "mccool"]
Format = Literal["idrisi16", "idrisi32", "surfer", "geotiff"]
Progress = Callable[[str, float], Any]
PathLike = Union[str, os.PathLike]

__version__: str
ROUTINGS: Tuple[str, ...]
EQUATIONS: Tuple[str, ...]
RATIOS: Tuple[str, ...]
NEARING_EXPONENTS: Tuple[str, ...]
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

def ls_factor(dem: npt.ArrayLike, parcels: Optional[npt.ArrayLike], cell_size: float, *, routing: Routing = "flux",
              connectivity: int = 0, pit_correction: bool = False, equation: Equation = "wischmeier-smith",
              ratio: Ratio = "moderate", nearing_exponent: NearingExponent = "wischmeier-smith",
              nodata: Optional[float] = None, settings: Optional[PathLike] = None,
              progress: Optional[Progress] = None) -> npt.NDArray[np.float32]: ...

def upslope_area(dem: npt.ArrayLike, parcels: Optional[npt.ArrayLike], cell_size: float, *,
                 routing: Routing = "flux", connectivity: int = 0, pit_correction: bool = False,
                 equation: Equation = "wischmeier-smith", ratio: Ratio = "moderate",
                 nearing_exponent: NearingExponent = "wischmeier-smith", nodata: Optional[float] = None,
                 settings: Optional[PathLike] = None,
                 progress: Optional[Progress] = None) -> npt.NDArray[np.float32]: ...

def read_raster(path: PathLike) -> Tuple[np.ndarray, Georef]: ...

def write_raster(path: PathLike, array: npt.ArrayLike, georef: Georef, format: Optional[Format] = None) -> None: ...
