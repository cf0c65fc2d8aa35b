#pragma once
// Fresh folders, folder snapshots and child processes for the failure tests.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "raster/error.h"

namespace hilvan::robustness {

namespace fs = std::filesystem;

// A fresh folder per test, removed afterwards (a file system mounted on it is detached first).
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "hilvan-robust-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
    fs::permissions(path_, fs::perms(0755));
  }
  ~TempFolder() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const fs::path& path() const { return path_; }
  // Mounts a tmpfs of `bytes` on the folder; false when this process may not mount.
  bool MountSmallFileSystem(std::size_t bytes) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) != 0) return false;
    mounted_ = true;
    return true;
  }

 private:
  fs::path path_;
  bool mounted_ = false;
};

inline std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every file of a folder (hidden ones included) with its size and a checksum of its bytes, short
// enough to read in a failure message.
inline std::map<std::string, std::string> Snapshot(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string bytes = ReadAll(e.path());
    std::uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (const unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
    files[e.path().filename().string()] = std::to_string(bytes.size()) + " bytes, " + std::to_string(h);
  }
  return files;
}

// What happened to a piece of work run in a child process.
struct ChildOutcome {
  bool ran = false;        // the child could be started and set up
  bool finished = false;   // it returned (with or without an error)
  bool killed = false;     // a signal ended it
  int signal = 0;
  std::string message;     // the Error's text, empty when none was thrown
  std::string setupFailure;
};

// Runs `work` in a child process after `setup` (which returns an empty text or why it failed), and
// reports how it ended. The message travels back through a pipe.
inline ChildOutcome RunInChild(const std::function<std::string()>& setup, const std::function<void()>& work) {
  ChildOutcome out;
  int fds[2];
  if (::pipe(fds) != 0) return out;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    auto send = [&](char kind, const std::string& text) {
      const std::string packet = std::string(1, kind) + text;
      (void)!::write(fds[1], packet.data(), packet.size());
    };
    const std::string failed = setup();
    if (!failed.empty()) {
      send('S', failed);
      ::_exit(0);
    }
    try {
      work();
      send('R', "");
    } catch (const Error& e) {
      send('R', e.what());
    } catch (const std::exception& e) {
      send('X', e.what());
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  out.ran = true;
  if (WIFSIGNALED(status)) {
    out.killed = true;
    out.signal = WTERMSIG(status);
  }
  if (!got.empty() && got[0] == 'S') {
    out.ran = false;
    out.setupFailure = got.substr(1);
  } else if (!got.empty()) {
    out.finished = true;
    out.message = got[0] == 'X' ? "unexpected exception: " + got.substr(1) : got.substr(1);
  }
  return out;
}

// Setup steps for RunInChild.
inline std::string BecomeNobody() {
  if (::getuid() != 0) return "";  // already unprivileged: folder permissions apply as they are
  if (::setgid(65534) != 0 || ::setuid(65534) != 0) return "cannot switch to the user nobody";
  return "";
}

inline std::function<std::string()> LimitFileSize(rlim_t bytes, bool ignoreSignal) {
  return [bytes, ignoreSignal]() -> std::string {
    if (ignoreSignal) ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{bytes, bytes};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return "cannot limit the file size";
    return "";
  };
}

}  // namespace hilvan::robustness
