// A staged install (DESTDIR) as a radio daemon's developer and a device
// image use it: every deliverable in its place, no path into the source or
// build tree, the example clients built out of tree with the CMake package
// and with pkg-config, and run in the simulated device.
#include <nimbari-testing/scoped_temp_dir.h>

#include <gtest/gtest.h>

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

// Empty when MORVIK_BUILD_DIR is unset; SetUpTestSuite still runs and its install fails, and SetUp
// then reports the missing variable first in every case.
std::string buildDir() {
  const char* dir = std::getenv("MORVIK_BUILD_DIR");
  return dir != nullptr ? dir : "";
}

// The suite installs once into a temporary stage, and each case checks that stage.
class InstallTest : public ::testing::Test {
 protected:
  // One staged install for every case: installing takes a few seconds.
  static void SetUpTestSuite() {
    // The temporary folder lives until TearDownTestSuite, so the stage below it outlives every
    // case.
    sTemp = std::make_unique<nimbari::testing::ScopedTempDir>();
    sStage = sTemp->path() + "/stage";
    // DESTDIR with --prefix /usr puts every file under <temp>/stage/usr. The result is stored
    // instead of asserted so that SetUp fails each case with the install's own output.
    sInstall = runShell("DESTDIR=" + shellQuoted(sStage) + " " MORVIK_CMAKE " --install " +
                        shellQuoted(buildDir()) + " --prefix /usr");
  }
  static void TearDownTestSuite() { sTemp.reset(); }

  void SetUp() override {
    ASSERT_FALSE(buildDir().empty()) << "MORVIK_BUILD_DIR is not set";
    ASSERT_EQ(sInstall.status, 0) << sInstall.output;
  }

  // A path relative to the prefix inside the stage: staged("bin/morvikctl") is
  // <temp>/stage/usr/bin/morvikctl.
  static std::string staged(const std::string& path) { return sStage + "/usr/" + path; }
  // Relative to the prefix, because callers join it after /usr/ through staged().
  static std::string libdir() { return MORVIK_LIBDIR; }

  static std::unique_ptr<nimbari::testing::ScopedTempDir> sTemp;
  static std::string sStage;
  static ShellResult sInstall;
};

std::unique_ptr<nimbari::testing::ScopedTempDir> InstallTest::sTemp;
std::string InstallTest::sStage;
ShellResult InstallTest::sInstall;

