#pragma once
// A scratch file of one process: floats put aside by offset, in a file that is gone from its folder
// as soon as it is made, so that nothing is left behind however the process ends.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "raster/error.h"

namespace hilvan::tiled {

class Scratch {
 public:
  Scratch(const std::filesystem::path& folder, std::uint64_t bytes) {
    const std::filesystem::path dir = folder.empty() ? std::filesystem::temp_directory_path() : folder;
    std::string name = (dir / ".hilvan-scratch-XXXXXX").string();
    fd_ = mkstemp(name.data());
    if (fd_ < 0) throw Error("Cannot create a scratch file in " + dir.string() + ": " + std::strerror(errno));
    // Gone from the folder at once: nothing is left behind, whatever ends the run.
    unlink(name.c_str());
    if (bytes > 0 && ftruncate(fd_, static_cast<off_t>(bytes)) != 0) {
      const int e = errno;
      close(fd_);
      throw Error("Cannot make a scratch file of " + std::to_string(bytes >> 20) + " MB in " + dir.string() + ": " +
                  std::strerror(e));
    }
    where_ = dir.string();
  }
  ~Scratch() { close(fd_); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  void Write(std::uint64_t offset, const std::vector<float>& v) { Write(offset, v.data(), v.size()); }
  void Read(std::uint64_t offset, std::vector<float>& v) { Read(offset, v.data(), v.size()); }
  void Write(std::uint64_t offset, const float* v, std::size_t n) { Io(offset, const_cast<float*>(v), n * sizeof(float), true); }
  void Read(std::uint64_t offset, float* v, std::size_t n) { Io(offset, v, n * sizeof(float), false); }

 private:
  void Io(std::uint64_t offset, float* data, std::size_t bytes, bool write) {
    auto* p = reinterpret_cast<char*>(data);
    while (bytes > 0) {
      const ssize_t done = write ? pwrite(fd_, p, bytes, static_cast<off_t>(offset))
                                 : pread(fd_, p, bytes, static_cast<off_t>(offset));
      if (done < 0 && errno == EINTR) continue;
      if (done <= 0) {
        throw Error(std::string(write ? "Cannot write" : "Cannot read") + " the scratch file in " + where_ + ": " +
                    (done < 0 ? std::strerror(errno) : "end of file"));
      }
      p += done;
      offset += static_cast<std::uint64_t>(done);
      bytes -= static_cast<std::size_t>(done);
    }
  }
  int fd_ = -1;
  std::string where_;
};

}  // namespace hilvan::tiled
