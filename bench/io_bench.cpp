// hilvan-io-bench: how fast rasters too large for memory move through GDAL a window at a time. It
// generates a DEM and parcel map as tiled GeoTIFFs, reads them back in tiles with a one-cell halo on
// two threads (as the tiled engine does), and copies the DEM tile by tile, in shuffled order, into a
// new GeoTIFF; it prints the time, throughput and peak memory of each step.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "raster/error.h"
#include "raster/gdal_windows.h"
#include "terrain/synthetic_terrain.h"

namespace {

using namespace hilvan;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

double PeakMegabytes() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  // Linux gives ru_maxrss in kB. The mark is never reset here, so each step's figure also covers
  // the steps before it.
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

double Megabytes(const fs::path& file) {
  std::error_code ec;
  return static_cast<double>(fs::file_size(file, ec)) / (1024.0 * 1024.0);
}

// The tiles of the grid, each grown by a one-cell halo inside the grid.
std::vector<Window> HaloTiles(std::int64_t rows, std::int64_t cols, std::int32_t size) {
  std::vector<Window> tiles;
  for (std::int64_t r = 0; r < rows; r += size) {
    for (std::int64_t c = 0; c < cols; c += size) {
      const std::int64_t r0 = std::max<std::int64_t>(r - 1, 0), c0 = std::max<std::int64_t>(c - 1, 0);
      const std::int64_t r1 = std::min<std::int64_t>(r + size + 1, rows), c1 = std::min<std::int64_t>(c + size + 1, cols);
      tiles.push_back({r0, c0, static_cast<std::int32_t>(r1 - r0), static_cast<std::int32_t>(c1 - c0)});
    }
  }
  return tiles;
}

// Runs work(tile) for every tile on two threads, each taking the next tile not yet taken.
template <typename Work>
void OnTwoThreads(std::size_t tiles, Work work) {
  // The atomic counter hands out each index once, whichever thread asks. The calling thread is the
  // second worker, and the join must come before return because both workers use next and work by
  // reference.
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t t = next++; t < tiles; t = next++) work(t);
  };
  std::thread other(worker);
  worker();
  other.join();
}

// cells is the plain grid size, so halo cells read twice do not raise the throughput.
void Report(const char* step, double seconds, double cells) {
  std::printf("%-34s %8.1f s  %8.1f Mcells/s  peak RSS %7.0f MB\n", step, seconds, cells / seconds / 1e6,
              PeakMegabytes());
  std::fflush(stdout);
}

int Run(std::int32_t side, std::int32_t tile, const fs::path& folder, bool keep) {
  fs::create_directories(folder);
  const fs::path dem = folder / "io-bench-dem.tif", parcels = folder / "io-bench-parcels.tif",
                 copy = folder / "io-bench-copy.tif";
  const double cells = static_cast<double>(side) * side;
  std::printf("%d x %d cells, tiles of %d with a one-cell halo, GDAL cache %llu MB\n", side, side, tile,
              static_cast<unsigned long long>(kGdalCacheBytes >> 20));

  auto start = Clock::now();
  NullStatusSink quiet;
  WriteSyntheticGeoTiffs({side, side, 10.0, 1}, dem, parcels, quiet);
  Report("generate DEM + parcels (2 threads)", Seconds(start), cells);
  std::printf("%-34s %8.1f MB DEM, %.1f MB parcels\n", "  files", Megabytes(dem), Megabytes(parcels));

  GdalInputs in(dem, parcels);
  const auto tiles = HaloTiles(in.Rows(), in.Cols(), tile);
  start = Clock::now();
  OnTwoThreads(tiles.size(), [&](std::size_t t) {
    // Each thread has its own buffers and keeps them from tile to tile, so memory grows with the
    // threads and not with the number of tiles, and no allocation is needed once the largest tile
    // has been seen.
    thread_local std::vector<float> z;
    thread_local std::vector<std::uint8_t> noData;
    thread_local std::vector<std::int16_t> p;
    const Window& w = tiles[t];
    z.resize(w.size());
    noData.resize(w.size());
    p.resize(w.size());
    in.ReadDem(w, z.data(), noData.data());
    in.ReadParcels(w, p.data());
  });
  Report("read DEM + parcels in tiles", Seconds(start), cells);

  // These tiles have no halo and do not overlap, so the two threads never write the same cell. The
  // last row and column of tiles are cut to what is left: with 8000 cells and tiles of 1024, the
  // eighth starts at 7168 and is 832 wide.
  std::vector<Window> inner;
  for (std::int64_t r = 0; r < in.Rows(); r += tile)
    for (std::int64_t c = 0; c < in.Cols(); c += tile)
      inner.push_back({r, c, static_cast<std::int32_t>(std::min<std::int64_t>(tile, in.Rows() - r)),
                       static_cast<std::int32_t>(std::min<std::int64_t>(tile, in.Cols() - c))});
  // The fixed seed repeats the same shuffled order from run to run, which keeps timings
  // comparable.
  std::shuffle(inner.begin(), inner.end(), std::mt19937(1));
  start = Clock::now();
  {
    // The block ends the output's life before the time is taken, so closing the file is included
    // in the figure.
    GeoTiffOutput out(copy, in.Rows(), in.Cols(), in.Georef());
    OnTwoThreads(inner.size(), [&](std::size_t t) {
      thread_local std::vector<float> z;
      thread_local std::vector<std::uint8_t> noData;
      const Window& w = inner[t];
      z.resize(w.size());
      noData.resize(w.size());
      in.ReadDem(w, z.data(), noData.data());
      out.Write(w, z.data());
    });
    // Both threads have been joined by now, so every tile has been handed over before the commit.
    out.Commit();
  }
  Report("copy DEM tile by tile, shuffled", Seconds(start), cells);
  std::printf("%-34s %8.1f MB\n", "  copy", Megabytes(copy));
  // Only the three files are removed; the folder stays, since --folder may name one that holds
  // other things.
  if (!keep)
    for (const auto& f : {dem, parcels, copy}) fs::remove(f);
  return 0;
}

// Accepts only a positive number that fills the whole text. n may already be overwritten when this
// returns false, as with "12x"; main then prints the usage and ends, so the changed value is not
// used.
bool Number(std::string_view text, std::int32_t& n) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && end == text.data() + text.size() && n > 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::int32_t side = 8000, tile = 1024;
  fs::path folder = fs::temp_directory_path() / "hilvan-io-bench";
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // A missing or bad number makes the condition false, and the argument falls through to the
    // usage text with exit code 2.
    if (arg == "--size" && i + 1 < argc && Number(argv[i + 1], side)) {
      ++i;
    } else if (arg == "--tile" && i + 1 < argc && Number(argv[i + 1], tile)) {
      ++i;
    } else if (arg == "--folder" && i + 1 < argc) {
      folder = argv[++i];
    } else if (arg == "--keep") {
      keep = true;
    } else {
      std::fprintf(stderr,
                   "Usage: hilvan-io-bench [--size N] [--tile T] [--folder DIR] [--keep]\n\n"
                   "Generates an N x N DEM and parcel map as GeoTIFFs in DIR (default %s, N 8000),\n"
                   "reads them in tiles of T (default 1024) and copies the DEM; --keep leaves the files.\n",
                   folder.c_str());
      return arg == "--help" || arg == "-h" ? 0 : 2;
    }
  }
  try {
    return Run(side, tile, folder, keep);
  } catch (const Error& e) {
    std::fprintf(stderr, "hilvan-io-bench: %s\n", e.what());
    return 1;
  }
}
