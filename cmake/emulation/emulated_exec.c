/*
 * Lets an emulated test start programs of its own architecture, as the
 * kernel would if it knew the emulator (binfmt_misc), which a build machine
 * or container often does not.
 *
 * Preloaded into each emulated test process ("-E LD_PRELOAD=<this library>"
 * on the emulator's command line), it wraps the exec and spawn calls: a
 * program of the test's own architecture starts as
 *   <emulator command> -0 <argv0> -E LD_PRELOAD=<this library> <program> <args>
 * and any other program (the build machine's shell, nm, ...) starts as
 * asked. At load time the library takes itself out of LD_PRELOAD so that
 * native programs never see a library they cannot load.
 *
 * The wrappers can run in a child cloned from a multithreaded process on a
 * stack of two pages (GoogleTest's "threadsafe" death tests): they take no
 * lock, call no malloc and keep little on the stack; their memory comes from
 * mmap. The emulator command is kMorvikEmulatorCommand (generated header).
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include "emulator_command.h"

extern char** environ;

typedef int (*ExecFn)(const char*, char* const[], char* const[]);
typedef int (*SpawnFn)(pid_t*, const char*, const posix_spawn_file_actions_t*,
                       const posix_spawnattr_t*, char* const[], char* const[]);

static ExecFn realExecve;
static ExecFn realExecvpe;
static SpawnFn realSpawn;
static SpawnFn realSpawnp;

/* Set once at load time; zero machine means "pass everything through". */
static char selfPath[PATH_MAX];
static unsigned ownMachine;
static unsigned char ownClass;

static const char kPreloadVar[] = "LD_PRELOAD=";
enum { kPreloadVarLength = sizeof(kPreloadVar) - 1 };

/* Reads the ELF class and machine of a file; returns 0 if it is no ELF file. */
static int readElfMachine(const char* path, unsigned char* elfClass, unsigned* machine) {
  int fd;
  do fd = open(path, O_RDONLY | O_CLOEXEC); while (fd < 0 && errno == EINTR);
  if (fd < 0) return 0;
  unsigned char header[EI_NIDENT + 4];
  ssize_t n;
  do n = read(fd, header, sizeof header); while (n < 0 && errno == EINTR);
  close(fd);
  if (n != (ssize_t)sizeof header || memcmp(header, ELFMAG, SELFMAG) != 0) return 0;
  if (header[EI_DATA] != ELFDATA2LSB && header[EI_DATA] != ELFDATA2MSB) return 0;
  *elfClass = header[EI_CLASS];
  /* e_machine follows e_type, right after the identification bytes. */
  const unsigned char* m = header + EI_NIDENT + 2;
  *machine = header[EI_DATA] == ELFDATA2LSB ? (unsigned)(m[0] | m[1] << 8)
                                            : (unsigned)(m[0] << 8 | m[1]);
  return 1;
}

static int isOwnArchitecture(const char* path) {
  if (ownMachine == 0) return 0;
  const int savedErrno = errno;
  unsigned char elfClass = 0;
  unsigned machine = 0;
  const int own = readElfMachine(path, &elfClass, &machine) && elfClass == ownClass &&
                  machine == ownMachine;
  errno = savedErrno;
  return own;
}

static size_t countOf(char* const list[]) {
  size_t n = 0;
  while (list != NULL && list[n] != NULL) ++n;
  return n;
}

static int isPreloadEntry(const char* entry) {
  return strncmp(entry, kPreloadVar, kPreloadVarLength) == 0;
}

/* The emulated command line and environment, in one mmap'd block. */
struct Emulated {
  void* block;
  size_t size;
  char** argv;
  char** envp;
};

/*
 * Builds "<emulator> -0 argv0 -E LD_PRELOAD=self[:others] program args" and
 * the environment without LD_PRELOAD (whose entries move to the emulated
 * program). Returns 0, or -1 with errno set.
 */
