// The shared library as a host finds it: exactly the exported names of the
// job list, and the binding routines, static initialisers and initialiser
// reached through those names behave as the host is promised.  Uses only
// dlopen, dlsym and the system's nm.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <quarl/quarl.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/expected_jobs.h"

namespace {

namespace ex = quarl::test::expected;

// The library under test: the one the build made, unless the environment
// names another (as when the suite runs under an emulator).
std::string LibraryPath() {
  // A non-empty QUARL_LIBRARY_PATH wins; when it is unset or empty, the path the build compiled in
  // is used.
  const char* path = std::getenv("QUARL_LIBRARY_PATH");
  return path != nullptr && *path != '\0' ? path : QUARL_NM_LIBRARY;
}

// One line of the job list file, with its four tab-separated columns in header order.
struct TsvRow {
  std::string name;
  std::string identifier;
  std::string set;
  std::string kind;
};

// Uses EXPECT, not ASSERT, so a missing file yields an empty list that the callers' size checks
// then reject. Blank lines are skipped, and a row with fewer columns leaves its later fields
// empty.
std::vector<TsvRow> ReadJobsTsv() {
  std::ifstream in(QUARL_JOBS_TSV);
  EXPECT_TRUE(in) << "cannot read " << QUARL_JOBS_TSV;
  std::vector<TsvRow> rows;
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "name\tidentifier\tset\tkind");
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::istringstream fields(line);
    TsvRow row;
    std::getline(fields, row.name, '\t');
    std::getline(fields, row.identifier, '\t');
    std::getline(fields, row.set, '\t');
    std::getline(fields, row.kind, '\t');
    rows.push_back(row);
  }
  return rows;
}

// The job list file agrees with the public job table.
TEST(Exports, JobListFileMatchesThePublicTable) {
  const std::vector<TsvRow> rows = ReadJobsTsv();
  // Row i is compared with table entry i, so the file's order must match the table's.
  ASSERT_EQ(rows.size(), size_t{QUARL_JOB_COUNT});
  ASSERT_EQ(rows.size(), 191u);
  for (size_t i = 0; i < rows.size(); ++i) {
    const quarl::JobInfo& info = quarl::quarlJobTable[i];
    EXPECT_EQ(rows[i].name, info.name);
    EXPECT_EQ(rows[i].identifier, info.identifier);
    // The binding set is a single character, compared as a one-character string.
    EXPECT_EQ(rows[i].set, std::string(1, info.bindingSet));
    EXPECT_EQ(rows[i].kind, info.singleRun ? "SingleRun" : "ParallelFor");
  }
}

TEST(Exports, ExactlyTheInitializerEntryPointsAndRoutines) {
  // One initializer, plus each identifier, plus two binding routines and two static initialisers
  // per build suffix. That is 1 + 191 * (1 + 4) = 956, so a duplicated identifier would leave the
  // set short.
  std::set<std::string> expected = {"quarl.initialize"};
  for (const TsvRow& row : ReadJobsTsv()) {
    expected.insert(row.identifier);
    for (const char* suffix : {"_x64_sse2", "_avx2"}) {
      expected.insert("quarl.initialize.externals." + row.identifier + suffix);
      expected.insert("quarl.initialize.statics." + row.identifier + suffix);
    }
  }
  EXPECT_EQ(expected.size(), 956u);

  // Lists only the defined dynamic symbols; the path is single-quoted for the shell.
  const std::string command = "nm -D --defined-only '" + LibraryPath() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr) << command;
  std::set<std::string> exported;
  std::vector<std::string> lines;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
    std::istringstream fields(buffer);
    std::string address, type, name;
    // Each nm line is "address type name"; lines that do not yield a name are skipped.
    fields >> address >> type >> name;
    if (name.empty()) continue;
    // Every exported symbol must have type T, that is, code.
    EXPECT_EQ(type, "T") << name << " is not a function";
    EXPECT_TRUE(exported.insert(name).second) << name << " listed twice";
  }
  // A non-zero status means nm itself failed, and the list read above cannot be trusted.
  ASSERT_EQ(pclose(pipe), 0) << command;

  // Both directions are checked: nothing missing, and nothing exported beyond the interface.
  for (const std::string& name : expected) {
    EXPECT_EQ(exported.count(name), 1u) << "not exported: " << name;
  }
  for (const std::string& name : exported) {
    EXPECT_EQ(expected.count(name), 1u) << "exported but not in the interface: " << name;
  }
  EXPECT_EQ(exported.size(), 956u);
}

// ---------------------------------------------------------------------------
// Routines reached through their export names
// ---------------------------------------------------------------------------

struct SharedRequest {
  std::array<unsigned char, 16> key;
  uint32_t size;
  uint32_t alignment;
};

// The lookup callback is a plain function pointer, so what it records is global and is cleared in
// SetUp.
std::vector<std::string> g_lookups;
std::vector<SharedRequest> g_shared;
// Every shared-memory request gets this same block.
alignas(16) unsigned char g_block[16];

