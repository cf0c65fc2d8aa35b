#pragma once
// What every harness shares: a private scratch folder in memory, files written from the fuzz
// input, and the split of one input into a header part and a data part.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace hilvan::fuzz {

// One folder per process under /dev/shm (RAM), removed when the process ends normally.
inline const std::filesystem::path& Scratch() {
  static const std::filesystem::path folder = [] {
    std::string pattern = std::filesystem::exists("/dev/shm") ? "/dev/shm/hilvan-fuzz-XXXXXX" : "/tmp/hilvan-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data())) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(Scratch(), ec);
    });
    return std::filesystem::path(pattern);
  }();
  return folder;
}

inline std::filesystem::path WriteScratchFile(const std::string& name, std::string_view bytes) {
  const std::filesystem::path path = Scratch() / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) std::abort();
  return path;
}

inline void RemoveScratchFile(const std::string& name) {
  std::error_code ec;
  std::filesystem::remove(Scratch() / name, ec);
}

// Header and data of one input: the text before the first separator is the header, the bytes
// after it the data file. Without a separator the data file is empty.
constexpr std::string_view kSeparator{"\0DATA\0", 6};

struct Parts {
  std::string_view header;
  std::string_view data;
};

inline Parts SplitInput(std::string_view input) {
  const std::size_t at = input.find(kSeparator);
  if (at == std::string_view::npos) return {input, {}};
  return {input.substr(0, at), input.substr(at + kSeparator.size())};
}

// Text data may legally ask for a huge grid of zeros (missing cells read as 0); such inputs are
// skipped so the fuzzer looks for faults rather than measuring allocation.
constexpr std::uint64_t kMaxTextCells = std::uint64_t{1} << 20;

[[noreturn]] inline void Fault(const char* what) {
  // A broken invariant: abort so libFuzzer keeps the input.
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

}  // namespace hilvan::fuzz
