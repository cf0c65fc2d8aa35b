#include "mpi/mpi_exchange.h"

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "raster/cores.h"
#include "raster/error.h"

namespace hilvan::mpi {

namespace {

// Whether the user chose Open MPI's messaging layer (pml) or its network library (mtl): in the
// environment, as mpirun's --mca sets it, or in the parameter files Open MPI reads. A file's list
// of components left out ("pml = ^ucx", as Debian ships) chooses none.
bool TransportChosen() {
  for (const char* name : {"OMPI_MCA_pml", "OMPI_MCA_mtl", "OMPI_MCA_mca_base_param_files"})
    if (std::getenv(name)) return true;
  std::vector<std::string> files = {"/etc/openmpi/openmpi-mca-params.conf"};
  if (const char* home = std::getenv("HOME")) files.push_back(std::string(home) + "/.openmpi/mca-params.conf");
  for (const std::string& file : files) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      const std::size_t at = line.find_first_not_of(" \t");
      if (at == std::string::npos) continue;
      const std::string_view setting = std::string_view(line).substr(at);
      if (!setting.starts_with("pml") && !setting.starts_with("mtl")) continue;
      const std::size_t eq = setting.find('=');
      if (eq == std::string_view::npos || setting.substr(3, eq - 3).find_first_not_of(" \t") != std::string_view::npos)
        continue;  // another parameter whose name starts so
      const std::size_t value = setting.find_first_not_of(" \t", eq + 1);
      if (value != std::string_view::npos && setting[value] != '^') return true;
    }
  }
  return false;
}

// With every process of the job on this node, Open MPI's messages go through shared memory, so
// its layer for cluster networks is left out: probing for their hardware (Omni-Path and the like)
// took 0.2 s of every start, on a run of 8 s. What the user chose stands. Open MPI's launcher says how many processes there are and how many share the node; a
// program started without a launcher is the only one.
void PreferSharedMemoryOnOneNode() {
  const char* all = std::getenv("OMPI_COMM_WORLD_SIZE");
  const char* here = std::getenv("OMPI_COMM_WORLD_LOCAL_SIZE");
  bool oneNode = all && here && std::string_view(all) == here;
  if (!all) {
    oneNode = true;
    for (const char* name : {"PMIX_RANK", "PMI_RANK", "SLURM_PROCID"}) oneNode = oneNode && !std::getenv(name);
  }
  if (oneNode && !TransportChosen()) setenv("OMPI_MCA_pml", "ob1", 0);
}

}  // namespace

Session::Session(int* argc, char*** argv) {
  PreferSharedMemoryOnOneNode();
  // The engine's threads never call MPI at once, but not always from the thread that started it.
  int provided = 0;
  MPI_Init_thread(argc, argv, MPI_THREAD_SERIALIZED, &provided);
  if (provided < MPI_THREAD_SERIALIZED) {
    std::fprintf(stderr, "This MPI library cannot be called from more than one thread\n");
    MPI_Abort(MPI_COMM_WORLD, 1);
  }
}

Session::~Session() { MPI_Finalize(); }

int ProcessesOnThisNode(MPI_Comm comm) {
  MPI_Comm node = MPI_COMM_NULL;
  MPI_Comm_split_type(comm, MPI_COMM_TYPE_SHARED, 0, MPI_INFO_NULL, &node);
  int local = 1;
  MPI_Comm_size(node, &local);
  MPI_Comm_free(&node);
  return local;
}

MpiExchange::MpiExchange(MPI_Comm comm, std::size_t roundBytes)
    : comm_(comm), roundBytes_(std::clamp<std::size_t>(roundBytes, 1, INT_MAX)) {
  MPI_Comm_rank(comm_, &rank_);
  MPI_Comm_size(comm_, &size_);
  heard_.assign(static_cast<std::size_t>(size_), 0);
  early_ = taken_ = heard_;
  // More processes on the node than the cores this one may use: one that waits gives its core away
  // at once, to the others that work.
  crowded_ = ProcessesOnThisNode(comm_) > static_cast<int>(Cores());
}