static int buildEmulated(const char* program, char* const argv[], char* const envp[],
                         struct Emulated* out) {
  const size_t emulatorCount = sizeof kMorvikEmulatorCommand / sizeof kMorvikEmulatorCommand[0];
  const size_t argc = countOf(argv);
  const size_t envc = countOf(envp);
  const char* otherPreloads = NULL;
  for (size_t i = 0; i < envc; ++i) {
    if (isPreloadEntry(envp[i])) otherPreloads = envp[i] + kPreloadVarLength;
  }
  /* -0, argv0, -E, preload, program, NULL; argv[1..]; the environment, NULL */
  const size_t pointers = emulatorCount + 6 + argc + envc + 1;
  const size_t preloadLength = kPreloadVarLength + strlen(selfPath) + 1 +
                               (otherPreloads ? strlen(otherPreloads) : 0) + 1;
  out->size = pointers * sizeof(char*) + preloadLength + PATH_MAX;
  out->block = mmap(NULL, out->size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (out->block == MAP_FAILED) return -1;

  char** args = (char**)out->block;
  char* preload = (char*)(args + pointers);
  char* resolved = preload + preloadLength;

  /* A program that names itself through /proc would reach the emulator. */
  if (strcmp(program, "/proc/self/exe") == 0) {
    const ssize_t n = readlink(program, resolved, PATH_MAX - 1);
    if (n > 0) {
      resolved[n] = '\0';
      program = resolved;
    }
  }

  char* p = preload;
  memcpy(p, kPreloadVar, kPreloadVarLength);
  p += kPreloadVarLength;
  memcpy(p, selfPath, strlen(selfPath));
  p += strlen(selfPath);
  if (otherPreloads != NULL && otherPreloads[0] != '\0') {
    *p++ = ':';
    memcpy(p, otherPreloads, strlen(otherPreloads));
    p += strlen(otherPreloads);
  }
  *p = '\0';

  size_t k = 0;
  for (size_t i = 0; i < emulatorCount; ++i) args[k++] = (char*)kMorvikEmulatorCommand[i];
  args[k++] = (char*)"-0";
  args[k++] = argc > 0 ? argv[0] : (char*)program;
  args[k++] = (char*)"-E";
  args[k++] = preload;
  args[k++] = (char*)program;
  for (size_t i = 1; i < argc; ++i) args[k++] = argv[i];
  args[k++] = NULL;
  out->argv = args;

  out->envp = args + k;
  for (size_t i = 0; i < envc; ++i) {
    if (!isPreloadEntry(envp[i])) args[k++] = envp[i];
  }
  args[k] = NULL;
  return 0;
}

static void releaseEmulated(struct Emulated* emulated) {
  const int savedErrno = errno;
  munmap(emulated->block, emulated->size);
  errno = savedErrno;
}

/*
 * Finds a file name without a slash on PATH, as execvp does; writes the
 * first executable candidate to buffer (PATH_MAX bytes). Returns 0 if none.
 */
static int searchPath(const char* file, char* buffer) {
  const char* path = getenv("PATH");
  if (path == NULL) path = "/bin:/usr/bin";
  const size_t fileLength = strlen(file);
  while (1) {
    const char* end = strchrnul(path, ':');
    size_t dirLength = (size_t)(end - path);
    if (dirLength == 0) {  /* an empty entry is the working directory */
      path = ".";
      dirLength = 1;
    }
    if (dirLength + 1 + fileLength < PATH_MAX) {
      memcpy(buffer, path, dirLength);
      buffer[dirLength] = '/';
      memcpy(buffer + dirLength + 1, file, fileLength + 1);
      if (access(buffer, X_OK) == 0) return 1;
    }
    if (*end == '\0') return 0;
    path = end + 1;
  }
}

int execve(const char* path, char* const argv[], char* const envp[]) {
  if (!isOwnArchitecture(path)) return realExecve(path, argv, envp);
  struct Emulated emulated;
  if (buildEmulated(path, argv, envp, &emulated) != 0) return -1;
  realExecve(emulated.argv[0], emulated.argv, emulated.envp);
  releaseEmulated(&emulated);
  return -1;
}

int execvpe(const char* file, char* const argv[], char* const envp[]) {
  if (strchr(file, '/') != NULL) return execve(file, argv, envp);
  void* buffer = mmap(NULL, PATH_MAX, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (buffer == MAP_FAILED) return -1;
  if (searchPath(file, buffer) && isOwnArchitecture(buffer)) execve(buffer, argv, envp);
  const int savedErrno = errno;
  munmap(buffer, PATH_MAX);
  errno = savedErrno;
  return realExecvpe(file, argv, envp);
}

int execv(const char* path, char* const argv[]) { return execve(path, argv, environ); }

int execvp(const char* file, char* const argv[]) { return execvpe(file, argv, environ); }

enum ListForm { kListPath, kListSearch, kListWithEnvironment };

/*
 * The list forms: gathers the arguments (and for execle the environment
 * after them) into an mmap'd array and execs them as the vector forms do.
 */
static int execList(enum ListForm form, const char* file, const char* arg0, va_list* args) {
  va_list count;
  va_copy(count, *args);
  size_t n = 1;
  while (va_arg(count, char*) != NULL) ++n;
  va_end(count);
  const size_t size = (n + 1) * sizeof(char*);
  char** argv = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (argv == MAP_FAILED) return -1;
  argv[0] = (char*)arg0;
  for (size_t i = 1; i <= n; ++i) argv[i] = va_arg(*args, char*);  /* ends with NULL */
  char** envp = form == kListWithEnvironment ? va_arg(*args, char**) : environ;
  if (form == kListSearch) {
    execvpe(file, argv, envp);
  } else {
    execve(file, argv, envp);
  }
  const int savedErrno = errno;
  munmap(argv, size);
  errno = savedErrno;
  return -1;
}

int execl(const char* path, const char* arg, ...) {
  va_list args;
  va_start(args, arg);
  const int rc = execList(kListPath, path, arg, &args);
  va_end(args);
  return rc;
}

int execlp(const char* file, const char* arg, ...) {
  va_list args;
  va_start(args, arg);
  const int rc = execList(kListSearch, file, arg, &args);
  va_end(args);
  return rc;
}

int execle(const char* path, const char* arg, ...) {
  va_list args;
  va_start(args, arg);
  const int rc = execList(kListWithEnvironment, path, arg, &args);
  va_end(args);
  return rc;
}

static int spawnEmulated(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                         const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  struct Emulated emulated;
  if (buildEmulated(path, argv, envp, &emulated) != 0) return errno;
  const int rc = realSpawn(pid, emulated.argv[0], actions, attr, emulated.argv, emulated.envp);
  releaseEmulated(&emulated);
  return rc;
}

int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  if (!isOwnArchitecture(path)) return realSpawn(pid, path, actions, attr, argv, envp);
  return spawnEmulated(pid, path, actions, attr, argv, envp);
}

int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  if (strchr(file, '/') != NULL) return posix_spawn(pid, file, actions, attr, argv, envp);
  char buffer[PATH_MAX];  /* spawning runs on an ordinary stack */
  if (searchPath(file, buffer) && isOwnArchitecture(buffer)) {
    return spawnEmulated(pid, buffer, actions, attr, argv, envp);
  }
  return realSpawnp(pid, file, actions, attr, argv, envp);
}

