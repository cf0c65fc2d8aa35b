// hilvan._hilvan: the engine on numpy arrays. Python objects are converted here; the engine is
// reached only through the bridge. The package's __init__.py gives the public functions their
// keywords and documentation.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "python/bridge.h"
#include "raster/error.h"

namespace py = pybind11;
using hilvan::python::ArrayView;

namespace {

ArrayView ViewOf(const py::array& a, const char* what) {
  if (a.ndim() != 2) {
    throw py::value_error(std::string("The ") + what + " array must have 2 dimensions, not " +
                          std::to_string(a.ndim()));
  }
  ArrayView v;
  v.data = static_cast<const std::byte*>(a.data());
  v.rows = a.shape(0);
  v.cols = a.shape(1);
  v.rowStride = a.strides(0);
  v.colStride = a.strides(1);
  const py::dtype d = a.dtype();
  const char kind = d.kind();
  const auto size = d.itemsize();
  using T = ArrayView::Type;
  const bool native = d.byteorder() != '>' || size == 1;
  if (native && kind == 'b') {
    v.type = T::Bool;
  } else if (native && kind == 'i' && size == 1) {
    v.type = T::Int8;
  } else if (native && kind == 'i' && size == 2) {
    v.type = T::Int16;
  } else if (native && kind == 'i' && size == 4) {
    v.type = T::Int32;
  } else if (native && kind == 'i' && size == 8) {
    v.type = T::Int64;
  } else if (native && kind == 'u' && size == 1) {
    v.type = T::UInt8;
  } else if (native && kind == 'u' && size == 2) {
    v.type = T::UInt16;
  } else if (native && kind == 'u' && size == 4) {
    v.type = T::UInt32;
  } else if (native && kind == 'u' && size == 8) {
    v.type = T::UInt64;
  } else if (native && kind == 'f' && size == 4) {
    v.type = T::Float32;
  } else if (native && kind == 'f' && size == 8) {
    v.type = T::Float64;
  } else {
    throw py::type_error(std::string("The ") + what + " array holds " + py::cast<std::string>(d.attr("name")) +
                         "; give integers or 32- or 64-bit floats");
  }
  return v;
}

// The progress callback, called with the GIL held; what it raises cancels the run and is raised
// again to the caller once the engine has stopped.
class CallbackSink final : public hilvan::python::ProgressSink {
 public:
  explicit CallbackSink(py::object callback) : callback_(std::move(callback)) {}
  ~CallbackSink() override {
    py::gil_scoped_acquire gil;
    failure_.reset();
    callback_ = py::object();
  }

  void Report(std::string_view stage, double fraction) override {
    if (callback_.is_none() || cancel().Requested()) return;
    py::gil_scoped_acquire gil;
    try {
      callback_(py::str(stage.data(), stage.size()), fraction);
    } catch (py::error_already_set& e) {
      failure_ = std::make_unique<py::error_already_set>(std::move(e));
      cancel().Request();
    }
  }
  using ProgressSink::Report;

  bool Failed() const { return failure_ != nullptr; }

  // Raises the callback's exception; the GIL must be held.
  [[noreturn]] void RaiseFailure() {
    auto failure = std::move(failure_);
    throw std::move(*failure);
  }

 private:
  py::object callback_;
  std::unique_ptr<py::error_already_set> failure_;
};

// A grid handed to numpy without copying: the data cells are moved to the front of the grid's own
// block, which the array then owns through a capsule.
template <typename T>
py::array_t<T> OwningArray(hilvan::Grid<T>&& cells, std::int32_t rows, std::int32_t cols) {
  auto grid = std::make_unique<hilvan::Grid<T>>(std::move(cells));
  T* base = grid->data();
  const auto width = static_cast<std::size_t>(cols);
  for (std::int32_t row = 1; row <= rows; ++row) {
    std::memmove(base + static_cast<std::size_t>(row - 1) * width, (*grid)[row] + 1, width * sizeof(T));
  }
  py::capsule owner(grid.get(), [](void* p) { delete static_cast<hilvan::Grid<T>*>(p); });
  grid.release();
  return py::array_t<T>({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)}, base, owner);
}

