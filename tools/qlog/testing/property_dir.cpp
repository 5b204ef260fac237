/*
 * Gives each test its own property store: the constructor saves NIMBARI_PROPERTY_DIR and points it
 * at a fresh directory with one file per key. set writes the value into the key's file, unset
 * removes that file, and the destructor restores the variable or unsets it.
 */
#include "property_dir.h"

#include <stdio.h>
#include <stdlib.h>

#include <stdexcept>

PropertyDir::PropertyDir() {
  const char* saved = getenv("NIMBARI_PROPERTY_DIR");
  mHadSavedDir = saved != nullptr;
  if (saved != nullptr) mSavedDir = saved;
  setenv("NIMBARI_PROPERTY_DIR", mDir.path().c_str(), 1);
}

PropertyDir::~PropertyDir() {
  if (mHadSavedDir) {
    setenv("NIMBARI_PROPERTY_DIR", mSavedDir.c_str(), 1);
  } else {
    unsetenv("NIMBARI_PROPERTY_DIR");
  }
}

void PropertyDir::set(const std::string& key, const std::string& value) {
  if (!writeFile(mDir.file(key), value)) throw std::runtime_error("cannot set property " + key);
}

void PropertyDir::unset(const std::string& key) { remove(mDir.file(key).c_str()); }
