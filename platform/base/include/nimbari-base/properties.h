// System properties: one regular file per key in the directory named by the
// environment variable NIMBARI_PROPERTY_DIR (default /data/property), holding
// the value's bytes. A missing file, or one that is not a readable regular
// file, is an unset property; an empty value reads as unset too. Setting
// replaces the file atomically (a temporary file renamed over it), so a
// reader in another process sees the old value or the new one, never a mix.
// Keys must be file names of that directory: empty keys, keys with '/' or
// NUL, "." and ".." are refused. Safe to call from any thread; never logs.
#ifndef NIMBARI_BASE_PROPERTIES_H
#define NIMBARI_BASE_PROPERTIES_H

#include <string>

namespace nimbari::base {

// The value of key, or default_value when it is unset or the key is invalid.
std::string GetProperty(const std::string& key, const std::string& default_value);

// Sets key to value. False when the key is invalid or the file could not be
// written (the property then keeps its old value); errno tells why.
bool SetProperty(const std::string& key, const std::string& value);

}  // namespace nimbari::base

#endif  // NIMBARI_BASE_PROPERTIES_H
