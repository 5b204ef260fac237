// A stand-in for tcpdump in the simulated device, for testing the program
// that starts and stops captures.
//
// On start it records its argument vector in /data/standin/<pid>.args (one
// argument per line, the file appears complete) and creates the file named
// after "-w" with mode 0600 if nothing is there. It then waits for SIGTERM,
// writes the sender's process id to /data/standin/<pid>.term and exits 0;
// only the first SIGTERM counts, so the .term file tells who stopped it.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace {

const char kRecordDir[] = "/data/standin/";

void writeAtomically(const std::string& path, const std::string& content) {
  const std::string temporary = path + ".tmp";
  FILE* file = fopen(temporary.c_str(), "w");
  if (!file) return;
  fwrite(content.data(), 1, content.size(), file);
  if (fclose(file) == 0) rename(temporary.c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_BLOCK, &term, nullptr);

  std::string args;
  for (int i = 0; i < argc; ++i) {
    args += argv[i];
    args += '\n';
    if (strcmp(argv[i], "-w") == 0 && i + 1 < argc) {
      const int fd = open(argv[i + 1], O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) close(fd);
    }
  }
  const std::string base = kRecordDir + std::to_string(getpid());
  writeAtomically(base + ".args", args);

  siginfo_t info;
  while (sigwaitinfo(&term, &info) < 0) {
  }
  writeAtomically(base + ".term", std::to_string(info.si_pid));
  return 0;
}
