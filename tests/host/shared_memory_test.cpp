/*
 * Tests a registry that hands out one zeroed, aligned block per 16-byte key. The first GetOrCreate
 * for a key creates the block, later calls whose key bytes are equal return that same block, and
 * Find only looks one up. The tests expect each of their GetOrCreate calls, failing or not, to
 * appear in Requests in call order, and ClearRequests to empty that log while the blocks stay.
 * Misuse is reported through ErrorLog, whose Take returns and drains the messages.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "error_log.h"
#include "host/quarl_host.h"

namespace quarl::host {
namespace {

using test::ErrorLog;

// Copies exactly 16 bytes, so text must have at least that many; each literal passed here is 16
// characters, and its terminator is not copied.
std::array<uint8_t, 16> KeyFrom(const char* text) {
  std::array<uint8_t, 16> key{};
  std::memcpy(key.data(), text, 16);
  return key;
}

TEST(HostSharedMemory, SameKeySameZeroedBlock) {
  ErrorLog errors;
  SharedMemory shared;
  const auto a = KeyFrom("quarl.alloctable");
  const auto b = KeyFrom("quarl.alloctablf");  // differs in the last byte only

  EXPECT_EQ(shared.Find(a.data()), nullptr);
  auto* block = static_cast<uint8_t*>(shared.GetOrCreate(a.data(), 4096, 256));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 256, 0u);
  EXPECT_TRUE(std::all_of(block, block + 4096, [](uint8_t v) { return v == 0; }));
  block[4095] = 7;

  const auto copy = a;  // the key is compared by value, not by address
  EXPECT_EQ(shared.GetOrCreate(copy.data(), 4096, 256), block);
  // A request no larger than the block returns it without an error, as the empty log at the end
  // shows.
  EXPECT_EQ(shared.GetOrCreate(a.data(), 16, 16), block);  // smaller requests are fine
  EXPECT_EQ(block[4095], 7);
  void* other = shared.GetOrCreate(b.data(), 64, 16);
  EXPECT_NE(other, block);
  EXPECT_EQ(shared.Find(a.data()), block);
  EXPECT_EQ(shared.Find(b.data()), other);

  // Four calls were made, so index 2 is the 16-byte request and index 3 the one for key b.
  const auto requests = shared.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].key, a);
  EXPECT_EQ(requests[0].size, 4096u);
  EXPECT_EQ(requests[0].alignment, 256u);
  EXPECT_EQ(requests[2].size, 16u);
  EXPECT_EQ(requests[3].key, b);
  shared.ClearRequests();
  EXPECT_TRUE(shared.Requests().empty());
  EXPECT_EQ(shared.Find(a.data()), block);
  EXPECT_TRUE(errors.Take().empty());
}

TEST(HostSharedMemory, MismatchedRequestsAreReported) {
  ErrorLog errors;
  SharedMemory shared;
  const auto key = KeyFrom("0123456789abcdef");
  void* block = shared.GetOrCreate(key.data(), 100, 16);
  // A larger request still gets the existing block, but one message names the requested size, the
  // block's size and the key in hex.
  EXPECT_EQ(shared.GetOrCreate(key.data(), 101, 16), block);
  auto messages = errors.Take();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("size 101"), std::string::npos) << messages[0];
  EXPECT_NE(messages[0].find("only 100 bytes"), std::string::npos) << messages[0];
  EXPECT_NE(messages[0].find("30313233343536373839616263646566"), std::string::npos) << messages[0];

  const auto fresh = KeyFrom("fedcba9876543210");
  // Alignments 24 and 0 are both rejected as not a power of two; neither call creates a block.
  EXPECT_EQ(shared.GetOrCreate(fresh.data(), 64, 24), nullptr);
  EXPECT_EQ(shared.GetOrCreate(fresh.data(), 64, 0), nullptr);
  messages = errors.Take();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_NE(messages[0].find("power of two"), std::string::npos) << messages[0];
  EXPECT_EQ(shared.Find(fresh.data()), nullptr);
}

// Eight threads race on a key that has no block yet; all must receive one block, and all eight
// calls are logged.
TEST(HostSharedMemory, ConcurrentFirstRequestsAgree) {
  SharedMemory shared;
  const auto key = KeyFrom("concurrent-key!!");
  std::vector<void*> blocks(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < blocks.size(); ++t) {
    threads.emplace_back([&, t] { blocks[t] = shared.GetOrCreate(key.data(), 1024, 64); });
  }
  for (std::thread& thread : threads) thread.join();
  for (void* block : blocks) EXPECT_EQ(block, blocks[0]);
  EXPECT_EQ(shared.Requests().size(), blocks.size());
}

}  // namespace
}  // namespace quarl::host
