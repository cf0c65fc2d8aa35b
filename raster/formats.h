#pragma once
// The raster formats the program reads and writes, in one table: names, extensions, the header a
// data file brings along, reader, writer, the save dialog's entry and what each format can hold.
// The command line, the conversion tool, `render`, the dialogs and the viewer all ask here.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "raster/project_state.h"

namespace hilvan {

enum class RasterFormat { Idrisi16, Idrisi32, Surfer, GeoTiff };

// The header beside a data file: none, or the Idrisi16/Idrisi32 header named after it.
enum class HeaderRule { None, IdrisiDoc, IdrisiRdc };

using DemReader = std::string (*)(const std::filesystem::path&, ProjectState&, Rraster&);
using ParcelReader = std::string (*)(const std::filesystem::path&, ProjectState&, Graster&);
using RasterWriter = void (*)(std::int32_t cols, std::int32_t rows, const std::string& fileName, const Rraster&,
                              const Georeference&);

struct FormatInfo {
  RasterFormat format;
  std::string_view name;                         // as `--format` takes it
  std::span<const std::string_view> extensions;  // lower case; the first is the one a bare name gets
  std::string_view defaultExtension;             // appended as written (Surfer's is upper case)
  HeaderRule header;
  DemReader readDem;
  ParcelReader readParcels;
  RasterWriter write;
  std::string_view dialogLabel;    // the save dialog's entry
  std::string_view dialogPattern;  // its file pattern
  bool holdsCoordinateSystem;
  bool holdsNoData;
};

// Every format, in the order of the save dialog's entries.
std::span<const FormatInfo> RasterFormats();
const FormatInfo& InfoOf(RasterFormat format);

// The format of a `--format` name; none for an unknown name.
std::optional<RasterFormat> FormatNamed(std::string_view name);
// The format whose extension the name ends in, whatever its case; none for an unknown extension.
std::optional<RasterFormat> FormatOfExtension(const std::filesystem::path& name);
// "idrisi16, idrisi32, surfer, geotiff" and ".img, .rst, .grd, .tif, .tiff", for messages and help.
std::string FormatNameList();
std::string ExtensionList();

// Which reader takes an existing file: Idrisi for ".rst" and for ".img" with an Idrisi header
// beside it, Surfer for a file starting with "DSAA", GDAL (GeoTiff's reader) for everything else.
// The desktop program and the command line decide by this one function.
RasterFormat ReadingFormatOf(const std::filesystem::path& chosen);

// The DEM or parcel map, whatever its format, read by the reader ReadingFormatOf chooses.
std::string LoadAnyDem(const std::filesystem::path& chosen, ProjectState& state, Rraster& grid);
std::string LoadAnyParcels(const std::filesystem::path& chosen, ProjectState& state, Graster& grid);

// Any raster, to be looked at: read as reals by its format's DEM reader, with the cells our own
// results mark as outside the study area (Idrisi flag value defined as background, Surfer blank)
// flagged in state.DemNoData; an Idrisi raster of integers, such as a parcel map, by the parcel
// reader with its values as they are.
void LoadAnyRaster(const std::filesystem::path& chosen, ProjectState& state, Rraster& grid);

// Writes a result in the given format.
void WriteRaster(RasterFormat format, std::int32_t cols, std::int32_t rows, const std::string& fileName,
                 const Rraster& grid, const Georeference& geo);

// The name a writer gives its data file: the name as given, or with the format's default
// extension when it has none.
std::filesystem::path DataFileName(RasterFormat format, const std::filesystem::path& name);
// The header named after an Idrisi data file: its last three characters replaced. The case of the
// new ending follows the data name's, so that "x.rst" and "x.RST" never share a header: "rdc" in
// the case of each letter of the data name's ending for Idrisi32; for Idrisi16 the classic "DOC"
// after a lower-case ending and the opposite case of each letter after any other.
std::filesystem::path IdrisiHeaderName(const std::filesystem::path& dataName, bool idrisi16);

// The files of a raster on disk: its data file and the header beside it, if its format has one.
struct RasterFiles {
  std::filesystem::path data;
  std::optional<std::filesystem::path> header;
};
// The files a reader opens for an existing raster.
RasterFiles InputFilesOf(const std::filesystem::path& chosen);
// The files a writer of the format creates or replaces for the name.
RasterFiles OutputFilesOf(RasterFormat format, const std::filesystem::path& name);

// True when both names lead to one file: the same device and inode when both exist (so links and
// other spellings are caught), the same absolute path otherwise.
bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b);

// Throws Error, naming both files, when a file of `output` is a file of any of `inputs`: writing
// would destroy the input before or while it is read.
void RefuseOutputOntoInputs(const RasterFiles& output, std::span<const RasterFiles> inputs);

}  // namespace hilvan
