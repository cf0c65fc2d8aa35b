// The MPI exchange under a real mpirun: every test runs on every process of the job, in the same
// order, as the tiled engine calls the exchange. Only EXPECT_ checks: a process leaving a test
// early would leave the others waiting in the next collective call.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mpi/mpi_exchange.h"

namespace hilvan::mpi {
namespace {

using Buffers = std::vector<std::vector<std::byte>>;

// Bytes that tell sender, receiver and position apart.
std::byte Mark(int from, int to, std::size_t i) { return std::byte((from * 31 + to * 17 + i * 7) & 0xff); }

Buffers Outgoing(int rank, int size, std::size_t (*length)(int from, int to)) {
  Buffers out(static_cast<std::size_t>(size));
  for (int to = 0; to < size; ++to) {
    for (std::size_t i = 0; i < length(rank, to); ++i) out[static_cast<std::size_t>(to)].push_back(Mark(rank, to, i));
  }
  return out;
}

void ExpectReceived(const Buffers& in, int rank, int size, std::size_t (*length)(int from, int to)) {
  ASSERT_EQ(in.size(), static_cast<std::size_t>(size));
  for (int from = 0; from < size; ++from) {
    const auto& got = in[static_cast<std::size_t>(from)];
    ASSERT_EQ(got.size(), length(from, rank)) << "from " << from << " on " << rank;
    for (std::size_t i = 0; i < got.size(); ++i)
      ASSERT_EQ(got[i], Mark(from, rank, i)) << "byte " << i << " from " << from << " on " << rank;
  }
}

struct Pattern {
  const char* name;
  std::size_t (*length)(int from, int to);
};

const Pattern kPatterns[] = {
    // Some pairs empty, the others of different lengths both ways.
    {"uneven", [](int from, int to) -> std::size_t { return static_cast<std::size_t>((from * 7 + to * 3) % 11); }},
    {"all empty", [](int, int) -> std::size_t { return 0; }},
    {"only to itself", [](int from, int to) -> std::size_t { return from == to ? 100 : 0; }},
    // One sender with much more than the others: the rounds go on for the pairs still sending.
    {"one long", [](int from, int to) -> std::size_t { return from == 1 && to != 1 ? 5000 + to : 3; }},
};

TEST(MpiExchange, RankAndSizeAreTheJobs) {
  MpiExchange ex;
  int rank = -1, size = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  EXPECT_EQ(ex.Rank(), rank);
  EXPECT_EQ(ex.Size(), size);
}

// Each pattern in one round and in rounds of a few bytes, as buffers beyond 2 GB are sent.
TEST(MpiExchange, AllToAllDeliversEveryBufferToTheLetter) {
  for (const std::size_t roundBytes : {MpiExchange::kRoundBytes, std::size_t{5}, std::size_t{64}}) {
    MpiExchange ex(MPI_COMM_WORLD, roundBytes);
    for (const Pattern& p : kPatterns) {
      SCOPED_TRACE(std::string(p.name) + ", rounds of " + std::to_string(roundBytes) + " bytes");
      ExpectReceived(ex.AllToAll(Outgoing(ex.Rank(), ex.Size(), p.length)), ex.Rank(), ex.Size(), p.length);
    }
  }
}

TEST(MpiExchange, AllToAllRefusesAWrongNumberOfBuffers) {
  MpiExchange ex;
  EXPECT_THROW(ex.AllToAll(Buffers(static_cast<std::size_t>(ex.Size()) + 1)), std::logic_error);
}

// Which processes fail, and whose message every process must throw.
struct Failures {
  std::vector<int> ranks;
  int expected;
};

TEST(MpiExchange, AgreeThrowsTheLowestRankedFailureEverywhere) {
  MpiExchange ex;
  const int last = ex.Size() - 1;
  const int two = std::min(2, last);
  const Failures cases[] = {
      {{two}, two},
      {{last, two}, two},
      {{1 % ex.Size(), last}, 1 % ex.Size()},
      {{0, 1 % ex.Size(), last}, 0},
  };
  EXPECT_NO_THROW(ex.Agree(""));
  for (const Failures& c : cases) {
    bool fails = false;
    for (const int r : c.ranks) fails = fails || r == ex.Rank();
    const std::string mine = fails ? "Cannot read tile " + std::to_string(ex.Rank()) + " on process " +
                                         std::to_string(ex.Rank()) + std::string(300, '.')
                                   : "";
    try {
      ex.Agree(mine);
      ADD_FAILURE() << "no failure on process " << ex.Rank();
    } catch (const AgreedFailure& e) {
      EXPECT_EQ(std::string(e.what()), "Cannot read tile " + std::to_string(c.expected) + " on process " +
                                           std::to_string(c.expected) + std::string(300, '.'));
    }
  }
  // After failures the job goes on: the next agreement without one returns everywhere.
  EXPECT_NO_THROW(ex.Agree(""));
}

// Process 0 hears the others' counts while they go on apart, without a collective call between;
// once the step ends, a second step starts from nothing, with no count of the first left over.
TEST(MpiExchange, ProcessZeroHearsTheProgressOfAllWithoutWaitingForThem) {
  MpiExchange ex;
  const int size = ex.Size();
  for (const std::uint64_t step : {1000u, 7u}) {
    SCOPED_TRACE("counts of " + std::to_string(step));
    const auto mine = step * static_cast<std::uint64_t>(ex.Rank() + 1);
    const std::uint64_t all = step * static_cast<std::uint64_t>(size) * static_cast<std::uint64_t>(size + 1) / 2;
    if (ex.Rank() == 0) {
      // Asked again and again, as the tiles of process 0 route; the others' counts come in meanwhile.
      std::uint64_t heard = 0;
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (heard != all && std::chrono::steady_clock::now() < giveUp) heard = ex.ShareProgress(mine);
      EXPECT_EQ(heard, all);
    } else {
      EXPECT_EQ(ex.ShareProgress(mine), mine);
    }
    ex.EndProgress();
  }
  // Counts told often, faster than they are sent, are all taken by the end of the step.
  for (std::uint64_t n = 1; n <= 1000; ++n) ex.ShareProgress(n);
  ex.EndProgress();
  EXPECT_NO_THROW(ex.Agree(""));
}

// Every other process streams messages to process 0, some empty, some longer than a piece: each
// arrives whole, from its sender, in the order it was sent; a Receive with nothing on its way
// returns empty-handed after its wait.
TEST(MpiExchange, SendAndReceiveCarryEachMessageWholeAndInOrder) {
  for (const std::size_t roundBytes : {MpiExchange::kRoundBytes, std::size_t{7}}) {
    SCOPED_TRACE("pieces of " + std::to_string(roundBytes) + " bytes");
    MpiExchange ex(MPI_COMM_WORLD, roundBytes);
    const std::size_t lengths[] = {0, 1, 40, 0, 3000};
    const auto message = [](int from, std::size_t k, std::size_t length) {
      std::vector<std::byte> m(length);
      for (std::size_t i = 0; i < length; ++i) m[i] = Mark(from, static_cast<int>(k), i);
      return m;
    };
    if (ex.Rank() == 0) {
      std::vector<std::size_t> next(static_cast<std::size_t>(ex.Size()), 0);
      const std::size_t expected = std::size(lengths) * static_cast<std::size_t>(ex.Size() - 1);
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      for (std::size_t got = 0; got < expected && std::chrono::steady_clock::now() < giveUp;) {
        auto m = ex.Receive(std::chrono::milliseconds(50));
        if (!m) continue;
        ++got;
        std::size_t& k = next[static_cast<std::size_t>(m->from)];
        EXPECT_EQ(m->bytes, message(m->from, k, lengths[k])) << "message " << k << " from " << m->from;
        ++k;
      }
      for (int p = 1; p < ex.Size(); ++p) EXPECT_EQ(next[static_cast<std::size_t>(p)], std::size(lengths)) << p;
      EXPECT_FALSE(ex.Receive(std::chrono::milliseconds(1)).has_value());
    } else {
      for (std::size_t k = 0; k < std::size(lengths); ++k) ex.Send(0, message(ex.Rank(), k, lengths[k]));
    }
    EXPECT_NO_THROW(ex.Agree(""));
  }
}

// Messages between collective calls, as the processes route apart: each process sends every other
// a burst, which must come whole and in order, and a token goes round the ring, each receiver
// passing it on until its hops run out. AwaitMessage must not end the work while the token or any
// message is on its way: when it ends, every process has taken all that was sent. A second time,
// with one process not done, every process hears that not all were.
TEST(MpiExchange, MessagesComeInOrderAndTheWorkEndsOnlyWhenNoneIsOnItsWay) {
  MpiExchange ex;
  const int size = ex.Size(), rank = ex.Rank();
  constexpr std::uint32_t kBurst = 50;
  const auto message = [](std::uint32_t kind, std::uint32_t value) {
    std::vector<std::byte> bytes(8);
    std::memcpy(bytes.data(), &kind, 4);
    std::memcpy(bytes.data() + 4, &value, 4);
    return bytes;
  };
  for (int to = 0; to < size; ++to) {
    if (to == rank) continue;
    for (std::uint32_t i = 0; i < kBurst; ++i) ex.Post(to, message(0, i));
  }
  const std::uint32_t hops = 3 * static_cast<std::uint32_t>(size);
  if (size > 1 && rank == 0) ex.Post(1, message(1, hops));
  std::vector<std::uint32_t> next(static_cast<std::size_t>(size), 0);
  std::uint64_t tokens = 0, passed = 0;
  for (;;) {
    int from = -1;
    std::vector<std::byte> bytes;
    while (ex.Take(from, bytes)) {
      ASSERT_EQ(bytes.size(), 8u);
      std::uint32_t kind, value;
      std::memcpy(&kind, bytes.data(), 4);
      std::memcpy(&value, bytes.data() + 4, 4);
      if (kind == 0) {
        EXPECT_EQ(value, next[static_cast<std::size_t>(from)]++) << "from " << from;
      } else {
        ++tokens;
        if (value > 0) {
          ex.Post((rank + 1) % size, message(1, value - 1));
          ++passed;
        }
      }
    }
    if (ex.AwaitMessage(true) != tiled::Exchange::Idle::Message) break;
  }
  for (int p = 0; p < size; ++p) EXPECT_EQ(next[static_cast<std::size_t>(p)], p == rank ? 0u : kBurst) << "from " << p;
  std::uint64_t allTokens = 0;
  MPI_Allreduce(&tokens, &allTokens, 1, MPI_UINT64_T, MPI_SUM, MPI_COMM_WORLD);
  EXPECT_EQ(allTokens, size > 1 ? hops + 1 : 0u);
  EXPECT_EQ(ex.Posted(), static_cast<std::uint64_t>(size - 1) * kBurst + passed + (size > 1 && rank == 0 ? 1 : 0));
  EXPECT_EQ(ex.AwaitMessage(rank != size - 1), tiled::Exchange::Idle::AllWaiting);
  EXPECT_NO_THROW(ex.Agree(""));
}

}  // namespace
}  // namespace hilvan::mpi

// Processes other than 0 report only their failures, each line marked with the process.
class FailurePrinter final : public ::testing::EmptyTestEventListener {
 public:
  explicit FailurePrinter(int rank) : rank_(rank) {}
  void OnTestPartResult(const ::testing::TestPartResult& r) override {
    if (r.failed())
      std::fprintf(stderr, "[process %d] %s:%d: %s\n", rank_, r.file_name() ? r.file_name() : "?", r.line_number(),
                   r.message());
  }

 private:
  int rank_;
};

int main(int argc, char** argv) {
  hilvan::mpi::Session session(&argc, &argv);
  ::testing::InitGoogleTest(&argc, argv);
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  if (rank != 0) {
    auto& listeners = ::testing::UnitTest::GetInstance()->listeners();
    delete listeners.Release(listeners.default_result_printer());
    listeners.Append(new FailurePrinter(rank));
  }
  return RUN_ALL_TESTS();
}