/* Removes this library's own entry from LD_PRELOAD (entries split by ':' or ' '). */
static void hideFromEnvironment(void) {
  const char* preload = getenv("LD_PRELOAD");
  if (preload == NULL) return;
  static char rest[PATH_MAX * 4];
  size_t used = 0;
  const size_t selfLength = strlen(selfPath);
  const char* entry = preload;
  while (*entry != '\0') {
    const size_t length = strcspn(entry, ": ");
    const int isSelf = length == selfLength && strncmp(entry, selfPath, length) == 0;
    if (!isSelf && length > 0 && used + length + 2 < sizeof rest) {
      if (used > 0) rest[used++] = ':';
      memcpy(rest + used, entry, length);
      used += length;
    }
    entry += length;
    if (*entry != '\0') ++entry;
  }
  rest[used] = '\0';
  if (used == 0) {
    unsetenv("LD_PRELOAD");
  } else {
    setenv("LD_PRELOAD", rest, 1);
  }
}

__attribute__((constructor)) static void loadEmulatedExec(void) {
  realExecve = (ExecFn)dlsym(RTLD_NEXT, "execve");
  realExecvpe = (ExecFn)dlsym(RTLD_NEXT, "execvpe");
  realSpawn = (SpawnFn)dlsym(RTLD_NEXT, "posix_spawn");
  realSpawnp = (SpawnFn)dlsym(RTLD_NEXT, "posix_spawnp");
  Dl_info info;
  if (dladdr((void*)&loadEmulatedExec, &info) == 0 || info.dli_fname == NULL ||
      strlen(info.dli_fname) >= sizeof selfPath) {
    return;
  }
  strcpy(selfPath, info.dli_fname);
  hideFromEnvironment();
  /* The emulator shows the emulated program here; its machine is the one to emulate. */
  unsigned char elfClass = 0;
  unsigned machine = 0;
  if (readElfMachine("/proc/self/exe", &elfClass, &machine)) {
    ownClass = elfClass;
    ownMachine = machine;
  }
}
