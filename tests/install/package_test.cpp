// The Debian packages as a device image or a developer's machine gets them:
// built by CPack from this build tree, clean for lintian, with computed
// dependencies; extracted into a scratch root, the daemon and pcapwarden run
// from there in the simulated device and serve morvikctl from the packages.
#include <nimbari-testing/scoped_temp_dir.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "host_shell.h"
#include "sim/sim_device.h"

namespace morvik::installtest {
namespace {

namespace fs = std::filesystem;

// Empty when MORVIK_BUILD_DIR is unset; SetUp checks for this before any package result.
std::string buildDir() {
  const char* dir = std::getenv("MORVIK_BUILD_DIR");
  return dir != nullptr ? dir : "";
}

// What one .deb must hold: parts of its Depends field and files below /usr.
struct Package {
  const char* name;
  std::vector<const char*> depends;  // each a part of the Depends field
  std::vector<const char*> files;    // paths below /usr, $LIB for the library folder
};

// Built once on first call. Depends parts are matched as substrings, so "libc6 (>=" accepts any
// minimum version, while "(= " plus the project version requires packages of this project to be
// exactly the same version.
const std::vector<Package>& packages() {
  static const std::vector<Package> list = {
      {"morvik-manager", {"libc6 (>=", "libprotobuf-lite"}, {"sbin/morvikmanager",
                                                            "share/man/man8/morvikmanager.8.gz"}},
      {"pcapwarden", {"morvik-platform (= " MORVIK_PROJECT_VERSION ")", "libc6 (>="},
       {"sbin/pcapwarden", "share/man/man8/pcapwarden.8.gz"}},
      {"morvik-platform", {"libc6 (>="},
       {"$LIB/morvik/libnimbari_log.so.1", "$LIB/morvik/libnimbari_base.so.1",
        "$LIB/morvik/libnimbari_util.so.1"}},
      {"libril-qlog1", {"morvik-platform (= " MORVIK_PROJECT_VERSION ")", "libc6 (>="},
       {"$LIB/libril_qlog.so.1"}},
      {"libril-qlog-dev", {"libril-qlog1 (= " MORVIK_PROJECT_VERSION ")"},
       {"$LIB/libril_qlog.so", "$LIB/pkgconfig/ril_qlog.pc", "$LIB/cmake/ril_qlog/ril_qlogConfig.cmake",
        "include/qlog/qlog.h", "share/man/man3/libril_qlog.3.gz"}},
      {"morvik-tools", {"libc6 (>="},
       {"bin/morvikctl", "bin/morvik-agent", "share/bash-completion/completions/morvikctl",
        "share/man/man1/morvikctl.1.gz", "share/man/man1/morvik-agent.1.gz"}},
      {"morvik-sim", {"bubblewrap", "libc6 (>="},
       {"bin/morvik-sim", "libexec/morvik/sample-service", "share/man/man1/morvik-sim.1.gz"}},
  };
  return list;
}

// The suite builds every package once and extracts them all into one shared root.
class PackageTest : public ::testing::Test {
 protected:
  // One set of packages, extracted into one root, for every case.
  static void SetUpTestSuite() {
    sTemp = std::make_unique<nimbari::testing::ScopedTempDir>();
    sPackages = sTemp->path() + "/packages";
    sRoot = sTemp->path() + "/root";
    // The trailing newline is dropped, because the architecture becomes part of each .deb file
    // name.
    sArch = runShell("dpkg --print-architecture").output;
    if (!sArch.empty() && sArch.back() == '\n') sArch.pop_back();
    // CPack reads the build tree's CPackConfig.cmake and writes the packages into sPackages.
    sBuild = runShell(MORVIK_CPACK " --config " + shellQuoted(buildDir() + "/CPackConfig.cmake") +
                      " -B " + shellQuoted(sPackages));
    // sBuild keeps the failed output, and SetUp shows it in each case.
    if (sBuild.status != 0) return;
    // Every package is extracted into the same root, mirroring an image with all of them
    // installed. A failed extraction replaces sBuild, so the last failure is the one that gets
    // reported.
    for (const auto& package : packages()) {
      const ShellResult extract =
          runShell("dpkg-deb -x " + shellQuoted(debFile(package.name)) + " " + shellQuoted(sRoot));
      if (extract.status != 0) sBuild = extract;
    }
  }
  static void TearDownTestSuite() { sTemp.reset(); }

  void SetUp() override {
    ASSERT_FALSE(buildDir().empty()) << "MORVIK_BUILD_DIR is not set";
    ASSERT_EQ(sBuild.status, 0) << sBuild.output;
  }

  // <name>_<version>_<arch>.deb, e.g. pcapwarden_<version>_amd64.deb on amd64.
  static std::string debFile(const std::string& name) {
    return sPackages + "/" + name + "_" MORVIK_PROJECT_VERSION "_" + sArch + ".deb";
  }
  // The value comes back with dpkg-deb's trailing newline, which is why callers compare against
  // sArch + "\n".
  static std::string field(const std::string& name, const std::string& key) {
    return runShell("dpkg-deb -f " + shellQuoted(debFile(name)) + " " + key).output;
  }

