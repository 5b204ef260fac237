// Diagnostics of libril_qlog: messages and entry/exit traces to the radio
// buffer of the platform log, info priority 4 and error priority 6. A trace
// names the source file's base name, the line and the operation.
#ifndef QLOG_QLOG_TRACE_H
#define QLOG_QLOG_TRACE_H

#include <nimbari/log.h>

namespace QlogDetail {
constexpr const char* kTagFunctions = "ROZE-LC";
constexpr const char* kTagClass = "ROZE-LCPP";
constexpr const char* kTagBridge = nullptr;  // bridges log without a tag
}  // namespace QlogDetail

#define QLOG_INFO(tag, ...) \
  __nimbari_log_buf_print(NIMBARI_LOG_ID_RADIO, NIMBARI_LOG_INFO, (tag), __VA_ARGS__)
#define QLOG_ERROR(tag, ...) \
  __nimbari_log_buf_print(NIMBARI_LOG_ID_RADIO, NIMBARI_LOG_ERROR, (tag), __VA_ARGS__)
#define QLOG_TRACE_ENTER(tag, operation) \
  QLOG_INFO(tag, "[%s:%d] %s : enter", __FILE_NAME__, __LINE__, operation)
#define QLOG_TRACE_EXIT(tag, operation) \
  QLOG_INFO(tag, "[%s:%d] %s : exit", __FILE_NAME__, __LINE__, operation)

#endif  // QLOG_QLOG_TRACE_H
