/*
 * Finds out which raster format a file has and routes reading, writing and naming through one
 * constant table of formats. Reading judges the existing file by its extension, a header beside it
 * and its first bytes, while writing takes the format from the caller; both then call the function
 * pointers in the matching table row. The naming functions work out the data and header files a
 * raster occupies, so that an output can be compared with the inputs before it is written. Results
 * go into the caller's ProjectState and grid; the table is the only shared data and never changes.
 */
#include "raster/formats.h"

#include <sys/stat.h>

#include <array>
#include <fstream>
#include <system_error>
#include <vector>

#include "raster/error.h"
#include "raster/gdal_raster.h"
#include "raster/idrisi_header.h"
#include "raster/readers.h"
#include "raster/writers.h"

namespace hilvan {

namespace fs = std::filesystem;

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }

std::string LowerExtension(const fs::path& p) {
  std::string ext = p.extension().string();
  for (char& ch : ext) ch = Lower(ch);
  return ext;
}

// The table's extension spans point into these arrays, so they must live as long as it does.
// Entries are lower case with the dot, the form LowerExtension produces.
constexpr std::array<std::string_view, 1> kImg{".img"};
constexpr std::array<std::string_view, 1> kRst{".rst"};
constexpr std::array<std::string_view, 1> kGrd{".grd"};
constexpr std::array<std::string_view, 2> kTif{".tif", ".tiff"};

// Surfer grids are read as parcel maps through GDAL, which knows the format: the native Surfer
// reader takes real values only.
const std::array<FormatInfo, 4> kFormats{{
    {RasterFormat::Idrisi16, "idrisi16", kImg, ".img", HeaderRule::IdrisiDoc, LoadDemFile, LoadParcelsFile,
     WriteIdrisi16, "Idrisi16 *.img", "*.img", false, true},
    {RasterFormat::Idrisi32, "idrisi32", kRst, ".rst", HeaderRule::IdrisiRdc, LoadDemFile, LoadParcelsFile,
     WriteIdrisi32, "Idrisi32 *.rst", "*.rst", false, true},
    {RasterFormat::Surfer, "surfer", kGrd, ".GRD", HeaderRule::None, LoadSurferGridFile, LoadGdalParcels,
     WriteSurferGrid, "Surfer *.grd", "*.grd", false, true},
    {RasterFormat::GeoTiff, "geotiff", kTif, ".tif", HeaderRule::None, LoadGdalDem, LoadGdalParcels, WriteGeoTiff,
     "GeoTIFF *.tif", "*.tif", true, true},
}};

// A file that cannot be opened or has fewer than four bytes fails the read and counts as not
// Surfer; ReadingFormatOf then hands it to the GDAL reader, which reports the problem.
bool StartsWithDsaa(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  char head[4] = {};
  return in.read(head, 4) && std::string_view(head, 4) == "DSAA";
}

}  // namespace

std::span<const FormatInfo> RasterFormats() { return kFormats; }

const FormatInfo& InfoOf(RasterFormat format) {
  for (const FormatInfo& f : kFormats)
    if (f.format == format) return f;
  throw Error("Unknown raster format " + std::to_string(static_cast<int>(format)));
}

std::optional<RasterFormat> FormatNamed(std::string_view name) {
  for (const FormatInfo& f : kFormats)
    if (f.name == name) return f.format;
  return std::nullopt;
}

std::optional<RasterFormat> FormatOfExtension(const fs::path& name) {
  const std::string ext = LowerExtension(name);
  for (const FormatInfo& f : kFormats)
    for (const std::string_view e : f.extensions)
      if (e == ext) return f.format;
  return std::nullopt;
}

std::string FormatNameList() {
  std::string list;
  for (const FormatInfo& f : kFormats) list += (list.empty() ? "" : ", ") + std::string(f.name);
  return list;
}

std::string ExtensionList() {
  std::string list;
  for (const FormatInfo& f : kFormats)
    for (const std::string_view e : f.extensions) list += (list.empty() ? "" : ", ") + std::string(e);
  return list;
}

