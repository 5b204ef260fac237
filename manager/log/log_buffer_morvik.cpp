/*
 * Implements the co-processor log buffer. The constructor sets up the link endpoint, the control
 * handler and the optional file. `log` then filters each entry by minimum priority under mMutex,
 * and either prints it or forwards it. Control messages arrive on another thread through
 * onControlMessage and change the mode and the minimum under the same mutex, so a switch lands
 * between two entries. `print` formats and flushes one line; `forward` fills the reused record and
 * sends it, reporting a failed send on standard error.
 */
#include "log/log_buffer_morvik.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "channel/channel_ids.h"
#include "log/parse_entry.h"

namespace nimbari::MorvikLog {
namespace {

constexpr int kOpenAttempts = 3;
// Priorities above this (6 and up) go to standard error when no file is used; 5 and below go to
// standard output.
constexpr int kWarnPriority = 5;
// Control payload size: an int32 mode followed by an int32 minimum priority, both little-endian.
constexpr size_t kControlSize = 8;

constexpr const char* kPriorityNames[] = {
    "UNKNOWN", "DEFAULT", "VERBOSE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL", "SILENT",
};
constexpr int kPriorityCount = sizeof(kPriorityNames) / sizeof(kPriorityNames[0]);

// The name of a priority; a priority without one is printed as its number,
// written into `scratch`.
const char* priorityName(int priority, char (&scratch)[12]) {
  // Indexes 0..8 have a name. Any other value, for example 255, is printed as "255". Twelve bytes
  // hold any int with its sign and NUL.
  if (priority >= 0 && priority < kPriorityCount) return kPriorityNames[priority];
  snprintf(scratch, sizeof(scratch), "%d", priority);
  return scratch;
}

// Assembles the value least-significant byte first, whatever the host order: bytes 05 00 00 00
// give 5, and FF FF FF FF give -1.
int32_t readLe32(const uint8_t* bytes) {
  return static_cast<int32_t>(static_cast<uint32_t>(bytes[0]) |
                              static_cast<uint32_t>(bytes[1]) << 8 |
                              static_cast<uint32_t>(bytes[2]) << 16 |
                              static_cast<uint32_t>(bytes[3]) << 24);
}

}  // namespace

LogBufferMorvik::LogBufferMorvik() {
  const char* variable = getenv("LOG_FILE");
  const std::string logFile = variable != nullptr ? variable : "";

  mComm = morvik::Comm::Create(morvik::Comm::Type::LINK);
  mControlHandler = std::make_unique<morvik::FunctionHandler>(
      [this](const morvik::Message& message) { onControlMessage(message); });
  // Starts as a failure so that, without a Comm, the buffer comes up printing (mode 1).
  int opened = -ENODEV;
  if (mComm) {
    mComm->RegisterHandler(LOG_CONTROL_CHANNEL, mControlHandler.get());
    // At most three tries, stopping at the first Open that returns 0.
    for (int attempt = 0; attempt < kOpenAttempts && opened != 0; ++attempt) {
      opened = mComm->Open(LOG_ENDPOINT);
    }
  }
  mOutputMode = opened == 0 ? 0 : 1;

  // Close-on-exec: the services the daemon starts must not inherit it.
  if (!logFile.empty()) mLogFile = fopen(logFile.c_str(), "w+e");

  // Receiving is started last, after the mode and the file are in place. It gets up to three
  // tries, stops at the first success, and a failure is not reported.
  if (mComm) {
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
      if (mComm->StartReceiving() == 0) break;
    }
  }
}

// The endpoint is closed first; the file and the handler registered with it are released only
// after that.
LogBufferMorvik::~LogBufferMorvik() {
  if (mComm) mComm->Close();
  if (mLogFile != nullptr) fclose(mLogFile);
  mControlHandler.reset();
}

void LogBufferMorvik::onControlMessage(const morvik::Message& message) {
  if (message.GetStatus() != 0 || message.GetPayloadSize() != kControlSize ||
      message.GetPayload() == nullptr) {
    return;
  }
  const auto* bytes = static_cast<const uint8_t*>(message.GetPayload());
  std::lock_guard<std::mutex> lock(mMutex);
  // Both values are stored as sent. A negative minimum lets every entry pass, since priorities
  // read from a payload are 0..255. Any nonzero mode prints.
  mOutputMode = readLe32(bytes);
  mMinPriority = readLe32(bytes + 4);
}

int LogBufferMorvik::log(log_id id, log_time realtime, unsigned int uid, int pid, int tid,
                         const char* payload, unsigned short length) {
  // An empty entry has no priority byte to read, so it is dropped.
  if (payload == nullptr || length == 0) return 0;
  std::lock_guard<std::mutex> lock(mMutex);
  // Read as unsigned, so the priority is 0..255: a byte 0xFF is 255, not -1.
  const int priority = static_cast<unsigned char>(payload[0]);
  if (priority < mMinPriority) return 0;
  // Mode 0 forwards; every other value, negatives included, prints.
  if (mOutputMode != 0) {
    print(realtime, priority, pid, tid, payload, length);
  } else {
    forward(id, realtime, uid, pid, tid, payload, length);
  }
  // `length` is at least 1 here, so a taken entry returns above 0 even when its send failed.
  return length;
}

void LogBufferMorvik::print(log_time realtime, int priority, int pid, int tid,
                            const char* payload, unsigned short length) {
  const ParsedEntry entry = parseEntry(payload, length);
  FILE* out;
  // Only mode 1 uses the file. Mode 1 without a file, and every other printing mode, pick a stream
  // by priority.
  if (mOutputMode == 1 && mLogFile != nullptr) {
    out = mLogFile;
  } else {
    out = priority > kWarnPriority ? stderr : stdout;
  }
  char scratch[12];
  // Only the low 30 bits of the nanoseconds are printed: 0xC0000005 prints as 000000005, while any
  // value up to 999999999 is unchanged.
  fprintf(out, "%lu.%09lu <%s> PID %d TID %d %s %s\n",
          static_cast<unsigned long>(realtime.tv_sec),
          static_cast<unsigned long>(realtime.tv_nsec & 0x3fffffffu),
          priorityName(priority, scratch), pid, tid, entry.tag, entry.message);
  fflush(out);
}

void LogBufferMorvik::forward(log_id id, log_time realtime, unsigned int uid, int pid, int tid,
                              const char* payload, unsigned short length) {
  mRecord.fill(id, realtime, uid, pid, tid, payload, length);
  int result;
  if (mComm) {
    result = mComm->Send(LOG_CHANNEL, mRecord.data(), mRecord.size(), nullptr, -1);
  } else {
    // Without a Comm, errno is set here so that the failure line below names ENODEV.
    errno = ENODEV;
    result = -ENODEV;
  }
  // The thread's error number names the failure; the channel sets it.
  if (result != 0) fprintf(stderr, "Could not send log errno %d.\n", errno);
}

}  // namespace nimbari::MorvikLog
