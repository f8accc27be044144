// Loads the shared library the way an engine does.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

#include "host/quarl_host.h"

#ifndef QUARL_DEFAULT_LIBRARY_PATH
// Used only when QUARL_LIBRARY_PATH is unset or empty.
#define QUARL_DEFAULT_LIBRARY_PATH "libquarl.so"
#endif

namespace quarl::host {

// RTLD_NOW resolves every symbol at load, so a missing one fails here; on failure handle_ stays
// null and Symbol returns null.
Library::Library(const std::string& path) : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
  if (handle_ == nullptr) {
    const char* why = dlerror();
    ReportError("cannot load " + path + ": " + (why != nullptr ? why : "unknown error"));
  }
}

Library::~Library() {
  if (handle_ != nullptr) dlclose(handle_);
}

void Library::Initialize(LookupCallback callback) const {
  auto initialize = reinterpret_cast<InitializeFunction>(Symbol(QUARL_INITIALIZE_SYMBOL));
  if (initialize == nullptr) {
    ReportError(std::string("the library exports no ") + QUARL_INITIALIZE_SYMBOL);
    return;
  }
  initialize(callback);
}

// Null both for a name not in quarlJobTable and for a job whose export is missing.
JobEntry Library::Entry(const char* jobName) const {
  for (const JobInfo& job : quarlJobTable) {
    if (std::strcmp(job.name, jobName) == 0) return reinterpret_cast<JobEntry>(Symbol(job.identifier));
  }
  return nullptr;
}

void* Library::Symbol(const char* exportName) const {
  return handle_ != nullptr ? dlsym(handle_, exportName) : nullptr;
}

std::string DefaultLibraryPath() {
  const char* path = std::getenv("QUARL_LIBRARY_PATH");
  return path != nullptr && path[0] != '\0' ? path : QUARL_DEFAULT_LIBRARY_PATH;
}

}  // namespace quarl::host