RasterFormat ReadingFormatOf(const fs::path& chosen) {
  const std::string ext = LowerExtension(chosen);
  // An ".rst" is always Idrisi32, so a missing header is reported as such; an ".img" without an
  // Idrisi header beside it is another program's image (an Imagine file, say).
  std::error_code ec;
  if (ext == ".rst") return RasterFormat::Idrisi32;
  if (ext == ".img" && fs::exists(FindIdrisiHeader(chosen), ec)) return RasterFormat::Idrisi16;
  // From here the content decides, not the extension: a ".grd" without this mark goes to GDAL, and
  // so does an ".img" without an Idrisi header.
  if (StartsWithDsaa(chosen)) return RasterFormat::Surfer;
  return RasterFormat::GeoTiff;
}

std::string LoadAnyDem(const fs::path& chosen, ProjectState& state, Rraster& grid) {
  return InfoOf(ReadingFormatOf(chosen)).readDem(chosen, state, grid);
}

std::string LoadAnyParcels(const fs::path& chosen, ProjectState& state, Graster& grid) {
  return InfoOf(ReadingFormatOf(chosen)).readParcels(chosen, state, grid);
}

namespace {

// Runs after a DEM reader has filled the state and grid. Flags the reader has set itself are kept,
// and a GeoTIFF gets no flag value here, since LoadGdalDem has already marked its nodata cells.
void MarkNativeNoData(RasterFormat format, const fs::path& file, ProjectState& state, const Rraster& grid) {
  if (!state.DemNoData.empty() || state.Rows < 1 || state.Cols < 1) return;
  std::optional<float> flag;
  if (format == RasterFormat::Surfer) {
    flag = static_cast<float>(kSurferBlank);
  } else if (InfoOf(format).header != HeaderRule::None) {
    flag = IdrisiBackgroundValue(FindIdrisiHeader(file));
  }
  if (!flag) return;
  const bool surfer = format == RasterFormat::Surfer;
  std::vector<std::uint8_t> flags(static_cast<std::size_t>(state.Rows) * static_cast<std::size_t>(state.Cols), 0);
  bool any = false;
  std::size_t i = 0;
  // The flags are one row-major run counted from 0, while the grid counts from 1: with 3 columns,
  // row 2, column 1 is flags[3].
  for (std::int32_t r = 1; r <= state.Rows; ++r) {
    for (std::int32_t c = 1; c <= state.Cols; ++c, ++i) {
      const float v = grid[r][c];
      if (surfer ? v >= *flag : v == *flag) {
        flags[i] = 1;
        any = true;
      }
    }
  }
  if (any) state.DemNoData = std::move(flags);
}

}  // namespace

void LoadAnyRaster(const fs::path& chosen, ProjectState& state, Rraster& grid) {
  const RasterFormat format = ReadingFormatOf(chosen);
  const FormatInfo& info = InfoOf(format);
  try {
    info.readDem(chosen, state, grid);
    MarkNativeNoData(format, chosen, state, grid);
  } catch (const Rejection& notReal) {
    // Only the Idrisi formats get a second attempt. If the parcel reader fails too, the DEM
    // reader's rejection is thrown, because it tells why the file was refused as a raster of
    // reals.
    if (info.header == HeaderRule::None) throw;
    // The DEM reader refuses Idrisi integers and bytes; the parcel reader takes them.
    Graster integers;
    try {
      info.readParcels(chosen, state, integers);
    } catch (const Error&) {
      throw notReal;
    }
    // The parcel grid holds 16-bit integers, which a float represents exactly, so the values
    // survive the copy.
    grid.Resize(state.Rows, state.Cols);
    for (std::int32_t r = 1; r <= state.Rows; ++r)
      for (std::int32_t c = 1; c <= state.Cols; ++c) grid[r][c] = integers[r][c];
  }
}

