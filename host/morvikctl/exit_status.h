// The exit statuses of morvikctl.
#ifndef MORVIK_HOST_MORVIKCTL_EXIT_STATUS_H
#define MORVIK_HOST_MORVIKCTL_EXIT_STATUS_H

namespace morvik::ctl {

enum ExitStatus {
  kExitDone = 0,     // the request was carried out
  kExitRefused = 1,  // the daemon answered with an error
  kExitUsage = 2,    // bad command line or unusable local input
  kExitLink = 3,     // no daemon, the link failed, or no reply in time
};

}  // namespace morvik::ctl

#endif  // MORVIK_HOST_MORVIKCTL_EXIT_STATUS_H
