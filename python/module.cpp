// hilvan._hilvan: the engine on numpy arrays. Python objects are converted here; the engine is
// reached only through the bridge. The package's __init__.py gives the public functions their
// keywords and documentation.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "python/bridge.h"
#include "raster/error.h"

namespace py = pybind11;
using hilvan::python::ArrayView;

namespace {

// Describes the array's memory without copying a cell, so the view holds only while the array is
// alive; the callers keep theirs as arguments until the run has ended. Raises ValueError for a
// wrong number of dimensions and TypeError for a cell type the engine has no name for.
ArrayView ViewOf(const py::array& a, const char* what) {
  if (a.ndim() != 2) {
    throw py::value_error(std::string("The ") + what + " array must have 2 dimensions, not " +
                          std::to_string(a.ndim()));
  }
  ArrayView v;
  v.data = static_cast<const std::byte*>(a.data());
  v.rows = a.shape(0);
  v.cols = a.shape(1);
  // Strides are in bytes, as numpy gives them, so a slice or a transposed array passes as it is. A
  // packed float32 array of 3 rows and 4 columns has a row stride of 16 and a column stride of 4.
  v.rowStride = a.strides(0);
  v.colStride = a.strides(1);
  const py::dtype d = a.dtype();
  const char kind = d.kind();
  const auto size = d.itemsize();
  using T = ArrayView::Type;
  // A big-endian array fails every branch below and ends in the TypeError, even where its kind and
  // size would fit. Cells of one byte have no byte order, so they pass.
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
// again to the caller once the engine has stopped. So does Ctrl+C (KeyboardInterrupt), which the
// caller's thread looks for while the engine works on a thread of its own.
class CallbackSink final : public hilvan::python::ProgressSink {
 public:
  explicit CallbackSink(py::object callback) : callback_(std::move(callback)) {}
  // Dropping a Python reference needs the GIL. Both members are emptied here because their own
  // destructors run after this body, when `gil` has already been given back.
  ~CallbackSink() override {
    py::gil_scoped_acquire gil;
    failure_.reset();
    callback_ = py::object();
  }

  void Report(std::string_view stage, double fraction) override {
    // Tested before the GIL is taken, so a run without a callback never waits for the interpreter,
    // and a cancelled one stops calling Python.
    if (callback_.is_none() || cancel().Requested()) return;
    // Run's worker thread does not hold the GIL, so it is taken for each call.
    py::gil_scoped_acquire gil;
    Call(std::string(stage), fraction);
  }
  using ProgressSink::Report;

  // While the engine works on a stretch that reports nothing, the callback hears the last progress
  // again every half second, so that it can show the run is alive and cancel it; the GIL must be held.
  void Heartbeat() {
    // An empty lastStage_ means that nothing has been reported yet, so there is nothing to repeat.
    if (callback_.is_none() || cancel().Requested() || lastStage_.empty()) return;
    // Call renews lastCall_, so a real report also puts off the next repeat. Run looks about every
    // 100 ms: after a call at 0 ms, a look at 450 ms does nothing and one at 550 ms repeats it.
    if (std::chrono::steady_clock::now() - lastCall_ >= std::chrono::milliseconds(500)) Call(lastStage_, lastFraction_);
  }

  // Looks for a signal (Ctrl+C) of the main thread; the GIL must be held.
  void CheckSignals() {
    // A nonzero result means that a signal handler has raised; error_already_set then takes that
    // exception out of the interpreter, to be kept until the engine has stopped.
    if (failure_ || PyErr_CheckSignals() == 0) return;
    Fail(py::error_already_set());
  }

  // Runs work() without the GIL on a thread of its own, looking for signals meanwhile, and raises
  // what stopped it: the callback's exception, KeyboardInterrupt, or the engine's error.
  template <typename Work>
  void Run(Work work) {
    // Written by the worker and read only after join, so it needs no lock.
    std::exception_ptr thrown;
    {
      // The GIL stays released while this thread waits: Report takes it on the worker, and if it
      // were held here the worker could never finish.
      py::gil_scoped_release release;
      std::mutex m;
      std::condition_variable cv;
      bool done = false;
      std::thread worker([&] {
        try {
          work();
        } catch (...) {
          // An exception that left the thread's function would end the process, so it is carried
          // over to the caller's thread.
          thrown = std::current_exception();
        }
        // Setting done under the mutex keeps the wake-up from falling between the waiter's test of
        // done and its sleep.
        const std::lock_guard<std::mutex> lock(m);
        done = true;
        cv.notify_all();
      });
      std::unique_lock<std::mutex> lock(m);
      // The body runs only when 100 ms have passed with done still false; a finished worker ends
      // the wait at once.
      while (!cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return done; })) {
        // The mutex is let go while Python code runs, so a worker that finishes meanwhile need not
        // wait for the callback. Its notice is not lost, because done is tested again before the
        // next wait.
        lock.unlock();
        {
          py::gil_scoped_acquire gil;
          CheckSignals();
          Heartbeat();
        }
        lock.lock();
      }
      lock.unlock();
      // Must come before m, cv and done go out of scope, since the worker uses them by reference.
      worker.join();
    }
    // The kept Python exception goes before whatever the engine threw on being cancelled, which
    // would hide the cause. It is raised even if work() ended normally, as when the callback fails
    // on the last report. The GIL is held again here.
    if (failure_) {
      auto failure = std::move(failure_);
      throw std::move(*failure);
    }
    if (thrown) std::rethrow_exception(thrown);
  }

