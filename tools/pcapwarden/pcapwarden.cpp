// pcapwarden: starts and stops the packet captures of tcpdump.
//
//   pcapwarden -sa | -ka   start / stop the always-on capture (rotated file)
//   pcapwarden -so | -ko   start / stop the on-demand capture (directory from
//                          the property vendor.tcpdump.output.dir)
//
// A start holds the flavour's lock file with flock for as long as its capture
// runs (the lock descriptor is inherited by tcpdump), records tcpdump's process
// id in the flavour's pid file and waits. A stop only probes the lock: it
// signals the recorded process when the lock is held and empties the pid file
// unless the lock was held and the file held no id to signal (then a start may
// be about to write it). Invocations coordinate through these files alone.
//
// Diagnostics go to the main log buffer at error priority with tag
// "PCAPWARDEN"; nothing is printed, and the exit status is always 0.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <nimbari-base/properties.h>
#include <nimbari/log.h>

namespace {

const char kTag[] = "PCAPWARDEN";
const char kOutputDirProperty[] = "vendor.tcpdump.output.dir";
const char kCaptureFileName[] = "/tcpdump.pcap";

const char kAlwaysOnLockFile[] = "/data/vendor/pcapwarden/lock_file_always_on";
const char kOnDemandLockFile[] = "/data/vendor/pcapwarden/lock_file_on_demand";
const char kAlwaysOnPidFile[] = "/data/vendor/pcapwarden/pid_file_always_on";
const char kOnDemandPidFile[] = "/data/vendor/pcapwarden/pid_file_on_demand";
const char kAlwaysOnCaptureFile[] = "/data/vendor/pcapwarden/logs/tcpdump.pcap";

const char kTcpdump[] = "/system/bin/tcpdump";
const char kTcpdumpFallback[] = "/system/xbin/tcpdump";

#define LOGE(...) __nimbari_log_print(NIMBARI_LOG_ERROR, kTag, __VA_ARGS__)

// Empties (or creates empty) a pid file; the result does not matter.
void truncatePidFile(const char* pidFile) {
  FILE* file = fopen(pidFile, "w");
  if (file) fclose(file);
}

// Creates an empty pid file if there is none, but never empties one: a start
// may be about to record its capture's id there.
void createPidFile(const char* pidFile) {
  const int fd = open(pidFile, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd >= 0) close(fd);
}

// Reads a process id the way atoi would (leading white space, optional sign,
// decimal digits up to the first other character). Returns -1 for anything
// that is not a process id we may signal: no digits, zero, a negative number
// (kill would reach a process group, or every process for -1), a number out
// of range, or 1 (init, never one of our captures).
pid_t parsePid(const std::string& line) {
  errno = 0;
  const long value = strtol(line.c_str(), nullptr, 10);
  if (errno == ERANGE || value <= 1 || value > INT_MAX) return -1;
  return static_cast<pid_t>(value);
}

// Reads the first line of the pid file: false when it cannot be opened.
bool readFirstLine(const char* path, std::string* line) {
  FILE* file = fopen(path, "r");
  if (!file) return false;
  int c;
  while ((c = fgetc(file)) != EOF && c != '\n') line->push_back(static_cast<char>(c));
  fclose(file);
  return true;
}

// Lets everyone read the finished capture file. Only a regular file is
// touched, and a symbolic link is not followed, so a link planted in the
// output directory cannot open up another file. The file is held by a path
// descriptor, which needs no read access to it (a capture file may be
// write-only for this user), and its mode is changed through that descriptor.
void makeCaptureReadable(const std::string& captureFile) {
  const int fd = open(captureFile.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    chmod(("/proc/self/fd/" + std::to_string(fd)).c_str(), 0666);
  }
  close(fd);
}

}  // namespace

