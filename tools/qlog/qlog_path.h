// Paths of the log files: "/data/vendor/radio/<name>" and that path
// followed by "_old". Path strings stay allocated for the life of the
// process, because both faces of the library and their clients hold plain
// pointers to them.
#ifndef QLOG_QLOG_PATH_H
#define QLOG_QLOG_PATH_H

namespace QlogDetail {

constexpr const char* kLogDirectory = "/data/vendor/radio/";
constexpr const char* kOldSuffix = "_old";

// first followed by second ("%s%s") in newly allocated memory that is never
// released. Null when memory runs out.
char* joinPath(const char* first, const char* second);

}  // namespace QlogDetail

#endif  // QLOG_QLOG_PATH_H
