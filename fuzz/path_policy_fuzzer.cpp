// The path policy on any relative path, joined to a service directory the
// way the manager server joins it: whatever the policy allows must, read as
// the file system reads it (up to the first NUL, "." and ".." resolved),
// stay inside that directory; and it refuses exactly the paths with a
// component holding "..", '*' or '$'.
//
// Input: the relative path.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "shared/file_util.h"

using morvik::fuzz::require;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Each refusal is logged; millions of them would only slow the run.
  setenv("NIMBARI_LOG_LEVEL", "fatal", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string relative(reinterpret_cast<const char*>(data), size);
  const std::string base = "/data/services/1";
  const std::string path = base + "/" + relative;

  const bool allowed = morvik::MorvikFileUtil::isPathAllowed(path);
  if (allowed) {
    require(morvik::fuzz::staysWithin(path, base), "an allowed path stays in its directory");
  }
  // The contract, component by component: a "..", '*' or '$' across a "/"
  // is no match.
  bool expected = true;
  for (size_t start = 0;;) {
    const size_t slash = relative.find('/', start);
    const std::string component = relative.substr(start, slash - start);
    if (component.find("..") != std::string::npos ||
        component.find_first_of("*$") != std::string::npos) {
      expected = false;
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  require(allowed == expected, "the policy refuses exactly the forbidden components");
  require(morvik::MorvikFileUtil::isPathAllowed(relative) == allowed,
          "the service directory changes nothing");
  return 0;
}
