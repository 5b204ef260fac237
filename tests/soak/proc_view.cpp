/*
 * Reads what /proc shows of a process by its id. readResources() combines four reads: the counts
 * of fd and task entries, VmRSS from status and Anonymous from smaps_rollup. It returns nothing if
 * any read fails, as happens once the process has gone. childrenOf() and programOf() likewise
 * return empty results for a missing process.
 */
#include "proc_view.h"

#include <dirent.h>

#include <fstream>
#include <sstream>

namespace morvik::soak {
namespace {

std::string procPath(pid_t pid, const std::string& entry) {
  return "/proc/" + std::to_string(pid) + "/" + entry;
}

// Entries of a directory without "." and ".."; -1 when it cannot be read.
int countEntries(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") ++count;
  }
  closedir(dir);
  return count;
}

// The number after "<key>:" in a "key: value kB" file; -1 when missing.
long fieldKb(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // Tests the "key:" prefix; stol skips the blanks and stops at " kB", so "VmRSS:   1234 kB"
    // gives 1234.
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

}  // namespace

std::optional<ProcessResources> readResources(pid_t pid) {
  ProcessResources resources;
  resources.descriptors = countEntries(procPath(pid, "fd"));
  resources.threads = countEntries(procPath(pid, "task"));
  resources.rssKb = fieldKb(procPath(pid, "status"), "VmRSS");
  resources.anonKb = fieldKb(procPath(pid, "smaps_rollup"), "Anonymous");
  if (resources.descriptors < 0 || resources.threads < 0 || resources.rssKb < 0 ||
      resources.anonKb < 0) {
    return std::nullopt;
  }
  return resources;
}

std::string describe(const ProcessResources& resources) {
  std::ostringstream text;
  text << resources.descriptors << " descriptors, " << resources.threads << " threads, VmRSS "
       << resources.rssKb << " kB, anonymous " << resources.anonKb << " kB";
  return text.str();
}

std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> children;
  DIR* tasks = opendir(procPath(pid, "task").c_str());
  if (tasks == nullptr) return children;
  while (const dirent* entry = readdir(tasks)) {
    const std::string tid = entry->d_name;
    if (tid == "." || tid == "..") continue;
    // Each thread's children file lists process ids separated by spaces; reading ends at the
    // file's end or at the first non-number.
    std::ifstream in(procPath(pid, "task/" + tid + "/children"));
    pid_t child;
    while (in >> child) children.push_back(child);
  }
  closedir(tasks);
  return children;
}

std::string programOf(pid_t pid) {
  std::ifstream in(procPath(pid, "cmdline"), std::ios::binary);
  std::string argv0;
  // cmdline separates the arguments with NULs, so reading up to the first NUL gives argv[0].
  std::getline(in, argv0, '\0');
  return argv0;
}

}  // namespace morvik::soak
