/*
 * C interface to the system properties of <nimbari-base/properties.h> (same
 * directory, same rules for keys; an empty value reads as unset).
 */
#ifndef NIMBARI_UTIL_PROPERTIES_H
#define NIMBARI_UTIL_PROPERTIES_H

#define PROPERTY_VALUE_MAX 92

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Copies the value of key into value (a buffer of PROPERTY_VALUE_MAX bytes),
 * or default_value when the property is unset (or an empty string when that
 * is null too). At most PROPERTY_VALUE_MAX - 1 bytes are copied, followed by a
 * NUL. Returns the length copied.
 */
int property_get(const char* key, char* value, const char* default_value);

/* Sets key to value (null means empty). Returns 0, or -1 on failure. */
int property_set(const char* key, const char* value);

#ifdef __cplusplus
}
#endif

#endif /* NIMBARI_UTIL_PROPERTIES_H */