namespace {
// Progress counts and messages have tags of their own: the collectives never match them.
constexpr int kProgressTag = 26001;
constexpr int kMessageTag = 26002;
constexpr auto kProgressEvery = std::chrono::milliseconds(200);
// A message of Send (the output's tiles, after the routing): its length, then its bytes in pieces
// whose counts are ints.
constexpr int kLengthTag = 26003;
constexpr int kPieceTag = 26004;
// How long a polling call sleeps between two looks: short beside the making of a tile.
constexpr auto kPollEvery = std::chrono::microseconds(200);

void Complete(MPI_Request& request) {
  for (;;) {
    int done = 0;
    MPI_Test(&request, &done, MPI_STATUS_IGNORE);
    if (done) return;
    std::this_thread::sleep_for(kPollEvery);
  }
}
}  // namespace

std::uint64_t MpiExchange::ShareProgress(std::uint64_t done) {
  if (rank_ != 0) {
    const auto now = std::chrono::steady_clock::now();
    if (done == sending_[1] || now - lastSent_ < kProgressEvery) return done;
    int free = 1;
    if (request_ != MPI_REQUEST_NULL) MPI_Test(&request_, &free, MPI_STATUS_IGNORE);
    if (!free) return done;  // the last one is still on its way
    sending_[0] = step_;
    sending_[1] = done;
    lastSent_ = now;
    ++sent_;
    MPI_Isend(sending_, 2, MPI_UINT64_T, 0, kProgressTag, comm_, &request_);
    return done;
  }
  for (;;) {
    int waiting = 0;
    MPI_Status status;
    MPI_Iprobe(MPI_ANY_SOURCE, kProgressTag, comm_, &waiting, &status);
    if (!waiting) break;
    TakeCount(status.MPI_SOURCE);
  }
  std::uint64_t all = done;
  for (int p = 1; p < size_; ++p) all += heard_[static_cast<std::size_t>(p)];
  return all;
}

void MpiExchange::TakeCount(int from) {
  std::uint64_t count[2];
  MPI_Recv(count, 2, MPI_UINT64_T, from, kProgressTag, comm_, MPI_STATUS_IGNORE);
  const auto p = static_cast<std::size_t>(from);
  ++taken_[p];
  (count[0] == step_ ? heard_ : early_)[p] = count[1];
}

void MpiExchange::EndProgress() {
  // Every count of the step is taken, so that none is left for the end of MPI. All of them wait
  // here for process 0 (a gather would let the others run on): a count sent meanwhile is of the
  // next step, never of one later.
  if (request_ != MPI_REQUEST_NULL) MPI_Wait(&request_, MPI_STATUS_IGNORE);
  std::vector<std::uint64_t> sent(static_cast<std::size_t>(size_));
  MPI_Allgather(&sent_, 1, MPI_UINT64_T, sent.data(), 1, MPI_UINT64_T, comm_);
  if (rank_ == 0) {
    for (int p = 1; p < size_; ++p) {
      while (taken_[static_cast<std::size_t>(p)] < sent[static_cast<std::size_t>(p)]) TakeCount(p);
    }
  }
  ++step_;
  heard_ = std::exchange(early_, std::vector<std::uint64_t>(static_cast<std::size_t>(size_), 0));
  sending_[1] = 0;
  lastSent_ = {};
}

