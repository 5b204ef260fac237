/*
 * Checks getServicePath against a table that gives, for each valid Service, the expected path with
 * dynamic false and with dynamic true. It also checks that the table names exactly the enum's
 * valid values, so a new enumerator without a table row fails the test. A third test passes values
 * outside the enum and expects an empty path for both settings of dynamic.
 */
#include "server/service_path.h"

#include <gtest/gtest.h>

#include <set>

namespace MorvikManagerService {
namespace {

// One expected row; builtIn and pushed are equal for services whose path ignores dynamic.
struct ProgramCase {
  Service service;
  const char* builtIn;  // dynamic false
  const char* pushed;   // dynamic true
};

const ProgramCase kPrograms[] = {
    {SERVICE_KESTREL, "/system/bin/kestrel_server", "/system/bin/kestrel_server"},
    {SERVICE_MERLIN, "/system/bin/merlin_server", "/data/services/2/merlin_server"},
    {SERVICE_OSPREY, "/system/bin/osprey_server", "/data/services/3/osprey_server"},
    {SERVICE_PLOVER, "/data/services/4/plover_server", "/data/services/4/plover_server"},
    {SERVICE_SISKIN, "/data/services/5/siskin_processor", "/data/services/5/siskin_processor"},
    {SERVICE_TERN, "/data/services/6/tern_processor", "/data/services/6/tern_processor"},
    {SERVICE_WREN, "/system/bin/wren_processor", "/data/services/7/wren_processor"},
    {SERVICE_MORVIK_1, "/data/services/100/morvik_service_1",
     "/data/services/100/morvik_service_1"},
    {SERVICE_MORVIK_2, "/data/services/101/morvik_service_2",
     "/data/services/101/morvik_service_2"},
    {SERVICE_MORVIK_3, "/data/services/102/morvik_service_3",
     "/data/services/102/morvik_service_3"},
    {SERVICE_MORVIK_4, "/data/services/103/morvik_service_4",
     "/data/services/103/morvik_service_4"},
    {SERVICE_MORVIK_5, "/data/services/104/morvik_service_5",
     "/data/services/104/morvik_service_5"},
    {SERVICE_MORVIK_6, "/data/services/105/morvik_service_6",
     "/data/services/105/morvik_service_6"},
    {SERVICE_MORVIK_7, "/data/services/106/morvik_service_7",
     "/data/services/106/morvik_service_7"},
    {SERVICE_MORVIK_8, "/data/services/107/morvik_service_8",
     "/data/services/107/morvik_service_8"},
    {SERVICE_MORVIK_9, "/data/services/108/morvik_service_9",
     "/data/services/108/morvik_service_9"},
    {SERVICE_MORVIK_10, "/data/services/109/morvik_service_10",
     "/data/services/109/morvik_service_10"},
    {SERVICE_HERON_1, "/system/bin/morvikheron1", "/system/bin/morvikheron1"},
    {SERVICE_HERON_2, "/system/bin/morvikheron2", "/system/bin/morvikheron2"},
    {SERVICE_IBIS, "/system/bin/morvikibis", "/system/bin/morvikibis"},
    {SERVICE_LARK, "/system/bin/morviklark", "/system/bin/morviklark"},
    {SERVICE_FINCH, "/data/services/10004/morvikfinch", "/data/services/10004/morvikfinch"},
};

TEST(ServicePathTest, EveryServiceRunsItsProgramWithAndWithoutDynamic) {
  for (const ProgramCase& c : kPrograms) {
    // Tags each failure with the service's number, so a failing row can be found in the output.
    SCOPED_TRACE(c.service);
    EXPECT_EQ(getServicePath(c.service, false), c.builtIn);
    EXPECT_EQ(getServicePath(c.service, true), c.pushed);
  }
}

TEST(ServicePathTest, TableCoversExactlyTheValidServiceValues) {
  std::set<int> listed;
  for (const ProgramCase& c : kPrograms) listed.insert(c.service);
  std::set<int> valid;
  // Every value the enum can hold (its largest member needs 14 bits).
  for (int value = 0; value < 16384; ++value) {
    if (Service_IsValid(value)) valid.insert(value);
  }
  EXPECT_EQ(listed, valid);
  // 22 is the number of rows in kPrograms; duplicate rows would make the listed set smaller than
  // the valid one and fail the check above.
  EXPECT_EQ(valid.size(), 22u);
}

TEST(ServicePathTest, ValueOutsideTheServiceSetHasNoProgram) {
  // Each value falls in a gap between valid numbers: 0, after 7, on both sides of the 100 to 109
  // block, just after 10004, and at the top of the range scanned above.
  for (int value : {0, 8, 99, 110, 9999, 10005, 16383}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(getServicePath(static_cast<Service>(value), false), "");
    EXPECT_EQ(getServicePath(static_cast<Service>(value), true), "");
  }
}

}  // namespace
}  // namespace MorvikManagerService
