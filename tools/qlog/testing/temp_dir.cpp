/*
 * Creates a unique directory with mkdtemp and deletes it recursively in the destructor. The free
 * helpers read, write and stat test files, returning an empty string, false or -1 instead of
 * throwing when a file is absent.
 */
#include "temp_dir.h"

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/qlog.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  mPath = pattern;
}

TempDir::~TempDir() {
  // FTW_DEPTH visits entries before their directory, so each directory is already empty when it is
  // removed; FTW_PHYS removes symbolic links without following them. At most 16 descriptors are
  // held open.
  nftw(
      mPath.c_str(),
      [](const char* path, const struct stat*, int, struct FTW*) { return remove(path); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

bool fileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

long long fileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

int fileMode(const std::string& path) {
  struct stat st;
  // Keeps only the permission, setuid, setgid and sticky bits, so comparisons such as 0664 ignore
  // the file type.
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}