 private:
  // The GIL must be held. `stage` is taken by value because Heartbeat passes lastStage_ itself;
  // the copy keeps the string from being moved into itself.
  void Call(std::string stage, double fraction) {
    lastStage_ = std::move(stage);
    lastFraction_ = fraction;
    lastCall_ = std::chrono::steady_clock::now();
    try {
      callback_(py::str(lastStage_), fraction);
    } catch (py::error_already_set& e) {
      // Kept instead of thrown on, so that a Python exception does not unwind through the engine's
      // code on the worker.
      Fail(std::move(e));
    }
  }

  void Fail(py::error_already_set&& e) {
    // The first failure wins. A Report that tested cancel() just before the other thread failed
    // can still make one more call, and what that raises is dropped.
    if (!failure_) failure_ = std::make_unique<py::error_already_set>(std::move(e));
    cancel().Request();
  }

  py::object callback_;
  // Null while nothing has failed. The GIL guards this and the fields below, which the worker's
  // Report and the waiting thread's Heartbeat both change.
  std::unique_ptr<py::error_already_set> failure_;
  std::string lastStage_;
  double lastFraction_ = 0;
  std::chrono::steady_clock::time_point lastCall_;
};

// A grid handed to numpy without copying: the data cells are moved to the front of the grid's own
// block, which the array then owns through a capsule.
template <typename T>
py::array_t<T> OwningArray(hilvan::Grid<T>&& cells, std::int32_t rows, std::int32_t cols) {
  // Moved to the heap so that the cells can outlive this call.
  auto grid = std::make_unique<hilvan::Grid<T>>(std::move(cells));
  T* base = grid->data();
  const auto width = static_cast<std::size_t>(cols);
  // Data rows and columns count from 1 in the grid and from 0 in the array: with cols = 3, row 2
  // goes to cells 3 to 5 of the block. Rows go in rising order, so a row lands only where earlier
  // ones, already copied, may have been. memmove allows a row to overlap its own target.
  for (std::int32_t row = 1; row <= rows; ++row) {
    std::memmove(base + static_cast<std::size_t>(row - 1) * width, (*grid)[row] + 1, width * sizeof(T));
  }
  py::capsule owner(grid.get(), [](void* p) { delete static_cast<hilvan::Grid<T>*>(p); });
  // Given up only once the capsule exists: had making it thrown, the unique_ptr would still free
  // the grid. From here the capsule is the sole owner.
  grid.release();
  // With `owner` as its base the array refers to the cells; without a base pybind11 would copy
  // them. No strides are given, so numpy expects the rows packed, as the loop left them.
  return py::array_t<T>({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)}, base, owner);
}

