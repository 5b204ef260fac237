// A fresh directory under $TMPDIR (or /tmp), removed with its contents when
// the object goes away.
#ifndef QLOG_TESTING_TEMP_DIR_H
#define QLOG_TESTING_TEMP_DIR_H

#include <string>

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return mPath; }
  std::string file(const std::string& name) const { return mPath + "/" + name; }

 private:
  std::string mPath;
};

// Whole contents of a file; empty when it cannot be read.
std::string readFile(const std::string& path);
// Replaces the file with text; true on success.
bool writeFile(const std::string& path, const std::string& text);
// True when the path exists.
bool fileExists(const std::string& path);
// Size from stat, -1 when absent.
long long fileSize(const std::string& path);
// Permission bits from stat, -1 when absent.
int fileMode(const std::string& path);

#endif  // QLOG_TESTING_TEMP_DIR_H
