#include "raster/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include "raster/error.h"

namespace hilvan {

namespace {

constexpr std::size_t kInputBuffer = 4u << 20;
constexpr std::size_t kOutputBuffer = 1u << 20;
constexpr std::size_t kLongestItem = 1u << 16;

bool IsItemSeparator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Permissions a newly created file gets from the process's umask, read without changing it.
mode_t NewFileMode() {
  static const mode_t mode = [] {
    mode_t mask = 022;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("Umask:", 0) == 0) {
        mask = static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
        break;
      }
    }
    return static_cast<mode_t>(0666 & ~mask);
  }();
  return mode;
}

}  // namespace

std::string HiddenNameBeside(const std::filesystem::path& target, std::string_view suffix) {
  const std::filesystem::path folder = target.parent_path();
  const long longest = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
  const std::size_t limit = longest > 0 ? static_cast<std::size_t>(longest) : 255;
  std::string name = target.filename().string();
  // A legal name of nearly the longest length must still get a temporary: shorten its copy.
  const std::size_t room = limit > suffix.size() + 1 ? limit - suffix.size() - 1 : 1;
  if (name.size() > room) name.resize(room);
  return (folder.empty() ? std::string() : folder.string() + "/") + "." + name + std::string(suffix);
}

std::optional<mode_t> ModeOf(const std::filesystem::path& target) {
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
  return std::nullopt;
}

void SyncFolderOf(const std::filesystem::path& target) {
  const std::filesystem::path folder = target.parent_path();
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

void StopHereWhenAsked(int point) {
  // Lets the tests kill a writer between its steps and look at what a crash leaves behind.
  static const int asked = [] {
    const char* v = std::getenv("HILVAN_TEST_KILL_AT");
    return v ? std::atoi(v) : 0;
  }();
  if (asked == point) ::raise(SIGKILL);
}

std::string CreateErrorText(int err, const std::filesystem::path& target) {
  if (err == ENOENT || err == ENOTDIR) {
    const std::filesystem::path folder = target.parent_path();
    std::error_code ec;
    if (!folder.empty() && !std::filesystem::is_directory(folder, ec))
      return "The folder " + folder.string() + " does not exist: " + target.string();
  }
  return FileErrorText(err, target);
}

std::string FileErrorText(int err, const std::filesystem::path& path) {
  std::string what;
  switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case EISDIR:
      what = "Invalid filename";
      break;
    case EACCES:
    case EPERM:
    case EROFS:
      what = "File access denied";
      break;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      what = "Disk full";
      break;
    default:
      what = std::strerror(err);
  }
  return what + ": " + path.string();
}

// ---------------------------------------------------------------------------------------------

InputFile::InputFile(const std::filesystem::path& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) throw Error("File not found: " + path.string());
    if (err == EACCES || err == EPERM) throw Error("File access denied: " + path.string());
    throw Error("Cannot open file: " + path.string() + " (" + std::strerror(err) + ")");
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    const bool folder = S_ISDIR(st.st_mode);
    ::close(fd_);
    fd_ = -1;
    if (folder) throw Error("Cannot open file: " + path.string() + " (it is a folder)");
    // Pipes and devices have no size to check against; accept them only as regular files.
    throw Error("Cannot open file: " + path.string() + " (not a regular file)");
  }
  size_ = static_cast<std::uint64_t>(st.st_size);
  buf_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kInputBuffer, std::max<std::uint64_t>(size_, 4096))));
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool InputFile::Fill() {
  if (eof_) return false;
  if (pos_ > 0) {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);
  for (;;) {
    const ssize_t got = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw Error("Cannot read file: " + path_.string() + " (" + std::strerror(errno) + ")");
    }
    if (got == 0) {
      eof_ = true;
      return false;
    }
    end_ += static_cast<std::size_t>(got);
    return true;
  }
}

bool InputFile::ReadLine(std::string& line) {
  line.clear();
  bool any = false;
  for (;;) {
    if (pos_ == end_ && !Fill()) return any;
    any = true;
    const char* begin = buf_.data() + pos_;
    const char* stop = buf_.data() + end_;
    const char* p = begin;
    while (p != stop && *p != '\n' && *p != '\r') ++p;
    line.append(begin, p);
    pos_ += static_cast<std::size_t>(p - begin);
    if (p == stop) continue;
    const char ending = *p;
    ++pos_;
    if (ending == '\r') {
      if (pos_ == end_) Fill();
      if (pos_ < end_ && buf_[pos_] == '\n') ++pos_;
    }
    return true;
  }
}