std::vector<std::vector<std::byte>> MpiExchange::AllToAll(std::vector<std::vector<std::byte>> outgoing) {
  const auto processes = static_cast<std::size_t>(size_);
  const auto self = static_cast<std::size_t>(rank_);
  if (outgoing.size() != processes) {
    throw std::logic_error("AllToAll needs one buffer per process: " + std::to_string(outgoing.size()) + " for " +
                           std::to_string(size_));
  }
  std::vector<std::uint64_t> sendCounts(processes), recvCounts(processes);
  for (std::size_t q = 0; q < processes; ++q) sendCounts[q] = outgoing[q].size();
  MPI_Alltoall(sendCounts.data(), 1, MPI_UINT64_T, recvCounts.data(), 1, MPI_UINT64_T, comm_);

  std::vector<std::vector<std::byte>> incoming(processes);
  for (std::size_t q = 0; q < processes; ++q) {
    if (q != self) incoming[q].resize(recvCounts[q]);
  }
  incoming[self] = std::move(outgoing[self]);
  sendCounts[self] = recvCounts[self] = 0;

  // Each round moves up to `perPair` bytes of every buffer, so that a round's counts and offsets
  // stay ints; as many rounds as the longest buffer of any process needs.
  const std::uint64_t perPair = std::max<std::uint64_t>(1, roundBytes_ / processes);
  std::uint64_t longest = 0;
  for (std::size_t q = 0; q < processes; ++q) longest = std::max({longest, sendCounts[q], recvCounts[q]});
  MPI_Allreduce(MPI_IN_PLACE, &longest, 1, MPI_UINT64_T, MPI_MAX, comm_);
  const std::uint64_t rounds = (longest + perPair - 1) / perPair;

  std::vector<int> sc(processes), sd(processes), rc(processes), rd(processes);
  std::vector<std::byte> sendBuf, recvBuf;
  const auto chunk = [&](std::uint64_t total, std::uint64_t offset) {
    return static_cast<int>(offset >= total ? 0 : std::min(perPair, total - offset));
  };
  for (std::uint64_t round = 0; round < rounds; ++round) {
    const std::uint64_t offset = round * perPair;
    int sendTotal = 0, recvTotal = 0;
    for (std::size_t q = 0; q < processes; ++q) {
      sc[q] = chunk(sendCounts[q], offset);
      sd[q] = sendTotal;
      sendTotal += sc[q];
      rc[q] = chunk(recvCounts[q], offset);
      rd[q] = recvTotal;
      recvTotal += rc[q];
    }
    sendBuf.resize(static_cast<std::size_t>(sendTotal));
    recvBuf.resize(static_cast<std::size_t>(recvTotal));
    for (std::size_t q = 0; q < processes; ++q) {
      if (sc[q] > 0) std::memcpy(sendBuf.data() + sd[q], outgoing[q].data() + offset, static_cast<std::size_t>(sc[q]));
    }
    MPI_Alltoallv(sendBuf.data(), sc.data(), sd.data(), MPI_BYTE, recvBuf.data(), rc.data(), rd.data(), MPI_BYTE,
                  comm_);
    for (std::size_t q = 0; q < processes; ++q) {
      if (rc[q] > 0) std::memcpy(incoming[q].data() + offset, recvBuf.data() + rd[q], static_cast<std::size_t>(rc[q]));
    }
  }
  return incoming;
}

void MpiExchange::Send(int to, const std::vector<std::byte>& bytes) {
  std::uint64_t length = bytes.size();
  MPI_Request request = MPI_REQUEST_NULL;
  MPI_Issend(&length, 1, MPI_UINT64_T, to, kLengthTag, comm_, &request);
  Complete(request);
  for (std::uint64_t at = 0; at < length; at += roundBytes_) {
    const int count = static_cast<int>(std::min<std::uint64_t>(roundBytes_, length - at));
    // Synchronous: done only once the receiver has the bytes, whatever the library buffers.
    MPI_Issend(bytes.data() + at, count, MPI_BYTE, to, kPieceTag, comm_, &request);
    Complete(request);
  }
}

std::optional<tiled::Exchange::Message> MpiExchange::Receive(std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  MPI_Status status;
  for (;;) {
    int waiting = 0;
    MPI_Iprobe(MPI_ANY_SOURCE, kLengthTag, comm_, &waiting, &status);
    if (waiting) break;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(kPollEvery);
  }
  Message m;
  m.from = status.MPI_SOURCE;
  std::uint64_t length = 0;
  MPI_Recv(&length, 1, MPI_UINT64_T, m.from, kLengthTag, comm_, MPI_STATUS_IGNORE);
  m.bytes.resize(length);
  for (std::uint64_t at = 0; at < length; at += roundBytes_) {
    const int count = static_cast<int>(std::min<std::uint64_t>(roundBytes_, length - at));
    MPI_Request request = MPI_REQUEST_NULL;
    MPI_Irecv(m.bytes.data() + at, count, MPI_BYTE, m.from, kPieceTag, comm_, &request);
    Complete(request);
  }
  return m;
}

void MpiExchange::FreeSent() {
  std::erase_if(onTheWay_, [](Sending& s) {
    int gone = 0;
    MPI_Test(&s.request, &gone, MPI_STATUS_IGNORE);
    return gone != 0;
  });
}