// The options a caller named, as (Python keyword, value as typed) pairs, checked against the table;
// its text names the keyword.
hilvan::OptionValues OptionsOf(const std::vector<std::pair<std::string, std::string>>& given) {
  hilvan::OptionValues values;
  for (const auto& [keyword, text] : given) {
    const hilvan::OptionRow* row = hilvan::FindOption(keyword);
    // The second test refuses a row found by anything but its exact Python keyword. TypeError is
    // what Python itself raises for an unknown keyword.
    if (!row || row->keyword != keyword) throw py::type_error("unexpected keyword argument '" + keyword + "'");
    values.Set(row->cli, text, keyword);
  }
  return values;
}

// Reads the keys that InfoDict writes, so what read_raster returns can be handed back; the two
// must change together. Every key must be present, or KeyError is raised.
hilvan::python::RasterInfo InfoOf(const py::dict& info) {
  hilvan::python::RasterInfo i;
  i.cellSize = info["cell_size"].cast<double>();
  i.minX = info["min_x"].cast<double>();
  i.maxX = info["max_x"].cast<double>();
  i.minY = info["min_y"].cast<double>();
  i.maxY = info["max_y"].cast<double>();
  i.crsWkt = info["crs_wkt"].cast<std::string>();
  // None leaves nodata empty, which differs from any number, 0 included.
  if (!info["nodata"].is_none()) i.nodata = info["nodata"].cast<double>();
  return i;
}

hilvan::RunCommand CommandOf(const std::string& command) {
  if (command == "ls") return hilvan::RunCommand::LS;
  if (command == "upslope") return hilvan::RunCommand::UpslopeArea;
  throw py::value_error("command must be one of ls, upslope (not '" + command + "')");
}

// Everything taken from Python is converted, and bad arguments are refused, before the worker
// starts. From then on the engine sees only plain values and views into `dem` and `parcels`.
py::array Compute(const std::string& command, const py::array& dem, const std::optional<py::array>& parcels,
                  double cellSize, const std::vector<std::pair<std::string, std::string>>& options,
                  const std::optional<std::filesystem::path>& settings, std::optional<double> nodata,
                  const std::string& crsWkt, const std::optional<py::dict>& demPlace,
                  const std::optional<py::dict>& parcelPlace, py::object progress) {
  hilvan::python::RunInputs in;
  in.command = CommandOf(command);
  in.dem = ViewOf(dem, "DEM");
  if (parcels) in.parcels = ViewOf(*parcels, "parcel");
  in.cellSize = cellSize;
  in.nodata = nodata;
  in.crsWkt = crsWkt;
  if (demPlace) in.demPlace = InfoOf(*demPlace);
  if (parcelPlace) in.parcelPlace = InfoOf(*parcelPlace);
  in.options = OptionsOf(options);
  in.settings = settings;
  CallbackSink sink(std::move(progress));
  hilvan::python::RunResult result;
  // The worker fills `result` through the reference; Run returns only after joining it, so the
  // next line reads a finished result with the GIL held.
  sink.Run([&] { result = hilvan::python::Run(in, sink); });
  return OwningArray(std::move(result.grid), result.rows, result.cols);
}