bool InputFile::NextItem(std::string_view& item) {
  for (;;) {
    while (pos_ < end_ && IsItemSeparator(buf_[pos_])) ++pos_;
    if (pos_ < end_) break;
    if (!Fill()) return false;
  }
  std::size_t p = pos_;
  for (;;) {
    while (p < end_ && !IsItemSeparator(buf_[p])) ++p;
    // No number is this long; hand it back as it is and let the caller refuse it.
    if (p < end_ || eof_ || p - pos_ > kLongestItem) break;
    const std::size_t offset = p - pos_;
    const bool more = Fill();  // moves the item to the front of the buffer
    p = pos_ + offset;
    if (!more) break;
  }
  item = std::string_view(buf_.data() + pos_, p - pos_);
  pos_ = p;
  return true;
}

bool InputFile::ReadExact(void* dst, std::size_t n) {
  char* out = static_cast<char*>(dst);
  const std::size_t buffered = std::min(n, end_ - pos_);
  std::memcpy(out, buf_.data() + pos_, buffered);
  pos_ += buffered;
  out += buffered;
  n -= buffered;
  while (n > 0) {
    const ssize_t got = ::read(fd_, out, n);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw Error("Cannot read file: " + path_.string() + " (" + std::strerror(errno) + ")");
    }
    if (got == 0) {
      eof_ = true;
      return false;
    }
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------

OutputFile::OutputFile(std::filesystem::path target) : target_(std::move(target)) {
  const std::filesystem::path folder = target_.parent_path();
  std::string name = target_.filename().string();
  if (name.empty()) throw Error(FileErrorText(EISDIR, target_));
  // Preferably an unnamed file in the target's folder: it disappears by itself when the process dies
  // before the commit, which names it (through /proc) and renames it into place.
  if (::access("/proc/self/fd", X_OK) == 0) {
    fd_ = ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, NewFileMode());
    if (fd_ >= 0) {
      unnamed_ = true;
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      throw Error(CreateErrorText(errno, target_));
    }
  }
  if (fd_ < 0) {
    // Hidden, unique per writer: concurrent writers of the same target never share a temporary.
    std::string pattern = HiddenNameBeside(target_, ".XXXXXX");
    fd_ = ::mkstemp(pattern.data());
    if (fd_ < 0) {
      const int err = errno;
      throw Error(CreateErrorText(err == EINVAL ? ENOENT : err, target_));
    }
    temp_ = pattern;
    ::fchmod(fd_, NewFileMode());
  }
  buf_.resize(kOutputBuffer);
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
}

void OutputFile::Fail(int err) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  throw Error(FileErrorText(err, target_));
}

void OutputFile::Flush() {
  const char* p = buf_.data();
  std::size_t left = used_;
  while (left > 0) {
    const ssize_t put = ::write(fd_, p, left);
    if (put < 0) {
      if (errno == EINTR) continue;
      Fail(errno);
    }
    if (put == 0) Fail(ENOSPC);
    p += put;
    left -= static_cast<std::size_t>(put);
  }
  used_ = 0;
}

char* OutputFile::Reserve(std::size_t n) {
  if (buf_.size() - used_ < n) Flush();
  return buf_.data() + used_;
}

void OutputFile::Write(const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    if (used_ == buf_.size()) Flush();
    const std::size_t part = std::min(n, buf_.size() - used_);
    std::memcpy(buf_.data() + used_, p, part);
    used_ += part;
    p += part;
    n -= part;
  }
}

void OutputFile::Finish() {
  Flush();
  // On disk before it is renamed into place, so that a crash cannot leave a named, empty file.
  if (::fsync(fd_) != 0 && errno != EINVAL) Fail(errno);
  earlierMode_ = ModeOf(target_);
  if (unnamed_) return;  // stays open: Commit names it and closes it
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) Fail(errno);
}

std::string LinkBeside(const std::string& source, const std::filesystem::path& target) {
  for (unsigned n = 0;; ++n) {
    std::string suffix(1, '.');
    suffix.append(std::to_string(::getpid())).append(1, '.').append(std::to_string(n));
    std::string candidate = HiddenNameBeside(target, suffix);
    if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) return candidate;
    if (errno != EEXIST || n > 1000) return {};
  }
}

void OutputFile::Commit() {
  if (unnamed_ && temp_.empty()) {
    // A hidden name beside the target first (a link cannot replace a file), then the rename.
    temp_ = LinkBeside("/proc/self/fd/" + std::to_string(fd_), target_);
    if (temp_.empty()) Fail(errno);
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) Fail(errno);
  }
  if (earlierMode_) ::chmod(temp_.c_str(), *earlierMode_);
  if (::rename(temp_.c_str(), target_.c_str()) != 0) throw Error(FileErrorText(errno, target_));
  committed_ = true;
  if (syncFolder_) SyncFolderOf(target_);
}

// ---------------------------------------------------------------------------------------------

