/*
 * Turns a Service value into the path of the program that runs it, and into paths of files in that
 * service's own directory. getServicePath picks, for each service, either the fixed built-in
 * directory or getServiceFilePath, which names the directory by the enum's integer value. The
 * dynamic flag matters only for the three services that have both kinds of program.
 */
#include "server/service_path.h"

namespace MorvikManagerService {
namespace {

const char kBuiltInDirectory[] = "/system/bin/";

std::string builtIn(const char* program) { return kBuiltInDirectory + std::string(program); }

std::string pushed(Service service, const std::string& program) {
  return getServiceFilePath(service, program);
}

}  // namespace

// The directory is named by the enum's integer, not its name: SERVICE_FINCH, whose value is 10004,
// gives /data/services/10004/<relative>.
std::string getServiceFilePath(Service service, const std::string& relative) {
  return "/data/services/" + std::to_string(static_cast<int>(service)) + "/" + relative;
}

std::string getServicePath(Service service, bool dynamic) {
  switch (service) {
    case SERVICE_KESTREL:
      return builtIn("kestrel_server");
    case SERVICE_MERLIN:
      return dynamic ? pushed(service, "merlin_server") : builtIn("merlin_server");
    case SERVICE_OSPREY:
      return dynamic ? pushed(service, "osprey_server") : builtIn("osprey_server");
    case SERVICE_PLOVER:
      return pushed(service, "plover_server");
    case SERVICE_SISKIN:
      return pushed(service, "siskin_processor");
    case SERVICE_TERN:
      return pushed(service, "tern_processor");
    case SERVICE_WREN:
      return dynamic ? pushed(service, "wren_processor") : builtIn("wren_processor");
    case SERVICE_MORVIK_1:
    case SERVICE_MORVIK_2:
    case SERVICE_MORVIK_3:
    case SERVICE_MORVIK_4:
    case SERVICE_MORVIK_5:
    case SERVICE_MORVIK_6:
    case SERVICE_MORVIK_7:
    case SERVICE_MORVIK_8:
    case SERVICE_MORVIK_9:
    case SERVICE_MORVIK_10:
      // The programs count from 1: service 100 runs morvik_service_1.
      return pushed(service, "morvik_service_" +
                                 std::to_string(static_cast<int>(service) - SERVICE_MORVIK_1 + 1));
    case SERVICE_HERON_1:
      return builtIn("morvikheron1");
    case SERVICE_HERON_2:
      return builtIn("morvikheron2");
    case SERVICE_IBIS:
      return builtIn("morvikibis");
    case SERVICE_LARK:
      return builtIn("morviklark");
    case SERVICE_FINCH:
      return pushed(service, "morvikfinch");
  }
  // Only an integer cast to Service that matches none of the cases above reaches this line.
  return std::string();
}

}  // namespace MorvikManagerService
