#include <nimbari-base/log_message.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace nimbari::base {

namespace {

char SeverityLetter(LogSeverity severity) {
  static constexpr char kLetters[] = {'V', 'D', 'I', 'W', 'E', 'F'};
  const int index = static_cast<int>(severity);
  return index >= 0 && index < static_cast<int>(sizeof(kLetters)) ? kLetters[index] : '?';
}

// "MM-DD HH:MM:SS.mmm  PID  TID L TAG: "
std::string LinePrefix(LogSeverity severity, const char* tag) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char prefix[96];
  const size_t used = strftime(prefix, sizeof(prefix), "%m-%d %H:%M:%S", &local);
  snprintf(prefix + used, sizeof(prefix) - used, ".%03ld %5d %5d %c ", now.tv_nsec / 1000000L,
           static_cast<int>(getpid()), static_cast<int>(syscall(SYS_gettid)),
           SeverityLetter(severity));
  std::string line = prefix;
  line += tag != nullptr ? tag : "";
  line += ": ";
  return line;
}

// The whole line in one write() so that lines of concurrent writers do not
// interleave; a short write (rare, for example on a full pipe) continues.
void WriteLine(const std::string& line) {
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t written = write(STDERR_FILENO, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    left -= static_cast<size_t>(written);
  }
}

}  // namespace

LogMessage::LogMessage(LogSeverity severity, const char* tag, int errorNumber)
    : mSeverity(severity), mTag(tag), mErrorNumber(errorNumber), mSavedErrno(errno) {}

LogMessage::~LogMessage() {
  std::string line = LinePrefix(mSeverity, mTag);
  line += mStream.str();
  if (mErrorNumber != kNoErrno) {
    char buffer[256];
    line += ": ";
    // The GNU strerror_r returns the text, which may or may not be in buffer.
    line += strerror_r(mErrorNumber, buffer, sizeof(buffer));
  }
  line += '\n';
  WriteLine(line);
  if (mSeverity >= FATAL) abort();
  errno = mSavedErrno;
}

}  // namespace nimbari::base
