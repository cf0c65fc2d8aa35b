/*
 * Moves rasters in rectangular windows whose rows and columns count from 0 without the border
 * ring, their values packed row by row. Windows are read from the grids of a ProjectState and
 * written either to a grid in memory or as raw floats into a file that already exists. For the
 * file the order is Open, any number of Write calls, then Finish. The whole-grid output holds its
 * cells until Commit reads the nodata flags again through the input and passes both to
 * WriteRaster.
 */
#include "raster/windows.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "raster/error.h"
#include "raster/file_io.h"

namespace hilvan {

// A window may end exactly at the edge and may be empty: with 10 rows, row 8 with 2 rows passes
// and with 3 rows throws.
void CheckInside(const Window& w, std::int64_t rows, std::int64_t cols) {
  if (w.row < 0 || w.col < 0 || w.rows < 0 || w.cols < 0 || w.row + w.rows > rows || w.col + w.cols > cols) {
    throw Error("A window of " + std::to_string(w.rows) + " x " + std::to_string(w.cols) + " cells at row " +
                std::to_string(w.row) + ", column " + std::to_string(w.col) + " lies outside the raster");
  }
}

Georeference MemoryInputs::Georef() const {
  Georeference g = Georeference::Of(s_);
  // Drops the view into the state's flags; Commit sets its own, read through ReadDem.
  g.NoDataCells = {};
  return g;
}

void MemoryInputs::ReadDem(const Window& w, float* z, std::uint8_t* noData) {
  CheckInside(w, Rows(), Cols());
  const bool flagged = !s_.DemNoData.empty();
  std::size_t i = 0;
  for (std::int32_t r = 0; r < w.rows; ++r) {
    const std::int64_t row = w.row + r;
    // Skips the border ring: data cells start at grid row 1 and column 1, so `in` can be indexed
    // by the column from 0.
    const float* in = s_.Dem[row + 1] + 1;
    for (std::int32_t c = 0; c < w.cols; ++c, ++i) {
      const std::int64_t col = w.col + c;
      z[i] = in[col];
      // The flags have no border ring, hence the index without the added 1.
      const bool flag = flagged && s_.DemNoData[static_cast<std::size_t>(row * s_.Cols + col)] != 0;
      // A NaN elevation counts as no data even when the state has no flags at all.
      noData[i] = flag || std::isnan(z[i]) ? 1 : 0;
    }
  }
}

void MemoryInputs::ReadParcels(const Window& w, std::int16_t* parcel) {
  CheckInside(w, Rows(), Cols());
  std::size_t i = 0;
  for (std::int32_t r = 0; r < w.rows; ++r) {
    const std::int16_t* in = s_.Parcels[w.row + r + 1] + 1;
    for (std::int32_t c = 0; c < w.cols; ++c, ++i) parcel[i] = in[w.col + c];
  }
}

MemoryOutput::MemoryOutput(std::int32_t rows, std::int32_t cols) { grid_.Resize(rows, cols); }

void MemoryOutput::Write(const Window& w, const float* values) {
  CheckInside(w, grid_.rows(), grid_.cols());
  std::size_t i = 0;
  for (std::int32_t r = 0; r < w.rows; ++r) {
    float* out = grid_[w.row + r + 1] + 1;
    for (std::int32_t c = 0; c < w.cols; ++c, ++i) out[w.col + c] = values[i];
  }
}

namespace {

// Checked before the grid is allocated: the message beats running out of memory.
MemoryOutput WholeGrid(const InputRasters& in, const std::string& file) {
  // Must precede the casts below, which lose nothing once both sides are at most 32767.
  CheckWholeGridSize(in, file);
  return MemoryOutput(static_cast<std::int32_t>(in.Rows()), static_cast<std::int32_t>(in.Cols()));
}

}  // namespace

void CheckWholeGridSize(const InputRasters& in, const std::string& file) {
  if (in.Rows() > 32767 || in.Cols() > 32767) {
    throw Error("The output " + file + " would have " + std::to_string(in.Rows()) + " rows and " +
                std::to_string(in.Cols()) + " columns; only GeoTIFF takes more than 32767 of each");
  }
}

void CellsWritten::Add(const CellsWritten& other) {
  min = std::min(min, other.min);
  max = std::max(max, other.max);
  noData = noData || other.noData;
}

// Gives null, not an exception, when the host differs, the file does not open, or the path now
// leads to another file.
std::unique_ptr<CellsWriter> CellsWriter::Open(const SharedCells& cells) {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || cells.host != host) return nullptr;
  const int fd = ::open(cells.file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  // Device and inode are taken from the open descriptor, so the file compared is the one written
  // to.
  if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_dev) != cells.device ||
      static_cast<std::uint64_t>(st.st_ino) != cells.inode) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<CellsWriter>(new CellsWriter(cells, fd));
}