PendingFile::PendingFile(std::filesystem::path target) : target_(std::move(target)) {
  const std::filesystem::path folder = target_.parent_path();
  if (target_.filename().empty()) throw Error(FileErrorText(EISDIR, target_));
  if (::access("/proc/self/fd", X_OK) == 0) {
    fd_ = ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      libraryName_ = "/proc/self/fd/" + std::to_string(fd_);
      return;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) throw Error(CreateErrorText(errno, target_));
  }
  std::string pattern = HiddenNameBeside(target_, ".XXXXXX");
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) throw Error(CreateErrorText(errno == EINVAL ? ENOENT : errno, target_));
  // mkstemp makes the file private; give it the mode a new file gets.
  ::fchmod(fd, NewFileMode());
  ::close(fd);
  temp_ = pattern;
  libraryName_ = temp_;
}

PendingFile::~PendingFile() {
  if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
  if (fd_ >= 0) ::close(fd_);
}

void PendingFile::Commit() {
  {
    // On disk before it takes the target's name.
    const int fd = fd_ >= 0 ? fd_ : ::open(temp_.c_str(), O_RDONLY | O_CLOEXEC);
    const bool synced = fd >= 0 && ::fsync(fd) == 0;
    const int err = errno;
    if (fd >= 0 && fd != fd_) ::close(fd);
    if (!synced) throw Error(FileErrorText(err, target_));
  }
  if (fd_ >= 0) {
    temp_ = LinkBeside(libraryName_, target_);
    if (temp_.empty()) throw Error(FileErrorText(errno, target_));
    ::close(fd_);
    fd_ = -1;
  }
  if (const auto mode = ModeOf(target_)) ::chmod(temp_.c_str(), *mode);
  if (::rename(temp_.c_str(), target_.c_str()) != 0) throw Error(FileErrorText(errno, target_));
  committed_ = true;
  SyncFolderOf(target_);
}

// ---------------------------------------------------------------------------------------------

namespace {

// What a lock file holds once taken: tells our lock files from other hidden files named alike.
constexpr std::string_view kLockMark = "hilvan output lock\n";

// The lock files this process holds, by name, with how many OutputLocks share each.
struct HeldLocks {
  std::mutex mutex;
  std::map<std::string, std::pair<int, int>> byName;  // name -> (descriptor, holders)
};

HeldLocks& Held() {
  static HeldLocks held;
  return held;
}

// A locked descriptor of the lock file `name` of `output`.
int TakeLock(const std::string& name, const std::filesystem::path& output) {
  for (;;) {
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw Error(CreateErrorText(errno, output));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK) {
        throw Error("Another run is writing " + output.string() + "; try again when it has finished");
      }
      throw Error(FileErrorText(err, output));
    }
    // The holder before us may have removed the file between our open and our lock: then the lock
    // is on a file nobody else will find, and we start again.
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) == 0 && ::stat(name.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      // Marks the file as ours, so that once its holder is gone (killed) a later run may remove it.
      if (held.st_size != static_cast<off_t>(kLockMark.size())) {
        [[maybe_unused]] const ssize_t put = ::pwrite(fd, kLockMark.data(), kLockMark.size(), 0);
      }
      return fd;
    }
    ::close(fd);
  }
}

// Removes the lock files in `folder` that no run holds any more: a run that was killed leaves its
// lock file behind (the kernel drops the lock, not the name). Only files with our mark are taken,
// each removed while locked, as a run lets its own go: whoever opened it meanwhile finds it gone
// once locked, and starts again.
void RemoveStaleLocks(const std::string& folder, const std::string& own) {
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view leaf = entry->d_name;
    if (leaf.size() <= 6 || leaf.front() != '.' || !leaf.ends_with(".lock")) continue;
    const std::string name = (folder.empty() ? std::string() : folder + "/") + std::string(leaf);
    if (name == own) continue;
    const int fd = ::open(name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat held {};
    std::array<char, kLockMark.size() + 1> text{};
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_size == static_cast<off_t>(kLockMark.size()) &&
        ::pread(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(kLockMark.size()) &&
        std::string_view(text.data(), kLockMark.size()) == kLockMark && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      struct stat named {};
      if (::stat(name.c_str(), &named) == 0 && held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
        ::unlink(name.c_str());
      }
    }
    ::close(fd);
  }
  ::closedir(dir);
}

}  // namespace

OutputLock::OutputLock(const std::filesystem::path& output) : name_(HiddenNameBeside(output, ".lock")) {
  HeldLocks& held = Held();
  const std::lock_guard<std::mutex> guard(held.mutex);
  if (const auto it = held.byName.find(name_); it != held.byName.end()) {
    ++it->second.second;
  } else {
    held.byName.emplace(name_, std::make_pair(TakeLock(name_, output), 1));
    RemoveStaleLocks(output.parent_path().string(), name_);
  }
}

OutputLock::~OutputLock() {
  HeldLocks& held = Held();
  const std::lock_guard<std::mutex> guard(held.mutex);
  const auto it = held.byName.find(name_);
  if (it == held.byName.end() || --it->second.second > 0) return;
  // Removed while still held: whoever opened it meanwhile finds it gone once locked, and starts again.
  ::unlink(name_.c_str());
  ::close(it->second.first);
  held.byName.erase(it);
}

}  // namespace hilvan
