/*
 * Out-of-line destructor and default id lookups, passed straight to the nimbari status-file
 * readers.
 */
#include "log/log_buffer_interface.h"

#include "log/log_credentials.h"

LogBufferInterface::~LogBufferInterface() = default;

uid_t LogBufferInterface::pidToUid(int pid) { return nimbari::pidToUid(pid); }

pid_t LogBufferInterface::tidToPid(int tid) { return nimbari::tidToPid(tid); }
