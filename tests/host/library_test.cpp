/*
 * Checks how the host loads the built library. The default path comes from QUARL_LIBRARY_PATH when
 * that is set and non-empty, and from a compiled-in path otherwise. A missing file is reported and
 * leaves every lookup null, so a later Initialize reports the absent symbol. A built library
 * exposes the initialize symbol and each job identifier, answers a job name with its first entry
 * point, and asks the host only for names the host can resolve.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "error_log.h"
#include "host/quarl_host.h"

namespace quarl::host {
namespace {

using test::ErrorLog;

// Sets QUARL_LIBRARY_PATH for its lifetime and restores what was there.
class ScopedLibraryPath {
 public:
  // Saves the old value before changing anything; a null value unsets the variable rather than
  // setting it to empty.
  explicit ScopedLibraryPath(const char* value) {
    if (const char* old = std::getenv("QUARL_LIBRARY_PATH")) old_ = old;
    if (value != nullptr) {
      setenv("QUARL_LIBRARY_PATH", value, 1);
    } else {
      unsetenv("QUARL_LIBRARY_PATH");
    }
  }
  // Puts back the saved value, or unsets the variable if none was set on entry.
  ~ScopedLibraryPath() {
    if (old_) {
      setenv("QUARL_LIBRARY_PATH", old_->c_str(), 1);
    } else {
      unsetenv("QUARL_LIBRARY_PATH");
    }
  }

 private:
  // Empty means the variable was unset, which differs from set to an empty string.
  std::optional<std::string> old_;
};

// An empty variable falls back to the compiled-in path, the same one read while the variable was
// unset.
TEST(HostLibrary, DefaultPathPrefersTheEnvironment) {
  std::string compiledIn;
  {
    ScopedLibraryPath unset(nullptr);
    compiledIn = DefaultLibraryPath();
  }
  EXPECT_FALSE(compiledIn.empty());
  // The nested guards restore in reverse order, so the variable ends as it was before the test.
  ScopedLibraryPath set("/elsewhere/libquarl.so");
  EXPECT_EQ(DefaultLibraryPath(), "/elsewhere/libquarl.so");
  ScopedLibraryPath empty("");
  EXPECT_EQ(DefaultLibraryPath(), compiledIn);
}

// Loading a missing file reports once, naming the path, and leaves Entry and Symbol returning
// null.
TEST(HostLibrary, MissingLibraryIsReported) {
  ErrorLog errors;
  Library library("/nonexistent/libquarl.so");
  auto messages = errors.Take();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("cannot load /nonexistent/libquarl.so"), std::string::npos) << messages[0];
  EXPECT_EQ(library.Entry(quarlJobTable[0].name), nullptr);
  EXPECT_EQ(library.Symbol(QUARL_INITIALIZE_SYMBOL), nullptr);
  // Initialize finds no initialize symbol and reports it by name instead of calling into the
  // library.
  library.Initialize(Host::Callback());
  messages = errors.Take();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find(QUARL_INITIALIZE_SYMBOL), std::string::npos) << messages[0];
}

TEST(HostLibrary, LoadsTheBuiltLibraryAndFindsEveryEntry) {
  const std::string path = DefaultLibraryPath();
  struct stat info;
  // Stat checks only that the file exists; without it there is nothing to load.
  if (stat(path.c_str(), &info) != 0) GTEST_SKIP() << path << " is not built";
  ErrorLog errors;
  Library library(path);
  ASSERT_NE(library.Symbol(QUARL_INITIALIZE_SYMBOL), nullptr);
  for (const JobInfo& job : quarlJobTable) {
    EXPECT_NE(library.Symbol(job.identifier), nullptr) << job.name;
  }
  // A job with two entry points answers the first of them by name.
  for (int i = 0; i < QUARL_JOB_COUNT; ++i) {
    const JobInfo& job = quarlJobTable[i];
    // first is the lowest table index with the same name; the scan stops at i at the latest, since
    // that entry matches itself.
    int first = 0;
    while (std::strcmp(quarlJobTable[first].name, job.name) != 0) ++first;
    EXPECT_EQ(reinterpret_cast<void*>(library.Entry(job.name)), library.Symbol(quarlJobTable[first].identifier))
        << job.name;
  }
  // A name absent from the job table answers null.
  EXPECT_EQ(library.Entry("NoSuchJob"), nullptr);

  // Recording captures every name the library's initialize asks for; each must resolve to a host
  // function, and nothing may be reported.
  Host host(HostOptions{2});
  host.SetRecording(true);
  library.Initialize(Host::Callback());
  const auto lookups = host.Lookups();
  EXPECT_FALSE(lookups.empty());
  for (const std::string& name : lookups) EXPECT_NE(Host::Resolve(name.c_str()), 0u) << name;
  EXPECT_TRUE(errors.Take().empty());
}

}  // namespace
}  // namespace quarl::host
