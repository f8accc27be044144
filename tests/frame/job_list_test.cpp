// The library's job list as the host sees it (the public job table): the
// identifiers, the order of the entry points, their binding sets and kinds.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <quarl/quarl.h>

#include "tests/support/expected_jobs.h"

namespace quarl {
namespace {

namespace ex = test::expected;

// Each identifier must be 32 lowercase hex characters beginning with a letter a to f; the set's
// insert returns false for an identifier already seen, which flags duplicates.
TEST(JobList, IdentifiersAreUniqueLowerCaseHexStartingWithALetter) {
  std::set<std::string> seen;
  for (int i = 0; i < QUARL_JOB_COUNT; ++i) {
    const std::string id = quarlJobTable[i].identifier;
    SCOPED_TRACE(std::string(quarlJobTable[i].name) + " " + id);
    // ASSERT ends the test at the first wrong length, so id[0] below is never read from an empty
    // string.
    ASSERT_EQ(id.size(), 32u);
    EXPECT_TRUE(id[0] >= 'a' && id[0] <= 'f');
    for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << c;
    EXPECT_TRUE(seen.insert(id).second) << "duplicate identifier";
  }
}

TEST(JobList, EntryPointsInInitializerOrderWithTheirSets) {
  ASSERT_EQ(QUARL_JOB_COUNT, 191);
  const std::vector<ex::Entry> order = ex::EntryOrder();
  ASSERT_EQ(order.size(), 191u);
  std::map<char, int> perSet;
  for (int i = 0; i < QUARL_JOB_COUNT; ++i) {
    EXPECT_EQ(quarlJobTable[i].name, order[i].job) << "entry " << i;
    EXPECT_EQ(quarlJobTable[i].bindingSet, order[i].set) << quarlJobTable[i].name;
    ++perSet[quarlJobTable[i].bindingSet];
  }
  // The per-set counts add up to the 191 entries: 100 + 55 + 34 + 2.
  EXPECT_EQ(perSet, (std::map<char, int>{{'A', 100}, {'C', 34}, {'B', 55}, {'D', 2}}));
}

TEST(JobList, SingleRunEntryPoints) {
  std::vector<std::string> singleRun;
  for (int i = 0; i < QUARL_JOB_COUNT; ++i) {
    // singleRun must be a strict 0/1 flag, not just any non-zero value.
    EXPECT_TRUE(quarlJobTable[i].singleRun == 0 || quarlJobTable[i].singleRun == 1);
    if (quarlJobTable[i].singleRun) singleRun.push_back(quarlJobTable[i].name);
  }
  std::vector<std::string> expected = ex::SingleRunEntries();
  ASSERT_EQ(expected.size(), 19u);
  // Sorting both lists makes the check independent of table order.
  std::sort(singleRun.begin(), singleRun.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(singleRun, expected);
}

// Three jobs have two entry points; every other job has one.
TEST(JobList, TwoEntryPointJobs) {
  std::map<std::string, int> rows;
  for (int i = 0; i < QUARL_JOB_COUNT; ++i) ++rows[quarlJobTable[i].name];
  // 188 distinct names over 191 entries, with no name above two, means exactly three names have
  // two entries.
  EXPECT_EQ(rows.size(), 188u);
  std::vector<std::string> twice;
  for (const auto& [name, count] : rows) {
    EXPECT_LE(count, 2) << name;
    if (count == 2) twice.push_back(name);
  }
  std::vector<std::string> expected = ex::TwoEntryPointJobs();
  std::sort(expected.begin(), expected.end());
  // twice is already sorted because std::map iterates its keys in order, so only expected needs
  // sorting.
  EXPECT_EQ(twice, expected);
}

}  // namespace
}  // namespace quarl
