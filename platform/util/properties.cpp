/*
 * C wrappers over the nimbari::base property calls that settle null arguments and bound the copied
 * value.
 */
#include <nimbari-util/properties.h>

#include <nimbari-base/properties.h>

#include <cstring>
#include <string>

extern "C" int property_get(const char* key, char* value, const char* default_value) {
  const std::string text =
      key != nullptr ? nimbari::base::GetProperty(key, "") : std::string();
  // An empty stored value counts as unset. The value then falls back to default_value, and to an
  // empty string when that is null.
  const char* source = !text.empty() ? text.c_str() : default_value != nullptr ? default_value : "";
  // The copy is capped at 91 bytes. A 200-byte value copies 91 bytes plus the NUL, which fills the
  // 92-byte buffer exactly.
  const size_t length = strnlen(source, PROPERTY_VALUE_MAX - 1);
  memcpy(value, source, length);
  value[length] = '\0';
  return static_cast<int>(length);
}

extern "C" int property_set(const char* key, const char* value) {
  if (key == nullptr) return -1;
  return nimbari::base::SetProperty(key, value != nullptr ? value : "") ? 0 : -1;
}
