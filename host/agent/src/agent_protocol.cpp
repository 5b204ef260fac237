/*
 * Derives a user's agent places (directory, socket, lock and log) from a canonical link directory,
 * checks that directory before use, and encodes little-endian integers for agent records. The
 * socket, lock and log paths share one hash-derived stem, so the three files of one link directory
 * sit side by side in the per-user directory.
 */
#include <agent/agent_protocol.h>

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace morvik::agent {
namespace {

// FNV-1a, 64 bits: stable across builds, so that every morvikctl finds the
// same agent for a directory.
std::string hashName(const std::string& text) {
  uint64_t hash = 14695981039346656037ull;
  // Each byte is XORed in and then multiplied; unsigned wrap-around is well defined, so the result
  // depends only on the bytes.
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  char name[17];
  // Sixteen zero-padded hex digits plus the terminator fill `name` exactly.
  snprintf(name, sizeof(name), "%016llx", static_cast<unsigned long long>(hash));
  return name;
}

}  // namespace

std::string agentDirectory() {
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  // An empty or relative XDG_RUNTIME_DIR is ignored in favour of /tmp; the uid in the name keeps
  // users apart there.
  const std::string base = (runtime != nullptr && *runtime == '/') ? runtime : "/tmp";
  return base + "/morvik-agent-" + std::to_string(getuid());
}

std::string canonicalLinkDir(const std::string& linkDir) {
  char resolved[PATH_MAX];
  // Returns an empty string on failure, for example for a missing directory; resolving links makes
  // two spellings of one directory map to one agent.
  if (realpath(linkDir.c_str(), resolved) == nullptr) return "";
  return resolved;
}

std::string agentSocketPath(const std::string& canonicalDir) {
  return agentDirectory() + "/" + hashName(canonicalDir) + ".sock";
}

std::string agentLockPath(const std::string& canonicalDir) {
  return agentDirectory() + "/" + hashName(canonicalDir) + ".lock";
}

std::string agentLogPath(const std::string& canonicalDir) {
  return agentDirectory() + "/" + hashName(canonicalDir) + ".log";
}

std::string prepareAgentDirectory() {
  const std::string dir = agentDirectory();
  // An existing entry is accepted here; the checks below decide whether it may be used.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return "cannot create " + dir + ": " + strerror(errno);
  }
  struct stat st;
  // lstat does not follow a symlink, so a link in this place fails the S_ISDIR test below.
  if (lstat(dir.c_str(), &st) != 0) return "cannot use " + dir + ": " + strerror(errno);
  // Anyone else able to reach the socket could act on the device as us.
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 0077) != 0) {
    return dir + " must be a directory of this user that only this user can reach (mode 0700)";
  }
  return "";
}

void appendU32(std::vector<uint8_t>* out, uint32_t value) {
  // Least significant byte first: 0x01020304 is written as 04 03 02 01.
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void appendU64(std::vector<uint8_t>* out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

uint32_t readU32(const std::vector<uint8_t>& in, size_t at) {
  uint32_t value = 0;
  // Bytes past the end of `in` count as zero rather than failing, so a short record yields a
  // partial value.
  for (size_t i = 0; i < 4 && at + i < in.size(); ++i) value |= uint32_t{in[at + i]} << (8 * i);
  return value;
}

uint64_t readU64(const std::vector<uint8_t>& in, size_t at) {
  uint64_t value = 0;
  for (size_t i = 0; i < 8 && at + i < in.size(); ++i) value |= uint64_t{in[at + i]} << (8 * i);
  return value;
}

}  // namespace morvik::agent