py::array Compute(int command, const py::array& dem, const std::optional<py::array>& parcels, double cellSize,
                  const hilvan::python::OptionChoices& choices, const std::optional<std::filesystem::path>& settings,
                  std::optional<double> nodata, py::object progress) {
  hilvan::python::RunInputs in;
  in.command = command == 0 ? hilvan::RunCommand::UpslopeArea : hilvan::RunCommand::LS;
  in.dem = ViewOf(dem, "DEM");
  if (parcels) in.parcels = ViewOf(*parcels, "parcel");
  in.cellSize = cellSize;
  in.nodata = nodata;
  CallbackSink sink(std::move(progress));
  hilvan::python::RunResult result;
  bool cancelled = false;
  {
    py::gil_scoped_release release;
    try {
      const hilvan::ModelOptions options = hilvan::python::ResolveOptions(choices, settings);
      result = hilvan::python::Run(in, options, sink);
    } catch (const hilvan::Cancelled&) {
      // Only a failed callback sets the flag; the engine stops at its next look at it.
      cancelled = true;
    }
  }
  if (cancelled && sink.Failed()) sink.RaiseFailure();
  if (cancelled) throw hilvan::Error("Cancelled");
  return OwningArray(std::move(result.grid), result.rows, result.cols);
}

py::dict InfoDict(const hilvan::python::RasterInfo& i) {
  py::dict d;
  d["cell_size"] = i.cellSize;
  d["min_x"] = i.minX;
  d["max_x"] = i.maxX;
  d["min_y"] = i.minY;
  d["max_y"] = i.maxY;
  d["crs_wkt"] = i.crsWkt;
  d["nodata"] = i.nodata ? py::object(py::float_(*i.nodata)) : py::object(py::none());
  return d;
}

py::tuple Read(const std::filesystem::path& file) {
  hilvan::python::ReadResult r;
  {
    py::gil_scoped_release release;
    r = hilvan::python::ReadRaster(file);
  }
  py::array values = OwningArray(std::move(r.reals), r.rows, r.cols);
  return py::make_tuple(values, InfoDict(r.info));
}

void Write(const std::string& file, const py::array& values, const py::dict& info, const std::string& format) {
  const ArrayView view = ViewOf(values, "raster");
  hilvan::python::RasterInfo i;
  i.cellSize = info["cell_size"].cast<double>();
  i.minX = info["min_x"].cast<double>();
  i.maxX = info["max_x"].cast<double>();
  i.minY = info["min_y"].cast<double>();
  i.maxY = info["max_y"].cast<double>();
  i.crsWkt = info["crs_wkt"].cast<std::string>();
  if (!info["nodata"].is_none()) i.nodata = info["nodata"].cast<double>();
  const hilvan::RasterFormat f = hilvan::python::FormatFor(format, file);
  py::gil_scoped_release release;
  hilvan::python::WriteRaster(file, view, i, f);
}

}  // namespace

PYBIND11_MODULE(_hilvan, m) {
  m.doc() = "The compiled part of the hilvan package; use the functions of hilvan itself.";
  static py::exception<hilvan::Error> error(m, "Error", PyExc_RuntimeError);
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const hilvan::python::BadInput& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const hilvan::Error& e) {
      // The engine reports a shortage of memory as an error with its own text.
      const std::string_view text = e.what();
      if (text.starts_with("Not enough memory") || text.starts_with("Out of memory")) {
        PyErr_SetString(PyExc_MemoryError, e.what());
      } else {
        error(e.what());
      }
    }
  });

  py::class_<hilvan::python::OptionChoices>(m, "_Options")
      .def(py::init<>())
      .def_readwrite("routing", &hilvan::python::OptionChoices::routing)
      .def_readwrite("connectivity", &hilvan::python::OptionChoices::connectivity)
      .def_readwrite("pit", &hilvan::python::OptionChoices::pit)
      .def_readwrite("equation", &hilvan::python::OptionChoices::equation)
      .def_readwrite("ratio", &hilvan::python::OptionChoices::ratio)
      .def_readwrite("nearing_exponent", &hilvan::python::OptionChoices::nearingExponent);
  m.def("compute", &Compute, py::arg("command"), py::arg("dem"), py::arg("parcels"), py::arg("cell_size"),
        py::arg("options"), py::arg("settings"), py::arg("nodata"), py::arg("progress"));
  m.def("read_raster", &Read, py::arg("path"));
  m.def("write_raster", &Write, py::arg("path"), py::arg("values"), py::arg("info"), py::arg("format"));
}
