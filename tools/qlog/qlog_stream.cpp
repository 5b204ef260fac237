#include "qlog_stream.h"

#include <errno.h>
#include <pthread.h>
#include <stdio_ext.h>
#include <sys/stat.h>

#include <new>

namespace QlogDetail {
namespace {

struct StreamBuffer {
  FILE* stream;
  StreamBuffer* next;
  char bytes[kStreamBufferBytes];
};

// Buffers in use, reachable from here for as long as their streams may use
// them. Never destroyed, so streams left open at exit can still be flushed.
pthread_mutex_t gBuffersLock = PTHREAD_MUTEX_INITIALIZER;
StreamBuffer* gBuffers = nullptr;

StreamBuffer* findLocked(FILE* fp) {
  for (StreamBuffer* b = gBuffers; b != nullptr; b = b->next) {
    if (b->stream == fp) return b;
  }
  return nullptr;
}

void forgetLocked(FILE* fp) {
  for (StreamBuffer** link = &gBuffers; *link != nullptr;) {
    StreamBuffer* b = *link;
    if (b->stream == fp) {
      *link = b->next;
      delete b;
    } else {
      link = &b->next;
    }
  }
}

}  // namespace

FILE* openLogStream(const char* path) {
  if (path == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  FILE* fp;
  do {
    fp = fopen(path, "a");
  } while (fp == nullptr && errno == EINTR);
  if (fp == nullptr) return nullptr;
  chmod(path, kLogFileMode);
  useFullBuffering(fp);
  return fp;
}

void useFullBuffering(FILE* fp) {
  if (fp == nullptr) return;
  pthread_mutex_lock(&gBuffersLock);
  StreamBuffer* b = findLocked(fp);
  // An entry whose stream does not use its buffer was left by an earlier
  // stream at this address that a client closed itself; that buffer is free
  // to use again.
  if (b == nullptr || __fbufsize(fp) != kStreamBufferBytes) {
    if (b == nullptr) {
      b = new (std::nothrow) StreamBuffer;
      if (b != nullptr) {
        b->stream = fp;
        b->next = gBuffers;
        gBuffers = b;
      }
    }
    if (b == nullptr || setvbuf(fp, b->bytes, _IOFBF, sizeof b->bytes) != 0) {
      setvbuf(fp, nullptr, _IOFBF, kStreamBufferBytes);  // at least full buffering
    }
  }
  pthread_mutex_unlock(&gBuffersLock);
}

void closeLogStream(FILE* fp) {
  if (fp == nullptr) return;
  fclose(fp);
  pthread_mutex_lock(&gBuffersLock);
  forgetLocked(fp);
  pthread_mutex_unlock(&gBuffersLock);
}

}  // namespace QlogDetail
