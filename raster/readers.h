#pragma once
// Readers of the three raster formats. Each takes the path the user chose, reads the file (and
// its header or data companion) into the given grid and the project state, and hands back the
// result text of a successful read. A refused file throws Rejection (state and grid untouched);
// any other failure throws Error with the message a user sees.
#include <cstdint>
#include <filesystem>
#include <string>

#include "raster/error.h"
#include "raster/project_state.h"

namespace hilvan {

// Idrisi16 (".img" + ".doc") or Idrisi32 (".rst" + ".rdc") with real values. The pair is chosen
// by the extension: exactly ".img" is Idrisi16, anything else Idrisi32. Sets Rows, Cols,
// Resolution and the four edges. Returns the chosen path as given.
std::string LoadDemFile(const std::filesystem::path& chosen, ProjectState& state, Rraster& grid);

// Surfer ASCII grid ("DSAA"). Sets Rows, Cols, Resolution and the edges. Returns the chosen
// file's name without its folder.
std::string LoadSurferGridFile(const std::filesystem::path& chosen, ProjectState& state, Rraster& grid);

// Idrisi parcel map with integer (2-byte) or byte values, binary or text. Sets Rows, Cols and the
// edges, never Resolution. Returns the data file's name without its folder.
std::string LoadParcelsFile(const std::filesystem::path& chosen, ProjectState& state, Graster& grid);

// Rows and columns as the header of an Idrisi pair or a Surfer grid gives them, nothing else read.
// Throws Error as the readers do when the header cannot be read or converted.
struct RasterSize {
  std::int32_t rows = 0;
  std::int32_t cols = 0;
};
RasterSize IdrisiRasterSize(const std::filesystem::path& chosen);
RasterSize SurferGridSize(const std::filesystem::path& chosen);

// The header that belongs to a data file name (".img" -> ".doc", else ".rdc"), found on a
// case-sensitive file system: the derived name, then the name with the extension in upper
// case, then a case-insensitive match in the same folder. Returns the derived name when none
// exists (opening it then reports the missing file).
std::filesystem::path FindIdrisiHeader(const std::filesystem::path& chosen);

// A message about a file, with the file on a line of its own ("\r" breaks lines in messages)
// unless the message names it already: fixed texts such as "Read beyond end of file" do not say
// which file they mean.
inline std::string MessageNamingFile(const std::string& message, const std::filesystem::path& file) {
  if (message.find(file.string()) != std::string::npos) return message;
  return message + "\rFile: " + file.string();
}

// Runs `read`, naming `file` in the message of whatever Rejection or Error it throws.
template <typename Read>
void ReadNamingFile(const std::filesystem::path& file, Read read) {
  try {
    read();
  } catch (const Rejection& e) {
    throw Rejection(MessageNamingFile(e.what(), file));
  } catch (const Error& e) {
    throw Error(MessageNamingFile(e.what(), file));
  }
}

}  // namespace hilvan