void RunFiles(const std::string& command, const std::filesystem::path& dem, const std::filesystem::path& parcels,
              const std::filesystem::path& out, const std::string& format,
              const std::vector<std::pair<std::string, std::string>>& options,
              const std::optional<std::filesystem::path>& settings, py::object progress, py::object notice) {
  hilvan::FileRunRequest request;
  request.command = CommandOf(command);
  request.dem = dem.string();
  request.parcels = parcels.string();
  request.output = out.string();
  request.formatName = format;
  request.options = OptionsOf(options);
  request.settings = settings;
  request.readSettings = settings.has_value();
  std::vector<std::string> notices;
  std::mutex noticesLock;
  // May be called on the worker without the GIL, so it only stores the text; Python's `notice` is
  // called after the run, on the caller's thread.
  request.notice = request.tileNotice = [&](const std::string& text) {
    const std::lock_guard<std::mutex> lock(noticesLock);
    notices.push_back(text);
  };
  CallbackSink sink(std::move(progress));
  try {
    sink.Run([&] { hilvan::python::RunFiles(request, sink); });
  } catch (...) {
    // Notices gathered before a failure still reach the caller, ahead of the exception.
    for (const std::string& text : notices) notice(text);
    throw;
  }
  for (const std::string& text : notices) notice(text);
}

py::array FillArray(const py::array& dem, std::optional<double> nodata, py::object progress) {
  const ArrayView view = ViewOf(dem, "DEM");
  CallbackSink sink(std::move(progress));
  hilvan::python::RunResult result;
  sink.Run([&] { result = hilvan::python::FillArray(view, nodata, sink); });
  return OwningArray(std::move(result.grid), result.rows, result.cols);
}

void FillFiles(const std::filesystem::path& dem, const std::filesystem::path& out, const std::string& format,
               const std::vector<std::pair<std::string, std::string>>& options, py::object progress) {
  hilvan::FileFillRequest request;
  request.dem = dem.string();
  request.output = out.string();
  request.formatName = format;
  request.options = OptionsOf(options);
  CallbackSink sink(std::move(progress));
  sink.Run([&] { hilvan::ExecuteFill(request, sink); });
}

py::dict InfoDict(const hilvan::python::RasterInfo& i) {
  py::dict d;
  d["cell_size"] = i.cellSize;
  d["min_x"] = i.minX;
  d["max_x"] = i.maxX;
  d["min_y"] = i.minY;
  d["max_y"] = i.maxY;
  d["crs_wkt"] = i.crsWkt;
  // Both sides are made py::object because the conditional operator needs one common type.
  d["nodata"] = i.nodata ? py::object(py::float_(*i.nodata)) : py::object(py::none());
  return d;
}

// A type without a case, such as Float32, comes out as float32, so an integer type that ReadRaster
// may report needs its own case here.
py::dtype DtypeOf(ArrayView::Type type) {
  using T = ArrayView::Type;
  switch (type) {
    case T::UInt8: return py::dtype::of<std::uint8_t>();
    case T::UInt16: return py::dtype::of<std::uint16_t>();
    case T::Int16: return py::dtype::of<std::int16_t>();
    case T::UInt32: return py::dtype::of<std::uint32_t>();
    case T::Int32: return py::dtype::of<std::int32_t>();
    case T::UInt64: return py::dtype::of<std::uint64_t>();
    case T::Int64: return py::dtype::of<std::int64_t>();
    default: return py::dtype::of<float>();
  }
}

// Reads without the GIL and takes it back to build Python objects. A raster of integers is read a
// second time, straight into the numpy array's memory.
py::tuple Read(const std::filesystem::path& file) {
  hilvan::python::ReadResult r;
  {
    py::gil_scoped_release release;
    r = hilvan::python::ReadRaster(file);
  }
  py::array values;
  // A 32-bit float would turn 16777217 into 16777216 and so merge two parcels.
  if (r.integers) {
    // The file's own integers: parcel numbers beyond 2^24 stay apart.
    values = py::array(DtypeOf(*r.integers), {static_cast<py::ssize_t>(r.rows), static_cast<py::ssize_t>(r.cols)});
    // Fetched before the GIL is released, since the array object may be touched only while it is
    // held.
    void* cells = values.mutable_data();
    py::gil_scoped_release release;
    hilvan::python::ReadIntegers(file, *r.integers, cells, r.rows, r.cols);
  } else {
    values = OwningArray(std::move(r.reals), r.rows, r.cols);
  }
  return py::make_tuple(values, InfoDict(r.info));
}