CellsWriter::~CellsWriter() {
  if (fd_ >= 0) ::close(fd_);
}

// Statistics gather in `here` and are merged under the lock once all rows are written, so a failed
// call adds nothing to them.
void CellsWriter::Write(const Window& w, const float* values, const std::uint8_t* noData) {
  CheckInside(w, cells_.rows, cells_.cols);
  CellsWritten here;
  std::vector<float> row(static_cast<std::size_t>(w.cols));
  for (std::int32_t r = 0; r < w.rows; ++r) {
    const std::size_t first = static_cast<std::size_t>(r) * static_cast<std::size_t>(w.cols);
    for (std::size_t c = 0; c < row.size(); ++c) {
      if (noData[first + c]) {
        row[c] = cells_.flag;
        here.noData = true;
      } else {
        row[c] = values[first + c];
        // The running bound comes first: comparisons with NaN are false, so a NaN value leaves min
        // and max as they were.
        here.min = std::min<double>(here.min, row[c]);
        here.max = std::max<double>(here.max, row[c]);
      }
    }
    const auto* p = reinterpret_cast<const char*>(row.data());
    std::size_t left = row.size() * sizeof(float);
    // The cells start at byte 0 of the file: with 100 columns, row 2, column 5 lies at (2 * 100 +
    // 5) * 4 = 820.
    auto at = static_cast<off_t>(((w.row + r) * cells_.cols + w.col) * static_cast<std::int64_t>(sizeof(float)));
    while (left > 0) {
      // A positioned write leaves the shared file offset alone and may be short, so the loop goes
      // on with the rest.
      const ssize_t put = ::pwrite(fd_, p, left, at);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) throw Error(FileErrorText(put < 0 ? errno : ENOSPC, cells_.target));
      p += put;
      at += put;
      left -= static_cast<std::size_t>(put);
    }
  }
  const std::lock_guard<std::mutex> guard(mutex_);
  written_.Add(here);
}

// Call it once, after all Write calls have returned: `written_` is read without the lock, and the
// descriptor is given up so that the destructor does not close it again.
CellsWritten CellsWriter::Finish() {
  // On disk, and closed, before the process that made the file names it: on a file system shared
  // between nodes, what a process wrote is seen by another once it has closed the file.
  const int fd = std::exchange(fd_, -1);
  // EINVAL means the file does not support syncing and is accepted; errno is saved next because
  // close may change it.
  const bool synced = ::fsync(fd) == 0 || errno == EINVAL;
  const int err = errno;
  if (::close(fd) != 0 || !synced) throw Error(FileErrorText(synced ? errno : err, cells_.target));
  return written_;
}

// `file` is moved from, so the grid is built from `file_`, which must be declared before `grid_`.
WholeGridOutput::WholeGridOutput(InputRasters& in, RasterFormat format, std::string file)
    : in_(in), format_(format), file_(std::move(file)), grid_(WholeGrid(in, file_)) {}

void WholeGridOutput::Commit() {
  // Read now rather than kept from the run: the flags take memory only while the file is written.
  const std::vector<std::uint8_t> noData = ReadNoDataCells(in_);
  Georeference geo = in_.Georef();
  // Only a view, so `noData` has to live until WriteRaster returns.
  geo.NoDataCells = noData;
  const Rraster& g = grid_.grid();
  WriteRaster(format_, g.cols(), g.rows(), file_, g, geo);
}

std::vector<std::uint8_t> ReadNoDataCells(InputRasters& in) {
  const std::int64_t rows = in.Rows(), cols = in.Cols();
  // With 1000 columns a strip is 4194304 / 1000 = 4194 rows; the outer maximum keeps the step at
  // least 1 for very wide rasters, the inner one avoids dividing by zero.
  std::vector<std::uint8_t> flags(static_cast<std::size_t>(rows * cols));
  // Strips of about 4 million cells keep the elevations read alongside small.
  const std::int64_t strip = std::max<std::int64_t>(1, (std::int64_t{1} << 22) / std::max<std::int64_t>(cols, 1));
  std::vector<float> z;
  for (std::int64_t row = 0; row < rows; row += strip) {
    const Window w{row, 0, static_cast<std::int32_t>(std::min(strip, rows - row)),
                   static_cast<std::int32_t>(cols)};
    z.resize(w.size());
    in.ReadDem(w, z.data(), flags.data() + row * cols);
  }
  // An empty result stands for a raster without nodata cells, as in ProjectState.
  if (std::none_of(flags.begin(), flags.end(), [](std::uint8_t f) { return f != 0; })) return {};
  return flags;
}

}  // namespace hilvan
