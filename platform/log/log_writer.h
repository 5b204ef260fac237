// Sends log entries as datagrams to the log-writer socket.
#ifndef NIMBARI_LOG_LOG_WRITER_H
#define NIMBARI_LOG_LOG_WRITER_H

#include <cstddef>

namespace nimbari::log {

// Sends one entry; returns the payload bytes sent or a negative errno. The
// tag and message are cut so that the payload fits NIMBARI_LOG_MAX_PAYLOAD.
// Uses one process-wide unconnected datagram socket, created on first use and
// never closed, and addresses each datagram with sendto(): no lock is needed,
// a reader that re-creates its socket is found again at once, and a child
// after fork() keeps working with the inherited socket.
int WriteEntry(int logId, int priority, const char* tag, const char* message);

}  // namespace nimbari::log

#endif  // NIMBARI_LOG_LOG_WRITER_H
