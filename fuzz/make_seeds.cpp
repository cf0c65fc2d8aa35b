// Writes the seed inputs of the harnesses from the project's example rasters: a small corner of the
// example DEM and parcel map, written by the project's own writers in every format a reader takes.
// Usage: make_seeds EXAMPLES_FOLDER CORPUS_FOLDER
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "raster/error.h"
#include "raster/readers.h"
#include "raster/writers.h"
#include "terrain/model_options.h"

namespace fs = std::filesystem;
using namespace hilvan;

namespace {

// Binary mode keeps the CR LF pairs and raw cell bytes as they are on disk. A file that cannot be
// opened reads as an empty string, with no error raised.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces a seed of the same name. The stream is a temporary, so the file is flushed and closed
// before the function returns.
void Put(const fs::path& folder, const std::string& name, const std::string& bytes) {
  fs::create_directories(folder);
  std::ofstream(folder / name, std::ios::binary) << bytes;
}

// `pick` goes in as a raw byte, not a digit: callers pass 0 with an Idrisi16 header and 1 with an
// Idrisi32 one.
std::string Joined(char pick, const std::string& header, const std::string& data) {
  return std::string(1, pick) + header + std::string(fuzz::kSeparator) + data;
}

// The header text with the value of the line starting with `label` replaced.
std::string WithValue(std::string header, const std::string& label, const std::string& value) {
  const std::size_t at = header.find(label);
  // A header without the label comes back unchanged.
  if (at == std::string::npos) return header;
  const std::size_t end = header.find("\r\n", at);
  // The labels passed in are 14 characters long, padding and colon included, so the label stays
  // whole and only the rest of the line changes: "rows        : 120" becomes "rows        : 3". On
  // a last line without CR LF, `end` is npos and the replacement runs to the end of the text.
  return header.replace(at, end - at, label.substr(0, 14) + value);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_seeds EXAMPLES_FOLDER CORPUS_FOLDER\n");
    return 2;
  }
  const fs::path examples = argv[1], corpus = argv[2];
  const fs::path work = fs::temp_directory_path() / "hilvan-seeds";
  // A run that ended in an Error leaves its folder behind, so old files are cleared first.
  fs::remove_all(work);
  fs::create_directories(work);
  try {
    ProjectState s;
    Rraster dem;
    LoadDemFile(examples / "dem.rst", s, dem);
    // The north-west corner, 3 rows by 4 columns, with its own georeference.
    constexpr int R = 3, C = 4;
    Rraster corner;
    corner.Resize(R, C);
    for (int r = 1; r <= R; ++r)
      for (int c = 1; c <= C; ++c) corner[r][c] = dem[r][c];
    // The west and north edges stay and the other two follow from the size: with resolution 10,
    // MinX 100 and MaxY 500, the corner spans 100 to 140 by 470 to 500.
    Georeference geo{s.Resolution, s.MinX, s.MinX + C * s.Resolution, s.MaxY - R * s.Resolution, s.MaxY};

    WriteIdrisi16(C, R, (work / "a.img").string(), corner, geo);
    WriteIdrisi32(C, R, (work / "b.rst").string(), corner, geo);
    WriteIdrisi32Ascii(C, R, (work / "c.rst").string(), corner, geo);
    WriteSurferGrid(C, R, (work / "d.grd").string(), corner, geo);

    const std::string doc = Slurp(work / "a.DOC"), rdc = Slurp(work / "b.rdc"), ascii = Slurp(work / "c.rdc");
    Put(corpus / "dem", "idrisi16-binary", Joined(0, doc, Slurp(work / "a.img")));
    Put(corpus / "dem", "idrisi32-binary", Joined(1, rdc, Slurp(work / "b.rst")));
    Put(corpus / "dem", "idrisi32-text", Joined(1, ascii, Slurp(work / "c.rst")));
    // The header still describes the whole example DEM, while the data holds only the corner's 12
    // cells.
    Put(corpus / "dem", "idrisi32-example-header", Joined(1, Slurp(examples / "dem.rdc"), Slurp(work / "b.rst")));

    // Two raw bytes lead the text, each one less than a dimension: 2 and 3 for 3 rows by 4
    // columns.
    Put(corpus / "dem_text", "one-per-line", std::string{R - 1, C - 1} + Slurp(work / "c.rst"));
    // By the same count, bytes 1 and 2 stand for 2 rows by 3 columns, matching the six numbers
    // that follow.
    Put(corpus / "dem_text", "short-forms", std::string{1, 2} + "1 2.5 -3\t.5\r\n4E2 5e-1 ");

    Put(corpus / "surfer", "corner", Slurp(work / "d.grd"));

    // Parcel maps: the example header cut to the same corner, as 2-byte, byte and text data.
    const std::string parcelHeader = Slurp(examples / "parcels.rdc");
    std::string small = WithValue(WithValue(parcelHeader, "columns     : ", std::to_string(C)), "rows        : ",
                                  std::to_string(R));
    const std::string exampleData = Slurp(examples / "parcels.rst");
    std::string twoByte, oneByte, text;
    // The DEM's width serves as the parcel map's row length, so both examples must have the same
    // number of columns.
    const std::size_t exampleCols = static_cast<std::size_t>(s.Cols);
    for (int r = 0; r < R; ++r) {
      for (int c = 0; c < C; ++c) {
        // Cells are 2 bytes each, row after row without a border: with 100 columns, r = 1 and c =
        // 2 start at byte 204.
        const std::size_t at = 2 * (static_cast<std::size_t>(r) * exampleCols + static_cast<std::size_t>(c));
        twoByte += exampleData.substr(at, 2);
        // Low byte first: 0x2C 0x01 gives 300. The unsigned casts keep a low byte of 0x80 or more
        // from sign-extending over the high one.
        const auto v = static_cast<std::int16_t>(static_cast<unsigned char>(exampleData[at]) |
                                                 (static_cast<unsigned char>(exampleData[at + 1]) << 8));
        // Only the low byte is kept, so 300 becomes 44 here while the other two forms hold 300.
        oneByte += static_cast<char>(v & 0xFF);
        text += std::to_string(v) + (c + 1 == C ? "\r\n" : " ");
      }
    }
    Put(corpus / "parcels", "idrisi32-integer-binary", Joined(1, small, twoByte));
    Put(corpus / "parcels", "idrisi32-byte-binary", Joined(1, WithValue(small, "data type   : ", "byte"), oneByte));
    // The extra line puts two numbers after the 12 the header asks for, one of them too large for
    // 16 bits.
    Put(corpus / "parcels", "idrisi32-integer-text",
        Joined(1, WithValue(small, "filetype    : ", "ascii"), text + "70000 -1\r\n"));
    // The same as an Idrisi16 header: one line fewer at the top.
    Put(corpus / "parcels", "idrisi16-integer-binary", Joined(0, small.substr(small.find("\r\n") + 2), twoByte));

    SaveOptions(work / "HILVAN.ini", OptionsToSave{});
    Put(corpus / "settings", "defaults", std::string(1, '\x25') + Slurp(work / "HILVAN.ini"));
    Put(corpus / "settings", "hand-edited",
        std::string(1, '\x9a') + "; notes\r\n[ra]\r\n TFCA = $1F \r\nSD=0x1\r\n[Other]\r\nFD=1\r\n[LS]\r\nMC89=2\r\nBETA3=yes\r\n");
  } catch (const Error& e) {
    std::fprintf(stderr, "make_seeds: %s\n", e.what());
    return 1;
  }
  fs::remove_all(work);
  return 0;
}
