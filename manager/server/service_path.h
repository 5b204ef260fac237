#pragma once

#include <string>

#include "morvikmanager.pb.h"

namespace MorvikManagerService {

// "/data/services/<number>/<relative>": where the files of `service` live,
// pushed programs among them.
std::string getServiceFilePath(Service service, const std::string& relative);

// The program that runs `service`: a built-in one under /system/bin or the
// copy pushed into the service's directory under /data/services/<number>.
// For services that have both, `dynamic` picks the pushed copy; elsewhere it
// is ignored. Empty for a value that is not a valid Service.
std::string getServicePath(Service service, bool dynamic);

}  // namespace MorvikManagerService