void WriteRaster(RasterFormat format, std::int32_t cols, std::int32_t rows, const std::string& fileName,
                 const Rraster& grid, const Georeference& geo) {
  InfoOf(format).write(cols, rows, fileName, grid, geo);
}

fs::path DataFileName(RasterFormat format, const fs::path& name) {
  const std::string text = name.string();
  const std::size_t slash = text.find_last_of('/');
  const std::size_t dot = text.rfind('.');
  // A dot counts only after the last slash: for Idrisi16 "run.1/map" becomes "run.1/map.img",
  // while "run/map.v2" is kept although ".v2" is in no format's list.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return text + std::string(InfoOf(format).defaultExtension);
  return name;
}

fs::path IdrisiHeaderName(const fs::path& dataName, bool idrisi16) {
  std::string name = dataName.string();
  const std::size_t keep = name.size() - std::min<std::size_t>(3, name.size());
  const std::string ending = name.substr(keep);
  const std::string_view base = idrisi16 ? "DOC" : "rdc";
  bool lowerEnding = true;
  for (const char c : ending) lowerEnding = lowerEnding && !IsUpper(c);
  name.resize(keep);
  // For Idrisi32, "a.Rst" gives "a.Rdc". For Idrisi16, "a.img" gives "a.DOC", "a.IMG" gives
  // "a.doc" and "a.Img" gives "a.dOC". The last three characters are replaced without looking for
  // a dot, so the data name needs a three-letter extension.
  for (std::size_t i = 0; i < base.size(); ++i) {
    const bool dataUpper = i < ending.size() && IsUpper(ending[i]);
    if (idrisi16)
      name += lowerEnding ? base[i] : (dataUpper ? Lower(base[i]) : Upper(base[i]));
    else
      name += dataUpper ? Upper(base[i]) : base[i];
  }
  return name;
}

RasterFiles InputFilesOf(const fs::path& chosen) {
  const RasterFormat format = ReadingFormatOf(chosen);
  if (InfoOf(format).header == HeaderRule::None) return {chosen, std::nullopt};
  const IdrisiPair pair = IdrisiPairOf(chosen);
  // The header is the one found on disk, whereas OutputFilesOf builds the name a new header would
  // get.
  return {pair.data, FindIdrisiHeader(chosen)};
}

RasterFiles OutputFilesOf(RasterFormat format, const fs::path& name) {
  const FormatInfo& info = InfoOf(format);
  const fs::path data = DataFileName(format, name);
  if (info.header == HeaderRule::None) return {data, std::nullopt};
  return {data, IdrisiHeaderName(data, info.header == HeaderRule::IdrisiDoc)};
}

bool SameFile(const fs::path& a, const fs::path& b) {
  struct stat sa {};
  struct stat sb {};
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0)
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  // At least one name does not exist yet, so there is no inode to compare. weakly_canonical
  // resolves the part of the path that exists, links included, and normalises the rest.
  std::error_code ec;
  const fs::path pa = fs::weakly_canonical(fs::absolute(a, ec), ec);
  const fs::path pb = fs::weakly_canonical(fs::absolute(b, ec), ec);
  return pa.lexically_normal() == pb.lexically_normal();
}

// Headers are compared as well as data files, so an output is refused even when only its header
// would land on a file of an input. Call it before the writer starts.
void RefuseOutputOntoInputs(const RasterFiles& output, std::span<const RasterFiles> inputs) {
  auto filesOf = [](const RasterFiles& r) {
    std::vector<fs::path> files{r.data};
    if (r.header) files.push_back(*r.header);
    return files;
  };
  for (const fs::path& out : filesOf(output)) {
    for (const RasterFiles& input : inputs) {
      for (const fs::path& in : filesOf(input)) {
        if (SameFile(out, in)) {
          throw Error("The output " + out.string() + " is the same file as the input " + in.string() +
                      "; writing it would destroy the input. Choose another output name");
        }
      }
    }
  }
}

}  // namespace hilvan
