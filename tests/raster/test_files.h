#pragma once
// Real files for the format tests: a fresh folder per test and whole-file reads and writes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "raster/project_state.h"
#include "temp_dir.h"

namespace hilvan::testing {

namespace fs = std::filesystem;

inline void WriteBytes(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

inline std::string ReadBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

template <typename T>
std::string Binary(std::initializer_list<T> values) {
  std::string s(values.size() * sizeof(T), '\0');
  std::memcpy(s.data(), std::data(values), s.size());
  return s;
}

// Lines joined with CR LF, the last one ended too.
inline std::string CrLf(std::initializer_list<std::string> lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\r\n";
  return s;
}

// An Idrisi16 header for a real (or other) raster with the given type lines and geometry.
inline std::string Doc16(const std::string& dataType, const std::string& fileType, const std::string& cols,
                         const std::string& rows, const std::string& minX = "0", const std::string& maxX = "30",
                         const std::string& minY = "0", const std::string& maxY = "20",
                         const std::string& resolution = "10") {
  return CrLf({"file title  :", "data type   : " + dataType, "file type   : " + fileType, "columns     : " + cols,
               "rows        : " + rows, "ref. system : plane", "ref. units  : m", "unit dist.  : 1",
               "min. X      : " + minX, "max. X      : " + maxX, "min. Y      : " + minY, "max. Y      : " + maxY,
               "posnn error : unknown", "resolution  : " + resolution, "min. value  : 0", "max. value  : 0"});
}

inline std::string Rdc32(const std::string& dataType, const std::string& fileType, const std::string& cols,
                         const std::string& rows, const std::string& minX = "0", const std::string& maxX = "30",
                         const std::string& minY = "0", const std::string& maxY = "20",
                         const std::string& resolution = "10") {
  return "file format : IDRISI Raster A.1\r\n" +
         Doc16(dataType, fileType, cols, rows, minX, maxX, minY, maxY, resolution);
}

// The data cells of a grid, row by row.
template <typename T>
std::vector<T> Cells(const Grid<T>& g, int rows, int cols) {
  std::vector<T> v;
  for (int r = 1; r <= rows; ++r)
    for (int c = 1; c <= cols; ++c) v.push_back(g[r][c]);
  return v;
}

// A grid of rows x cols holding the given values row by row.
inline Rraster GridOf(int rows, int cols, std::initializer_list<float> values) {
  Rraster g;
  g.Resize(rows, cols);
  auto it = values.begin();
  for (int r = 1; r <= rows; ++r)
    for (int c = 1; c <= cols; ++c) g[r][c] = *it++;
  return g;
}

}  // namespace hilvan::testing
