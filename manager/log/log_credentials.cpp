#include "log/log_credentials.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool isPrivileged(unsigned int id) {
  return id == nimbari::kRootId || id == nimbari::kSystemId || id == nimbari::kLogId;
}

bool startsWith(const char* line, const char* prefix, const char** rest) {
  const size_t length = strlen(prefix);
  if (strncmp(line, prefix, length) != 0) return false;
  *rest = line + length;
  return true;
}

// "Groups:\t" rest: true when 1007 is among the numbers before the first
// piece that is not one.
bool listsLogGroup(char* rest) {
  char* save = nullptr;
  for (char* piece = strtok_r(rest, " \n", &save); piece != nullptr;
       piece = strtok_r(nullptr, " \n", &save)) {
    errno = 0;
    const long group = strtol(piece, nullptr, 10);
    if (errno != 0) return false;
    if (group == static_cast<long>(nimbari::kLogId)) return true;
  }
  return false;
}

// "Uid:\t" or "Gid:\t" rest: true when all four ids equal `id`. Missing
// numbers count as 4294967295, which matches no id a sender has.
bool allIdsEqual(const char* rest, unsigned int id) {
  unsigned int ids[4] = {~0u, ~0u, ~0u, ~0u};
  sscanf(rest, "%u\t%u\t%u\t%u", &ids[0], &ids[1], &ids[2], &ids[3]);
  return ids[0] == id && ids[1] == id && ids[2] == id && ids[3] == id;
}

// The number after `prefix` on the first line of the status file of `id`
// that reads "<prefix> <number><white space>"; `fallback` otherwise.
int statusNumber(const char* procDir, int id, const char* format, int fallback) {
  char path[512];
  const int n = snprintf(path, sizeof(path), "%s/%u/status", procDir, static_cast<unsigned>(id));
  if (n < 0 || static_cast<size_t>(n) >= sizeof(path)) return fallback;
  FILE* file = fopen(path, "re");
  if (file == nullptr) return fallback;
  int result = fallback;
  char line[512];
  while (fgets(line, sizeof(line), file) != nullptr) {
    int number;
    char after;
    if (sscanf(line, format, &number, &after) == 2 && isspace(static_cast<unsigned char>(after))) {
      result = number;
      break;
    }
  }
  fclose(file);
  return result;
}

}  // namespace

bool clientHasLogCredentials(unsigned int uid, unsigned int gid, int pid) {
  return clientHasLogCredentials(nimbari::kProcDir, uid, gid, pid);
}

bool clientHasLogCredentials(const char* procDir, unsigned int uid, unsigned int gid, int pid) {
  if (isPrivileged(uid) || isPrivileged(gid)) return true;

  char path[256];
  const int n = snprintf(path, sizeof(path), "%s/%u/status", procDir, static_cast<unsigned>(pid));
  if (n < 0 || static_cast<size_t>(n) >= sizeof(path)) return false;

  // The flags survive a failed attempt: a process whose file reads short
  // once still counts what the earlier attempts saw.
  bool foundLog = false;
  bool foundUid = false;
  bool foundGid = false;
  char* line = nullptr;
  size_t capacity = 0;
  for (int attempt = 0; attempt < 3 && !(foundLog && foundUid && foundGid); ++attempt) {
    FILE* file = fopen(path, "re");
    if (file == nullptr) continue;
    while (getline(&line, &capacity, file) != -1) {
      const char* rest;
      if (startsWith(line, "Groups:\t", &rest)) {
        if (listsLogGroup(line + (rest - line))) foundLog = true;
      } else if (startsWith(line, "Uid:\t", &rest)) {
        if (allIdsEqual(rest, uid)) foundUid = true;
      } else if (startsWith(line, "Gid:\t", &rest)) {
        if (allIdsEqual(rest, gid)) foundGid = true;
      }
    }
    fclose(file);
  }
  free(line);
  return foundLog && foundUid && foundGid;
}

namespace nimbari {

uid_t pidToUid(int pid) { return pidToUid(kProcDir, pid); }

uid_t pidToUid(const char* procDir, int pid) {
  return static_cast<uid_t>(statusNumber(procDir, pid, "Uid: %d%c", static_cast<int>(kLogdId)));
}

pid_t tidToPid(int tid) { return tidToPid(kProcDir, tid); }

pid_t tidToPid(const char* procDir, int tid) {
  return static_cast<pid_t>(statusNumber(procDir, tid, "Tgid: %d%c", tid));
}

}  // namespace nimbari