void Write(const std::string& file, const py::array& values, const py::dict& info, const std::string& format) {
  const ArrayView view = ViewOf(values, "raster");
  const hilvan::python::RasterInfo i = InfoOf(info);
  const hilvan::RasterFormat f = hilvan::python::FormatFor(format, file);
  // All Python objects have been converted by now; the writer uses only the view, whose array the
  // caller's argument keeps alive.
  py::gil_scoped_release release;
  hilvan::python::WriteRaster(file, view, i, f);
}

// The option table as the package builds its keywords, defaults and documentation from it.
py::list OptionTable() {
  py::list rows;
  for (const hilvan::OptionRow& row : hilvan::OptionTable()) {
    py::dict d;
    d["cli"] = std::string(row.cli);
    d["keyword"] = std::string(row.keyword);
    d["qgis"] = std::string(row.qgis);
    d["label"] = std::string(row.label);
    // Indexed by the number of the enumerator, so the names must stand in the order of the enums,
    // and a new enumerator needs a name here: kind 1 gives "integer".
    static constexpr const char* kKinds[] = {"choice", "integer", "switch", "size"};
    static constexpr const char* kScopes[] = {"model", "ls", "run"};
    d["kind"] = kKinds[static_cast<int>(row.kind)];
    d["scope"] = kScopes[static_cast<int>(row.scope)];
    py::list values;
    for (const hilvan::OptionValueRow& v : row.values) values.append(py::make_tuple(std::string(v.name), std::string(v.label)));
    d["values"] = values;
    d["default"] = row.defaultValue.empty() ? py::object(py::none()) : py::object(py::str(std::string(row.defaultValue)));
    d["minimum"] = row.minimum;
    d["maximum"] = row.maximum;
    d["help"] = std::string(row.help);
    d["applies_when"] = std::string(row.appliesWhen);
    rows.append(d);
  }
  return rows;
}

}  // namespace

PYBIND11_MODULE(_hilvan, m) {
  m.doc() = "The compiled part of the hilvan package; use the functions of hilvan itself.";
  // Static, so that the translator below, which must be a lambda without captures, can use it.
  static py::exception<hilvan::Error> error(m, "Error", PyExc_RuntimeError);
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      // Exceptions not caught here leave the translator, and pybind11 offers them to the others it
      // knows.
      if (p) std::rethrow_exception(p);
    } catch (const hilvan::python::BadInput& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const hilvan::OptionError& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const hilvan::Error& e) {
      // The engine reports a shortage of memory as an error with its own text.
      const std::string_view text = e.what();
      // Recognised by the start of the message alone, so these texts must change together with the
      // engine's.
      if (text.starts_with("Not enough memory") || text.starts_with("Out of memory")) {
        PyErr_SetString(PyExc_MemoryError, e.what());
      } else {
        error(e.what());
      }
    }
  });

  m.def("option_table", &OptionTable);
  // No argument has a default, so the package must pass each one, with None for those left out.
  m.def("compute", &Compute, py::arg("command"), py::arg("dem"), py::arg("parcels"), py::arg("cell_size"),
        py::arg("options"), py::arg("settings"), py::arg("nodata"), py::arg("crs_wkt"), py::arg("dem_place"),
        py::arg("parcel_place"), py::arg("progress"));
  m.def("run_files", &RunFiles, py::arg("command"), py::arg("dem"), py::arg("parcels"), py::arg("out"),
        py::arg("format"), py::arg("options"), py::arg("settings"), py::arg("progress"), py::arg("notice"));
  m.def("fill_array", &FillArray, py::arg("dem"), py::arg("nodata"), py::arg("progress"));
  m.def("fill_files", &FillFiles, py::arg("dem"), py::arg("out"), py::arg("format"), py::arg("options"),
        py::arg("progress"));
  m.def("read_raster", &Read, py::arg("path"));
  m.def("write_raster", &Write, py::arg("path"), py::arg("values"), py::arg("info"), py::arg("format"));
}