TEST_F(InstallTest, EveryDeliverableLandsInItsPlaceWithoutPathsIntoTheTrees) {
  // Paths below /usr; the library entries take the configured library folder, including its
  // private morvik subfolder.
  const std::string files[] = {
      "sbin/morvikmanager",
      "sbin/pcapwarden",
      "bin/morvikctl",
      "bin/morvik-agent",
      "bin/morvik-sim",
      "libexec/morvik/sample-service",
      libdir() + "/libril_qlog.so.1",
      libdir() + "/libril_qlog.so",
      libdir() + "/morvik/libnimbari_log.so.1",
      libdir() + "/morvik/libnimbari_base.so.1",
      libdir() + "/morvik/libnimbari_util.so.1",
      libdir() + "/pkgconfig/ril_qlog.pc",
      libdir() + "/cmake/ril_qlog/ril_qlogConfig.cmake",
      libdir() + "/cmake/ril_qlog/ril_qlogConfigVersion.cmake",
      "include/qlog/qlog.h",
      "include/qlog/qlogc.h",
      "share/bash-completion/completions/morvikctl",
      "share/man/man1/morvikctl.1.gz",
      "share/man/man1/morvik-agent.1.gz",
      "share/man/man1/morvik-sim.1.gz",
      "share/man/man3/libril_qlog.3.gz",
      "share/man/man8/morvikmanager.8.gz",
      "share/man/man8/pcapwarden.8.gz",
  };
  // The streamed file name tells which deliverable is missing.
  for (const auto& file : files) EXPECT_TRUE(fs::exists(staged(file))) << file;
  // The development link must hold exactly the relative name of the versioned library, so it still
  // resolves wherever the stage or image is mounted.
  EXPECT_EQ(fs::read_symlink(staged(libdir() + "/libril_qlog.so")), "libril_qlog.so.1");

  // Text files (the CMake package, pkg-config, scripts) name no tree of
  // this machine; programs find their libraries relative to themselves.
  const ShellResult mentions = runShell("grep -rlI -e " + shellQuoted(MORVIK_SOURCE_DIR) + " -e " +
                                        shellQuoted(buildDir()) + " " + shellQuoted(sStage));
  // grep -l prints one line per matching file and -I skips binary files, so an empty output means
  // no text file names the source or build tree.
  EXPECT_EQ(mentions.output, "");
  for (const std::string& program : std::vector<std::string>{
           "sbin/pcapwarden", libdir() + "/libril_qlog.so.1", "sbin/morvikmanager"}) {
    // readelf -d dumps the dynamic section, where any run path a program carries is shown.
    const ShellResult dynamic = runShell("readelf -d " + shellQuoted(staged(program)));
    ASSERT_EQ(dynamic.status, 0) << dynamic.output;
    // A run path into the build tree would let the program load libraries that are not part of the
    // install.
    EXPECT_EQ(dynamic.output.find(buildDir()), std::string::npos) << program;
    // morvikmanager is only checked for build-tree paths; the other two must carry a run path
    // relative to their own folder.
    if (program != "sbin/morvikmanager") {
      EXPECT_NE(dynamic.output.find("$ORIGIN"), std::string::npos) << program << dynamic.output;
    }
  }
  // Each tool must print exactly its name, a space, the project version and a newline; runShell
  // merges standard error, so any extra message fails the match.
  EXPECT_EQ(runShell(shellQuoted(staged("bin/morvik-sim")) + " --version").output,
            "morvik-sim " MORVIK_PROJECT_VERSION "\n");
  EXPECT_EQ(runShell(shellQuoted(staged("bin/morvikctl")) + " --version").output,
            "morvikctl " MORVIK_PROJECT_VERSION "\n");
  EXPECT_EQ(runShell(shellQuoted(staged("bin/morvik-agent")) + " --version").output,
            "morvik-agent " MORVIK_PROJECT_VERSION "\n");
}

TEST_F(InstallTest, ManualPagesRenderWithoutWarnings) {
  for (const char* page : {"man1/morvikctl.1.gz", "man1/morvik-agent.1.gz", "man1/morvik-sim.1.gz",
                           "man3/libril_qlog.3.gz", "man8/morvikmanager.8.gz",
                           "man8/pcapwarden.8.gz"}) {
    // page already holds the section folder, e.g. share/man/man1/morvikctl.1.gz.
    const std::string path = staged(std::string("share/man/") + page);
    // Warnings go to standard error; the page itself is thrown away.
    const ShellResult render = runShell("LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l " +
                                        shellQuoted(path) + " 2>&1 >/dev/null");
    // The order 2>&1 >/dev/null first points standard error at the pipe and only then discards
    // standard output, so render.output holds the warnings alone; the other order would discard
    // both.
    EXPECT_EQ(render.status, 0) << page << "\n" << render.output;
    EXPECT_EQ(render.output, "") << page;
    // A second rendering keeps the text and checks that the page has a NAME section at all.
    const ShellResult text = runShell("LC_ALL=C.UTF-8 MANWIDTH=80 man -l " + shellQuoted(path));
    EXPECT_NE(text.output.find("NAME"), std::string::npos) << page;
  }
}