void MpiExchange::Post(int to, std::vector<std::byte> bytes) {
  if (to < 0 || to >= size_ || to == rank_) throw std::logic_error("A message to process " + std::to_string(to));
  if (bytes.size() > static_cast<std::size_t>(INT_MAX))
    throw std::logic_error("A message of " + std::to_string(bytes.size()) + " bytes");
  FreeSent();
  onTheWay_.push_back({MPI_REQUEST_NULL, std::move(bytes)});
  Sending& s = onTheWay_.back();
  MPI_Isend(s.bytes.data(), static_cast<int>(s.bytes.size()), MPI_BYTE, to, kMessageTag, comm_, &s.request);
  ++posted_;
}

bool MpiExchange::Take(int& from, std::vector<std::byte>& bytes) {
  int waiting = 0;
  MPI_Status status;
  MPI_Iprobe(MPI_ANY_SOURCE, kMessageTag, comm_, &waiting, &status);
  if (!waiting) return false;
  int count = 0;
  MPI_Get_count(&status, MPI_BYTE, &count);
  from = status.MPI_SOURCE;
  bytes.resize(static_cast<std::size_t>(count));
  MPI_Recv(bytes.data(), count, MPI_BYTE, from, kMessageTag, comm_, MPI_STATUS_IGNORE);
  ++received_;
  return true;
}

// Why a wave that finds every process waiting and no message on its way ends the work apart: a
// process joins a wave only while it waits, and tells whether it took a message since it joined
// the wave before. Say every process tells it took none. All joined the wave before ahead of the
// first to join this one; since then each waited throughout (only a message sets a process to
// work), so posted and took nothing, and its counts then are those it tells now. Had any message
// been on its way then, the sums of posted and taken would differ. So at that time every process
// waited with nothing on its way, and none can ever be woken again.
tiled::Exchange::Idle MpiExchange::AwaitMessage(bool done) {
  const auto since = std::chrono::steady_clock::now();
  for (;;) {
    int waiting = 0;
    MPI_Iprobe(MPI_ANY_SOURCE, kMessageTag, comm_, &waiting, MPI_STATUS_IGNORE);
    if (waiting) return Idle::Message;
    if (wave_ == MPI_REQUEST_NULL) {
      const bool quiet = joined_ && received_ == receivedAtWave_;
      joined_ = true;
      receivedAtWave_ = received_;
      waveIn_[0] = posted_;
      waveIn_[1] = received_;
      waveIn_[2] = quiet ? 0 : 1;
      waveIn_[3] = done ? 0 : 1;
      MPI_Iallreduce(waveIn_, waveOut_, 4, MPI_UINT64_T, MPI_SUM, comm_, &wave_);
    }
    int over = 0;
    MPI_Test(&wave_, &over, MPI_STATUS_IGNORE);
    if (over) {
      if (waveOut_[2] == 0 && waveOut_[0] == waveOut_[1]) {
        // Every message has been taken, so every one has gone.
        for (Sending& s : onTheWay_) MPI_Wait(&s.request, MPI_STATUS_IGNORE);
        onTheWay_.clear();
        joined_ = false;
        return waveOut_[3] == 0 ? Idle::AllDone : Idle::AllWaiting;
      }
      continue;  // the next wave at once: this process still waits
    }
    // A message mostly comes within a few milliseconds: until then look again at once; after that,
    // or at once when the processes are more than the cores, look less often. No giving way while
    // looking at once: what would take the core is the process's own thread of early results,
    // for a slice far longer than the wait.
    if (crowded_ || std::chrono::steady_clock::now() - since >= std::chrono::milliseconds(2)) {
      timespec pause{0, 20000};
      nanosleep(&pause, nullptr);
    }
  }
}

void MpiExchange::Agree(const std::string& failure) {
  int lowest = failure.empty() ? size_ : rank_;
  MPI_Allreduce(MPI_IN_PLACE, &lowest, 1, MPI_INT, MPI_MIN, comm_);
  if (lowest == size_) return;
  // A message is a line or a few; a runaway one is cut rather than sent whole.
  constexpr std::size_t kLongest = 1 << 16;
  std::string message = rank_ == lowest ? failure.substr(0, kLongest) : std::string();
  int length = static_cast<int>(message.size());
  MPI_Bcast(&length, 1, MPI_INT, lowest, comm_);
  message.resize(static_cast<std::size_t>(length));
  MPI_Bcast(message.data(), length, MPI_CHAR, lowest, comm_);
  throw AgreedFailure(message);
}

}  // namespace hilvan::mpi
