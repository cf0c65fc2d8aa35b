// Idrisi16 and Idrisi32 pairs: the data file, then the header, both renamed into place together.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "raster/file_io.h"
#include "raster/formats.h"
#include "raster/number_text.h"
#include "raster/windows.h"
#include "raster/writer_support.h"
#include "raster/writers.h"

namespace hilvan {

namespace {

enum class Layout { Idrisi16, Idrisi32, Idrisi32Ascii, Idrisi32Integer };

std::string DataName(Layout layout, const std::string& fileName) {
  return DataFileName(layout == Layout::Idrisi16 ? RasterFormat::Idrisi16 : RasterFormat::Idrisi32, fileName);
}

std::string HeaderName(Layout layout, const std::string& dataName) {
  return IdrisiHeaderName(dataName, layout == Layout::Idrisi16);
}

// The header's flag value must be a number: a nodata value that is not one (NaN) is written as -9999.
float FlagOf(float nodataValue) { return std::isfinite(nodataValue) ? nodataValue : -9999.0f; }
std::optional<float> FlagValue(const NoDataCells& nodata) {
  if (!nodata.Any()) return std::nullopt;
  return FlagOf(nodata.Value());
}

// Writes the header under a temporary name and then puts both files in place together.
void FinishPair(Layout layout, OutputFile& data, const std::string& headerName, std::int32_t cols, std::int32_t rows,
                const Georeference& geo, const ValueRange& range, std::optional<float> flag = std::nullopt);

void WriteIdrisi(Layout layout, std::int32_t cols, std::int32_t rows, const std::string& fileName, const Rraster& grid,
                 const Georeference& geo) {
  const std::string dataName = DataName(layout, fileName);
  const std::string headerName = HeaderName(layout, dataName);

  CheckGridShape(grid, rows, cols);
  const NoDataCells nodata(geo, rows, cols);
  const std::optional<float> flag = FlagValue(nodata);
  // Nodata cells hold the flag and stay out of the value range.
  std::vector<float> line(flag ? static_cast<std::size_t>(cols) + 1 : 0);
  auto rowOf = [&](std::int32_t r) -> const float* {
    if (!flag) return grid[r];
    for (std::int32_t c = 1; c <= cols; ++c) line[static_cast<std::size_t>(c)] = nodata.At(r, c) ? *flag : grid[r][c];
    return line.data();
  };
  ValueRange range;
  OutputFile data(dataName);
  if (layout == Layout::Idrisi32Ascii) {
    for (std::int32_t r = 1; r <= rows; ++r) {
      const float* row = rowOf(r);
      for (std::int32_t c = 1; c <= cols; ++c) {
        if (!nodata.At(r, c)) range.Add(row[c]);
        char* out = data.Reserve(25);
        WriteNumberText23(row[c], out);
        out[23] = '\r';
        out[24] = '\n';
        data.Advance(25);
      }
    }
  } else {
    for (std::int32_t r = 1; r <= rows; ++r) {
      const float* row = rowOf(r);
      for (std::int32_t c = 1; c <= cols; ++c)
        if (!nodata.At(r, c)) range.Add(row[c]);
      data.Write(row + 1, static_cast<std::size_t>(cols) * sizeof(float));
    }
  }
  data.Finish();
  FinishPair(layout, data, headerName, cols, rows, geo, range, flag);
}

std::string HeaderText(Layout layout, std::int32_t cols, std::int32_t rows, const Georeference& geo,
                       const ValueRange& range, std::optional<float> flag) {
  // The header reader reads reals with the user's decimal separator, so they are written with it too.
  const char sep = RegionalDecimalSeparator();
  auto real = [sep](double v) { return GeneralNumberText(v, sep); };
  std::string h;
  auto line = [&h](const std::string& text) { h += text + "\r\n"; };
  if (layout == Layout::Idrisi16) {
    line("file title  :");
    line("data type   : real");
    line("file type   : binary");
  } else {
    line("file format : IDRISI Raster A.1");
    if (layout == Layout::Idrisi32) {
      line("file title :");
      line("data type   : real");
      line("filetype    : binary");
    } else if (layout == Layout::Idrisi32Integer) {
      line("file title  :");
      line("data type   : integer");
      line("file type   : binary");
    } else {
      line("file title  :");
      line("datatype    : real");
      line("filetype    : ascii");
    }
  }
  line("columns     : " + std::to_string(cols));
  line("rows        : " + std::to_string(rows));
  line("ref. system : plane");
  line("ref. units  : m");
  line("unit dist.  : 1");
  line("min. X      : " + real(geo.MinX));
  line("max. X      : " + real(geo.MaxX));
  line("min. Y      : " + real(geo.MinY));
  line("max. Y      : " + real(geo.MaxY));
  line("posnn error : unknown");
  line("resolution  : " + real(geo.Resolution));
  line("min. value  : " + real(range.min));
  line("max. value  : " + real(range.max));
  if (layout != Layout::Idrisi16) {
    line("display min : " + real(range.min));
    line("display max : " + real(range.max));
  }
  line("value units : unspecified");
  line("value error : unknown");
  line("flag value  : " + (flag ? real(*flag) : std::string("none")));
  // With nodata cells the key is spelt as GIS software looks it up, so that they see the flag value.
  line(flag ? std::string("flag def`n  : background") : std::string("flag defnn  : none"));
  line("legend cats : 0");

  return h;
}

// Writes the header under a temporary name and then puts it and the data file in place together:
// commitData renames the finished data file to its name.
template <typename CommitData>
void CommitPair(const std::string& headerName, const std::string& text, CommitData commitData) {
  OutputFile header(headerName);
  header.Write(text);
  header.Finish();
  // Both files are complete on disk. The old header goes first, then the data and the header
  // take their names: a crash at any step leaves the old pair, the new pair, or a data file
  // without its header, which no reader takes for a raster.
  StopHereWhenAsked(1);
  if (::unlink(headerName.c_str()) == 0) SyncFolderOf(headerName);
  StopHereWhenAsked(2);
  commitData();
  StopHereWhenAsked(3);
  header.Commit();
}

void FinishPair(Layout layout, OutputFile& data, const std::string& headerName, std::int32_t cols, std::int32_t rows,
                const Georeference& geo, const ValueRange& range, std::optional<float> flag) {
  CommitPair(headerName, HeaderText(layout, cols, rows, geo, range, flag), [&] {
    data.LeaveFolderSyncToCaller();
    data.Commit();
  });
}

}  // namespace

void WriteIdrisi16(std::int32_t cols, std::int32_t rows, const std::string& fileName, const Rraster& grid,
                   const Georeference& geo) {
  WriteIdrisi(Layout::Idrisi16, cols, rows, fileName, grid, geo);
}

void WriteIdrisi32(std::int32_t cols, std::int32_t rows, const std::string& fileName, const Rraster& grid,
                   const Georeference& geo) {
  WriteIdrisi(Layout::Idrisi32, cols, rows, fileName, grid, geo);
}

void WriteIdrisi32Ascii(std::int32_t cols, std::int32_t rows, const std::string& fileName, const Rraster& grid,
                        const Georeference& geo) {
  WriteIdrisi(Layout::Idrisi32Ascii, cols, rows, fileName, grid, geo);
}

void WriteIdrisi32Integer(std::int32_t cols, std::int32_t rows, const std::string& fileName, const Graster& grid,
                          const Georeference& geo) {
  const std::string dataName = DataName(Layout::Idrisi32Integer, fileName);
  const std::string headerName = HeaderName(Layout::Idrisi32Integer, dataName);
  CheckGridShape(grid, rows, cols);
  ValueRange range;
  OutputFile data(dataName);
  for (std::int32_t r = 1; r <= rows; ++r) {
    const std::int16_t* row = grid[r];
    for (std::int32_t c = 1; c <= cols; ++c) range.Add(row[c]);
    data.Write(row + 1, static_cast<std::size_t>(cols) * sizeof(std::int16_t));
  }
  data.Finish();
  FinishPair(Layout::Idrisi32Integer, data, headerName, cols, rows, geo, range);
}


// ---------------------------------------------------------------------------------------------

IdrisiOutput::IdrisiOutput(InputRasters& in, RasterFormat format, std::string file)
    : in_(in), format_(format), file_(std::move(file)) {
  CheckWholeGridSize(in, file_);
  const Layout layout = format == RasterFormat::Idrisi16 ? Layout::Idrisi16 : Layout::Idrisi32;
  const std::string dataName = DataName(layout, file_);
  lock_ = std::make_unique<OutputLock>(dataName);
  data_ = std::make_unique<PendingFile>(dataName);
  std::string name = data_->LibraryName();
  const int fd = ::open(name.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw Error(FileErrorText(errno, dataName));
  struct stat st {};
  const auto bytes = static_cast<off_t>(in.Rows() * in.Cols() * static_cast<std::int64_t>(sizeof(float)));
  // The room on disk is taken now: a short disk stops the run before any tile, not at its end.
  int failed = ::fallocate(fd, 0, 0, bytes) == 0 ? 0 : errno;
  if (failed == EOPNOTSUPP || failed == ENOSYS) failed = ::ftruncate(fd, bytes) == 0 ? 0 : errno;
  if (!failed && ::fstat(fd, &st) != 0) failed = errno;
  ::close(fd);
  if (failed) throw Error(FileErrorText(failed, dataName));
  // The other processes on this node reach an unnamed file through this process's descriptor.
  constexpr std::string_view self = "/proc/self/";
  if (name.starts_with(self)) name = "/proc/" + std::to_string(::getpid()) + "/" + name.substr(self.size());
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  shared_ = {.file = std::filesystem::absolute(name).string(),
             .target = dataName,
             .host = host,
             .device = static_cast<std::uint64_t>(st.st_dev),
             .inode = static_cast<std::uint64_t>(st.st_ino),
             .rows = in.Rows(),
             .cols = in.Cols(),
             .flag = FlagOf(NoDataCells::SingleOf(in.Georef().NoData))};
}

IdrisiOutput::~IdrisiOutput() = default;

void IdrisiOutput::Write(const Window& w, const float* values) {
  if (!own_) {
    own_ = CellsWriter::Open(shared_);
    if (!own_) throw Error("Cannot open the file being written: " + shared_.target);
  }
  std::vector<float> z(w.size());
  std::vector<std::uint8_t> noData(w.size());
  in_.ReadDem(w, z.data(), noData.data());
  own_->Write(w, values, noData.data());
}

void IdrisiOutput::Commit() {
  if (own_) written_.Add(std::exchange(own_, nullptr)->Finish());
  const Layout layout = format_ == RasterFormat::Idrisi16 ? Layout::Idrisi16 : Layout::Idrisi32;
  const std::string dataName = DataName(layout, file_);
  const Georeference geo = in_.Georef();
  const auto rows = static_cast<std::int32_t>(in_.Rows()), cols = static_cast<std::int32_t>(in_.Cols());
  std::optional<float> flag;
  if (written_.noData) flag.emplace(shared_.flag);
  CommitPair(HeaderName(layout, dataName), HeaderText(layout, cols, rows, geo, ValueRange{written_.max, written_.min}, flag),
             [&] { data_->Commit(); });
}

}  // namespace hilvan
