#pragma once
// A scratch file of one process: floats put aside by offset, in a file that is gone from its folder
// as soon as it is made, so that nothing is left behind however the process ends.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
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
    where_ = dir.string();
    if (bytes > 0) Reserve(bytes);
  }
  ~Scratch() {
    if (fd_ >= 0) close(fd_);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  // Bytes of disk the file holds: all of its size once reserved.
  std::uint64_t DiskBytes() const {
    struct stat st {};
    return fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_blocks) * 512u : 0u;
  }

  void Write(std::uint64_t offset, const std::vector<float>& v) { Write(offset, v.data(), v.size()); }
  void Read(std::uint64_t offset, std::vector<float>& v) { Read(offset, v.data(), v.size()); }
  void Write(std::uint64_t offset, const float* v, std::size_t n) { Io(offset, const_cast<float*>(v), n * sizeof(float), true); }
  void Read(std::uint64_t offset, float* v, std::size_t n) { Io(offset, v, n * sizeof(float), false); }

 private:
  // Takes the whole size on disk now, so that a short disk is told before the sweep rather than
  // part way through it. Where the file system cannot reserve, the size is only set and the free
  // space checked.
  void Reserve(std::uint64_t bytes) {
    const auto refuse = [&](const std::string& why) {
      close(fd_);
      fd_ = -1;
      throw Error("Cannot make a scratch file of " + Megabytes(bytes) + " in " + where_ + ": " + why);
    };
    struct statvfs fs {};
    if (fstatvfs(fd_, &fs) == 0) {
      const std::uint64_t free = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
      if (free < bytes) refuse("only " + Megabytes(free) + " free");
    }
    int e = 0;
    do {
      e = fallocate(fd_, 0, 0, static_cast<off_t>(bytes)) == 0 ? 0 : errno;
    } while (e == EINTR);
    if (e == EOPNOTSUPP || e == ENOSYS) e = ftruncate(fd_, static_cast<off_t>(bytes)) == 0 ? 0 : errno;
    if (e == ENOSPC || e == EDQUOT) refuse("not enough free space");
    if (e != 0) refuse(std::strerror(e));
  }
  // Rounded up, so that a size below one MB does not read as nothing.
  static std::string Megabytes(std::uint64_t bytes) { return std::to_string((bytes + (1u << 20) - 1) >> 20) + " MB"; }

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
