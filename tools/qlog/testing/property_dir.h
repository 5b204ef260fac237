// A property directory for tests: points NIMBARI_PROPERTY_DIR at a fresh
// directory (one file per key) and restores the old value when it goes away.
#ifndef QLOG_TESTING_PROPERTY_DIR_H
#define QLOG_TESTING_PROPERTY_DIR_H

#include <string>

#include "temp_dir.h"

class PropertyDir {
 public:
  PropertyDir();
  ~PropertyDir();
  PropertyDir(const PropertyDir&) = delete;
  PropertyDir& operator=(const PropertyDir&) = delete;

  void set(const std::string& key, const std::string& value);
  void unset(const std::string& key);

 private:
  TempDir mDir;
  std::string mSavedDir;
  bool mHadSavedDir = false;
};

#endif  // QLOG_TESTING_PROPERTY_DIR_H