void* FakeGetOrCreateSharedMemory(const void* key, uint32_t size, uint32_t alignment) {
  SharedRequest r{};
  std::memcpy(r.key.data(), key, 16);
  r.size = size;
  r.alignment = alignment;
  g_shared.push_back(r);
  return g_block;
}

// Only the shared-memory name resolves to a real function; every other name gets 0.
uint64_t RecordingLookup(const char* name) {
  g_lookups.emplace_back(name);
  if (std::strcmp(name, ex::kGetOrCreateSharedMemory) == 0) {
    return reinterpret_cast<uint64_t>(&FakeGetOrCreateSharedMemory);
  }
  return 0;
}

void ExpectTableRequest(const SharedRequest& r) {
  const unsigned char key[16] = QUARL_ALLOCATOR_TABLE_KEY_BYTES;
  EXPECT_EQ(std::memcmp(r.key.data(), key, 16), 0);
  EXPECT_EQ(r.size, 524288u);
  EXPECT_EQ(r.alignment, 16u);
}

using Bind = void (*)(quarl::LookupCallback);
using Statics = void (*)();

// RTLD_NOW resolves every symbol at load, so a missing import fails dlopen instead of failing
// later in a test.
class LoadedLibrary : public testing::Test {
 protected:
  void SetUp() override {
    handle_ = dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    rows_ = ReadJobsTsv();
    order_ = ex::EntryOrder();
    // The helper's entry order must name the same job at each index as the file, so rows_[i] and
    // order_[i] describe one entry.
    ASSERT_EQ(rows_.size(), order_.size());
    for (size_t i = 0; i < rows_.size(); ++i) ASSERT_EQ(rows_[i].name, order_[i].job) << i;
    g_lookups.clear();
    g_shared.clear();
  }
  void TearDown() override {
    if (handle_ != nullptr) dlclose(handle_);
  }

  template <typename Fn>
  Fn Symbol(const std::string& name) {
    // A missing symbol is reported, but null is still returned so the caller's ASSERT stops that
    // iteration.
    void* address = dlsym(handle_, name.c_str());
    EXPECT_NE(address, nullptr) << name;
    return reinterpret_cast<Fn>(address);
  }

  void* handle_ = nullptr;
  std::vector<TsvRow> rows_;
  std::vector<ex::Entry> order_;
};

constexpr const char* kBuildSuffixes[] = {"_x64_sse2", "_avx2"};

// For each entry and build, the binding routine looks up exactly its set's names, in order, and
// never requests shared memory.
TEST_F(LoadedLibrary, EachBindingRoutineLooksUpItsSet) {
  for (size_t i = 0; i < rows_.size(); ++i) {
    for (const char* suffix : kBuildSuffixes) {
      const std::string name = "quarl.initialize.externals." + rows_[i].identifier + suffix;
      SCOPED_TRACE(rows_[i].name + " " + name);
      const Bind bind = Symbol<Bind>(name);
      ASSERT_NE(bind, nullptr);
      g_lookups.clear();
      bind(&RecordingLookup);
      EXPECT_EQ(g_lookups, ex::SetNames(order_[i].set));
      EXPECT_TRUE(g_shared.empty());
    }
  }
}

TEST_F(LoadedLibrary, StaticInitializersRequestTheTableOnlyInSetB) {
  // A set-B binding routine binds the shared-memory function.
  size_t firstB = 0;
  while (firstB < order_.size() && order_[firstB].set != 'B') ++firstB;
  // The SSE2 binding routine of the first set-B entry binds the fake GetOrCreateSharedMemory,
  // which the static initialisers below then call.
  ASSERT_LT(firstB, order_.size());
  Symbol<Bind>("quarl.initialize.externals." + rows_[firstB].identifier + "_x64_sse2")(
      &RecordingLookup);
  for (size_t i = 0; i < rows_.size(); ++i) {
    for (const char* suffix : kBuildSuffixes) {
      const std::string name = "quarl.initialize.statics." + rows_[i].identifier + suffix;
      SCOPED_TRACE(rows_[i].name + " " + name);
      const Statics statics = Symbol<Statics>(name);
      ASSERT_NE(statics, nullptr);
      g_shared.clear();
      statics();
      // A set-B initialiser requests the table exactly once; the others request nothing.
      if (order_[i].set == 'B') {
        ASSERT_EQ(g_shared.size(), 1u);
        ExpectTableRequest(g_shared[0]);
      } else {
        EXPECT_TRUE(g_shared.empty());
      }
    }
  }
}

TEST_F(LoadedLibrary, InitializerBindsEverySetInOrder) {
  const auto initialize = Symbol<quarl::InitializeFunction>("quarl.initialize");
  ASSERT_NE(initialize, nullptr);
  initialize(&RecordingLookup);
  // 1048 lookups over all sets and one table request for each of the 55 set-B entries.
  EXPECT_EQ(g_lookups.size(), 1048u);
  EXPECT_EQ(g_lookups, ex::InitializationLookups());
  ASSERT_EQ(g_shared.size(), 55u);
  for (const SharedRequest& r : g_shared) ExpectTableRequest(r);
}

}  // namespace