  static std::unique_ptr<nimbari::testing::ScopedTempDir> sTemp;
  static std::string sPackages;
  static std::string sRoot;
  static std::string sArch;
  static ShellResult sBuild;
};

std::unique_ptr<nimbari::testing::ScopedTempDir> PackageTest::sTemp;
std::string PackageTest::sPackages;
std::string PackageTest::sRoot;
std::string PackageTest::sArch;
ShellResult PackageTest::sBuild;

TEST_F(PackageTest, PackagesCarryTheirFilesComputedDependenciesAndPassLintian) {
  for (const auto& package : packages()) {
    SCOPED_TRACE(package.name);
    // Every other check on this package depends on its file existing.
    ASSERT_TRUE(fs::exists(debFile(package.name)));
    const std::string depends = field(package.name, "Depends");
    for (const char* part : package.depends) EXPECT_NE(depends.find(part), std::string::npos) << depends;
    // A Maintainer field must contain an address with an @.
    EXPECT_NE(field(package.name, "Maintainer").find('@'), std::string::npos);
    EXPECT_EQ(field(package.name, "Architecture"), sArch + "\n");
    const std::string contents = runShell("dpkg-deb -c " + shellQuoted(debFile(package.name))).output;
    for (std::string file : package.files) {
      // The prefix test rfind(..., 0) == 0 matches $LIB only at the start. For example,
      // $LIB/libril_qlog.so.1 becomes the library folder followed by /libril_qlog.so.1.
      if (file.rfind("$LIB", 0) == 0) file.replace(0, 4, MORVIK_LIBDIR);
      // dpkg-deb -c lists members as ./usr/..., so the listing is searched with that prefix.
      EXPECT_NE(contents.find("./usr/" + file), std::string::npos) << file;
    }
    EXPECT_NE(contents.find(std::string("./usr/share/doc/") + package.name + "/copyright"),
              std::string::npos);
  }
  // The runtime package holds no link for building; that is the -dev package's.
  EXPECT_EQ(runShell("dpkg-deb -c " + shellQuoted(debFile("libril-qlog1"))).output.find(
                "libril_qlog.so "),
            std::string::npos);
  // The earlier check searches for "libril_qlog.so " with a trailing space, so it does not match
  // libril_qlog.so.1. The shlibs line names library libril_qlog, soname version 1 and package
  // libril-qlog1, so packages built against the library depend on the runtime package.
  EXPECT_NE(runShell("dpkg-deb -I " + shellQuoted(debFile("libril-qlog1")) + " shlibs").output.find(
                "libril_qlog 1 libril-qlog1"),
            std::string::npos);

  // The glob sits outside the quotes, so the shell expands it to every built package; --fail-on
  // error makes lintian exit nonzero on any error tag.
  const ShellResult lintian =
      runShell("lintian --fail-on error " + shellQuoted(sPackages) + "/*.deb");
  EXPECT_EQ(lintian.status, 0) << lintian.output;
  // Error tags are also looked for in the text, as lines beginning with E:.
  EXPECT_EQ(lintian.output.find("\nE: "), std::string::npos) << lintian.output;
}

TEST_F(PackageTest, DaemonAndCaptureToolRunFromTheExtractedPackagesInTheDevice) {
  sim::SimDevice device;
  // The extracted root is bound at its host path, so the run paths relative to the binaries
  // resolve as they would on the host.
  const std::vector<sim::Bind> binds = {{sRoot, sRoot, true}};
  const std::string usr = sRoot + "/usr";
  // The daemon is spawned without a wait; the ping below waits up to 30 seconds for it to answer.
  auto daemon = device.spawn({usr + "/sbin/morvikmanager"}, {}, binds);

  // morvikctl runs on the host and reaches the daemon in the device through the device's link
  // folder.
  const std::string ctl = shellQuoted(usr + "/bin/morvikctl") + " --link-dir " +
                          shellQuoted(device.linkDir()) + " ";
  const ShellResult ping = runShell(ctl + "ping --connect-timeout 30");
  ASSERT_EQ(ping.status, 0) << ping.output << daemon->err();
  const ShellResult start = runShell(ctl + "start merlin");
  EXPECT_EQ(start.status, 0) << start.output;
  // The start reply must name the service and its number, 2 here, as started.
  EXPECT_NE(start.output.find("merlin (2): started"), std::string::npos) << start.output;
  const ShellResult stop = runShell(ctl + "stop merlin");
  EXPECT_EQ(stop.status, 0) << stop.output;

  // pcapwarden loads the platform libraries from the package's private folder:
  // a stop with no capture running creates the empty pid file.
  auto pcapwarden = device.spawn({usr + "/sbin/pcapwarden", "-ka"}, {}, binds);
  // wait gives no value on timeout, so the comparison with 0 also fails when pcapwarden hangs.
  EXPECT_EQ(pcapwarden->wait(std::chrono::seconds(30)), 0) << pcapwarden->err();
  // readFile gives no value for a missing file, so this requires the pid file to exist and be
  // empty.
  EXPECT_EQ(device.readFile("/data/vendor/pcapwarden/pid_file_always_on"), "");

  // After SIGTERM, the daemon must exit within 30 seconds.
  daemon->kill(SIGTERM);
  EXPECT_TRUE(daemon->wait(std::chrono::seconds(30)).has_value());
}

}  // namespace
}  // namespace morvik::installtest
