// Who sent a log entry: answers from the status files of processes under
// /proc. These functions keep no state and may be called from any thread.
//
// Each has a form that takes the directory of the status files in place of
// "/proc" ("<procDir>/<pid>/status"): the seam through which tests present
// status files that no real process could have.
#pragma once

#include <sys/types.h>

// User and group ids of the platform that the log path treats specially.
namespace nimbari {
inline constexpr unsigned int kRootId = 0;
inline constexpr unsigned int kSystemId = 1000;
inline constexpr unsigned int kLogId = 1007;      // may write the security log
inline constexpr unsigned int kLogdId = 1036;     // the log daemon's own user
inline constexpr unsigned int kNobodyId = 65534;  // no credentials known
inline constexpr char kProcDir[] = "/proc";
}  // namespace nimbari

// May the sender write to the security log? True at once for user or group
// 0, 1000 or 1007. Otherwise the process's status file must list group 1007
// among the supplementary groups and show four equal user ids (real,
// effective, saved, file system) equal to `uid` and four equal group ids
// equal to `gid`. The file is tried at most three times, without pause; an
// unreadable file refuses.
bool clientHasLogCredentials(unsigned int uid, unsigned int gid, int pid);
bool clientHasLogCredentials(const char* procDir, unsigned int uid, unsigned int gid, int pid);

namespace nimbari {

// The real user id of process `pid`; kLogdId (1036) when its status file
// cannot be read or has no user id line.
uid_t pidToUid(int pid);
uid_t pidToUid(const char* procDir, int pid);

// The process (thread group) that thread `tid` belongs to; `tid` itself when
// its status file cannot be read or has no thread group line.
pid_t tidToPid(int tid);
pid_t tidToPid(const char* procDir, int tid);

}  // namespace nimbari