TEST_F(InstallTest, ExampleClientsBuiltOutOfTreeWriteTheirLogsInTheDevice) {
  // The work folder and the clients built in it are removed when the case ends.
  nimbari::testing::ScopedTempDir work;
  const std::string project = work.path() + "/clients";
  // The clients are built from a copy, so no build output lands in the source tree.
  fs::copy(std::string(MORVIK_SOURCE_DIR) + "/tools/qlog/clients", project);

  // The CMake package, found through the staged prefix only.
  const ShellResult configure =
      runShell(MORVIK_CMAKE " -S " + shellQuoted(project) + " -B " + shellQuoted(project + "/build") +
               " -G Ninja -DCMAKE_PREFIX_PATH=" + shellQuoted(sStage + "/usr"));
  // CMAKE_PREFIX_PATH names only the staged prefix, so the package can only be found there and not
  // in the build tree.
  ASSERT_EQ(configure.status, 0) << configure.output;
  const ShellResult build = runShell(MORVIK_CMAKE " --build " + shellQuoted(project + "/build"));
  ASSERT_EQ(build.status, 0) << build.output;

  // pkg-config, with the compiler as a makefile would call it.
  const std::string pkgConfig =
      "PKG_CONFIG_PATH=" + shellQuoted(staged(libdir() + "/pkgconfig")) + " pkg-config ";
  // The version comes from the staged ril_qlog.pc and must equal the project version.
  EXPECT_EQ(runShell(pkgConfig + "--modversion ril_qlog").output, MORVIK_PROJECT_VERSION "\n");
  // The shell expands $(...) to the flags pkg-config reads from the staged file; the run path
  // names the staged library folder, which the device later binds at the same path.
  const ShellResult compile =
      runShell("cc -o " + shellQuoted(project + "/qlog_c_client_pc") + " " +
               shellQuoted(project + "/qlog_c_client.c") + " $(" + pkgConfig +
               "--cflags --libs ril_qlog) -Wl,-rpath," + shellQuoted(staged(libdir())));
  ASSERT_EQ(compile.status, 0) << compile.output;

  // None of the three clients may carry a path into the source or build tree.
  for (const std::string& program :
       {project + "/build/qlog_cpp_client", project + "/build/qlog_c_client",
        project + "/qlog_c_client_pc"}) {
    const ShellResult dynamic = runShell("readelf -d " + shellQuoted(program));
    EXPECT_EQ(dynamic.output.find(MORVIK_SOURCE_DIR), std::string::npos) << dynamic.output;
    EXPECT_EQ(dynamic.output.find(buildDir()), std::string::npos) << dynamic.output;
  }

  sim::SimDevice device;
  // Both the stage and the project are bound at their host paths, so the run paths and program
  // paths resolve unchanged in the device.
  const std::vector<sim::Bind> binds = {{sStage, sStage, true}, {project, project, true}};
  struct Client {
    std::string program;
    std::string logName;
    std::string prefix;
  };
  // The client built with pkg-config is compiled from qlog_c_client.c, so it writes the same
  // prefix as the CMake C client.
  const Client clients[] = {{project + "/build/qlog_cpp_client", "cpp_log", "[cpp-client]"},
                            {project + "/build/qlog_c_client", "c_log", "[c-client]"},
                            {project + "/qlog_c_client_pc", "pc_log", "[c-client]"}};
  for (const auto& client : clients) {
    auto process = device.spawn({client.program, client.logName, "3"}, {}, binds);
    // wait gives no value when the program is still running after 60 seconds.
    const auto status = process->wait(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value()) << client.program;
    EXPECT_EQ(*status, 0) << client.program << "\n" << process->err();
    // Each client's log appears in the device under /data/vendor/radio/ with the name it was
    // given.
    const auto log = device.readFile("/data/vendor/radio/" + client.logName);
    ASSERT_TRUE(log.has_value()) << client.logName;
    EXPECT_NE(log->find(client.prefix + " "), std::string::npos) << *log;
    EXPECT_NE(log->find("line 2 of 3"), std::string::npos) << *log;
  }
}

}  // namespace
}  // namespace morvik::installtest
