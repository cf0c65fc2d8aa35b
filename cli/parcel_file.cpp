/*
 * Writes the cells row by row as raw 2-byte integers, then the text header that describes them.
 * The same pass finds the smallest and largest value, which the header has to state, so the data
 * goes first. Both files are finished before either is committed, so an error while writing the
 * header leaves neither in place.
 */
#include "cli/parcel_file.h"

#include <algorithm>
#include <cstdint>

#include "raster/error.h"
#include "raster/file_io.h"
#include "raster/number_text.h"
#include "raster/writer_support.h"

namespace hilvan {

void WriteParcelsIdrisi32(const std::string& fileName, const ProjectState& s, const Graster& parcels) {
  // Keeps the loops below inside the grid; a larger grid passes, and only its first Rows x Cols
  // cells are written.
  if (parcels.rows() < s.Rows || parcels.cols() < s.Cols) throw Error("The parcel map is smaller than its header");
  const std::string dataName = WithDefaultExtension(fileName, ".rst");
  // Swaps the last three characters, so map.rst gives map.rdc; the min keeps the subtraction from
  // wrapping on a shorter name.
  const std::string headerName = dataName.substr(0, dataName.size() - std::min<std::size_t>(3, dataName.size())) + "rdc";

  std::int16_t lowest = 0, highest = 0;
  OutputFile data(dataName);
  for (std::int32_t r = 1; r <= s.Rows; ++r) {
    const std::int16_t* row = parcels[r];
    for (std::int32_t c = 1; c <= s.Cols; ++c) {
      // Starts from the first cell, since a map holding only 5 to 9 would otherwise report a
      // minimum of 0.
      if (r == 1 && c == 1) lowest = highest = row[c];
      lowest = std::min(lowest, row[c]);
      highest = std::max(highest, row[c]);
    }
    // Columns count from 1, so the data starts at row + 1; 100 columns make 200 bytes.
    data.Write(row + 1, static_cast<std::size_t>(s.Cols) * sizeof(std::int16_t));
  }
  data.Finish();

  // The header reader reads reals with the user's decimal separator, so they are written with it too.
  const char sep = RegionalDecimalSeparator();
  const auto real = [sep](double v) { return GeneralNumberText(v, sep); };
  std::string h;
  const auto line = [&h](const std::string& text) { h += text + "\r\n"; };
  line("file format : IDRISI Raster A.1");
  line("file title  :");
  line("data type   : integer");
  line("file type   : binary");
  line("columns     : " + std::to_string(s.Cols));
  line("rows        : " + std::to_string(s.Rows));
  line("ref. system : plane");
  line("ref. units  : m");
  line("unit dist.  : 1");
  line("min. X      : " + real(s.MinX));
  line("max. X      : " + real(s.MaxX));
  line("min. Y      : " + real(s.MinY));
  line("max. Y      : " + real(s.MaxY));
  line("posnn error : unknown");
  line("resolution  : " + real(s.Resolution));
  line("min. value  : " + std::to_string(lowest));
  line("max. value  : " + std::to_string(highest));
  line("display min : " + std::to_string(lowest));
  line("display max : " + std::to_string(highest));
  line("value units : unspecified");
  line("value error : unknown");
  line("flag value  : none");
  line("flag defnn  : none");
  line("legend cats : 0");

  OutputFile header(headerName);
  header.Write(h);
  header.Finish();
  data.Commit();
  header.Commit();
}

}  // namespace hilvan