// Replaces this process with tcpdump writing capturePath; returns false when
// the exec failed. rotate adds the always-on rotation (5 files of 10 MB).
static bool captureTcpdump(std::string tcpdumpPath, std::string capturePath, bool rotate) {
  std::vector<std::string> args = {tcpdumpPath, "-i", "any", "-w", capturePath};
  if (rotate) {
    args.insert(args.end(), {"-W", "5", "-C", "10"});
  }
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  execv(tcpdumpPath.c_str(), argv.data());
  const int error = errno;
  LOGE("execv error:%d,%s", error, strerror(error));
  return false;
}

// Starts one capture and waits for it to end. The lock is taken blocking, so
// a start while the flavour's capture runs waits for that capture to end.
static void start(const char* pidFile, std::string capturePath, bool rotate) {
  // Deliberately never closed and not close-on-exec: tcpdump inherits the
  // lock and keeps it for as long as it runs.
  const int lockFd = open(rotate ? kAlwaysOnLockFile : kOnDemandLockFile, O_RDONLY | O_CREAT, 0700);
  // A failed open leaves -1 here, and the lock attempt then reports it as a
  // bad descriptor.
  int rc;
  do {
    rc = flock(lockFd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int error = errno;
    LOGE("Lock file error:%d,%s", error, strerror(error));
    return;
  }

  const pid_t child = fork();
  if (child < 0) {
    LOGE("Cannot create child process");
    return;
  }
  if (child > 0) {
    int status;
    while (wait(&status) < 0 && errno == EINTR) {
    }
    truncatePidFile(pidFile);
    return;
  }

  // The child keeps its id across the exec, so this is tcpdump's id.
  const pid_t self = getpid();
  FILE* file = fopen(pidFile, "w");
  if (!file) {
    LOGE("Cannot open file");
  } else {
    fprintf(file, "%d", static_cast<int>(self));
    fclose(file);
  }
  if (!captureTcpdump(kTcpdump, capturePath, rotate)) {
    captureTcpdump(kTcpdumpFallback, capturePath, rotate);
  }
  // Both locations failed: end the child at once, without running the exit
  // handlers a second time for the parent's state.
  _exit(0);
}

// Stops the flavour's capture if one runs, and empties its pid file.
static void kill(const char* pidFile, const char* lockFile) {
  // A lock we obtain here is released when this short-lived process exits.
  const int lockFd = open(lockFile, O_WRONLY);
  if (flock(lockFd, LOCK_EX | LOCK_NB) == 0) {
    truncatePidFile(pidFile);
    return;
  }
  std::string line;
  if (!readFirstLine(pidFile, &line)) {
    LOGE("Cannot open file");
    createPidFile(pidFile);
    return;
  }
  const pid_t pid = parsePid(line);
  if (pid <= 0) {
    // Left as it is: a start that holds the lock may be between its fork and
    // its child's write, and emptying now would erase the id of a capture
    // that then nothing could stop.
    LOGE("Cannot find tcpdump process");
    return;
  }
  // Emptied before the signal: once the capture ends, a waiting start may
  // record its own id at once, and that record must survive this stop.
  truncatePidFile(pidFile);
  ::kill(pid, SIGTERM);
}

int main(int argc, char** argv) {
  if (argc < 2) return 0;
  const std::string option = argv[1];
  if (option == "-so") {
    const std::string dir = nimbari::base::GetProperty(kOutputDirProperty, "");
    if (dir.empty()) {
      LOGE("Cannot get output dir");
      return 0;
    }
    start(kOnDemandPidFile, dir + kCaptureFileName, false);
  } else if (option == "-ko") {
    const std::string dir = nimbari::base::GetProperty(kOutputDirProperty, "");
    nimbari::base::SetProperty(kOutputDirProperty, "");
    // With no directory there is no capture file of ours to open up.
    if (!dir.empty()) makeCaptureReadable(dir + kCaptureFileName);
    kill(kOnDemandPidFile, kOnDemandLockFile);
  } else if (option == "-sa") {
    start(kAlwaysOnPidFile, kAlwaysOnCaptureFile, true);
  } else if (option == "-ka") {
    kill(kAlwaysOnPidFile, kAlwaysOnLockFile);
  }
  return 0;
}
