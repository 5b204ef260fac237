// The library's dynamic symbol table is exactly its interface: every name,
// each data object's size, nothing else.
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/time.h>

#include <map>
#include <sstream>
#include <string>

namespace {

// The machine's ABI, not only the headers the library was built with: the
// system types the interface exposes have these sizes, and the library is an
// ELF file of this machine (a cross build checks the phone's). QLOG_NM and
// QLOG_READELF are the toolchain's own tools, which read the target's files.
#if defined(__aarch64__)
constexpr unsigned long kTimevalSize = 16;
constexpr unsigned long kMutexSize = 48;
// Looked for as a substring of readelf's "Machine:" line.
constexpr char kElfMachine[] = "AArch64";
#elif defined(__x86_64__)
constexpr unsigned long kTimevalSize = 16;
constexpr unsigned long kMutexSize = 40;
constexpr char kElfMachine[] = "X86-64";
#else
#error "add this architecture's sizes of struct timeval and pthread_mutex_t"
#endif
// Headers with other sizes stop the build here, before the size expectations below that use these
// constants can run.
static_assert(sizeof(struct timeval) == kTimevalSize, "struct timeval differs from the ABI");
static_assert(sizeof(pthread_mutex_t) == kMutexSize, "pthread_mutex_t differs from the ABI");

struct Symbol {
  char kind;  // 'F' function, 'O' data object
  // Bytes, parsed from nm's hexadecimal size column; 0 when nm prints none.
  unsigned long size;
};

// Runs command through the shell and returns all of its standard output; a failing popen gives an
// empty string, which the tests see as no symbols or no match.
std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
  // The exit status is ignored; a failing tool shows only as missing output.
  pclose(pipe);
  return output;
}

// Defined dynamic symbols from "nm -D --defined-only -S".
std::map<std::string, Symbol> exportedSymbols() {
  std::map<std::string, Symbol> symbols;
  // QLOG_NM and QLOG_LIBRARY_FILE are pasted as adjacent string literals, so the command is fixed
  // at compile time.
  std::istringstream lines(run(QLOG_NM " -D --defined-only -S " QLOG_LIBRARY_FILE));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string value, size, type, name;
    // A sized line reads value, size, type, name, e.g. "0000000000012340 0000000000000200 B
    // Qlog_buf" gives size 0x200 = 512.
    fields >> value >> size >> type;
    // With only three fields the second is the type and the third the name.
    if (!(fields >> name)) {  // no size column
      name = type;
      type = size;
      size = "0";
    }
    // T, W and i (text, weak, indirect function) count as functions; every other letter, such as
    // B, D or V, counts as data.
    char kind = (type == "T" || type == "W" || type == "i") ? 'F' : 'O';
    // stoul throws on a size that is not hexadecimal, failing the test; a repeated name keeps its
    // last line.
    symbols[name] = {kind, std::stoul(size, nullptr, 16)};
  }
  return symbols;
}

const std::map<std::string, Symbol>& expectedSymbols() {
  // Functions carry size 0 because only data sizes are compared; the C++ methods appear under
  // their Itanium-mangled names, where the trailing z marks the variadic rivuriv_format_msg.
  static const std::map<std::string, Symbol> expected = {
      {"ROZE__MsgType", {'O', 4}},
      {"Qlog_buf", {'O', 512}},
      {"Qrild_fp", {'O', 8}},
      {"g_log_size", {'O', 8}},
      {"g_log_to_file_logging_mask", {'O', 4}},
      {"g_log_write_size", {'O', 4}},
      {"rivuriv_Qlog_msec", {'O', 4}},
      {"rivuriv_Qlog_time_stamp", {'O', 25}},
      {"rivuriv_Qlog_tm_info", {'O', 25}},
      {"rivuriv_Qlog_tmstmp", {'O', 8}},
      {"rivuriv_Qlog_tv", {'O', kTimevalSize}},
      {"gprefix", {'O', 8}},
      {"gfilename", {'O', 8}},
      {"gfilename_old", {'O', 8}},
      {"qlog_lock_mutex", {'O', kMutexSize}},
      {"gcfilename", {'O', 8}},
      {"gcfilename_old", {'O', 8}},
      {"is_need_check_process", {'O', 1}},
      {"PROCESS_LIST", {'O', 8}},
      {"rivuriv_log_init", {'F', 0}},
      {"rivuriv_set_param", {'F', 0}},
      {"rivuriv_init_fp", {'F', 0}},
      {"rivuriv_setfp", {'F', 0}},
      {"rivuriv_check_log_size", {'F', 0}},
      {"rivuriv_get_log_size", {'F', 0}},
      {"rivuriv_get_log_file_size", {'F', 0}},
      {"rivuriv_format_msg", {'F', 0}},
      {"rivuriv_setPrefix", {'F', 0}},
      {"rivuriv_getPrefix", {'F', 0}},
      {"rivuriv_get_thread_name", {'F', 0}},
      {"rivuriv_get_my_gettid", {'F', 0}},
      {"rivuriv_get_filename", {'F', 0}},
      {"rivuriv_sync_param", {'F', 0}},
      {"rivuriv_sync_prefix", {'F', 0}},
      {"rivuriv_sync_fp", {'F', 0}},
      {"rivuriv_sync_check_log_size", {'F', 0}},
      {"rivuriv_sync_getlogsize", {'F', 0}},
      {"_ZN4Qlog11getInstanceEv", {'F', 0}},
      {"_ZN4Qlog16rivuriv_log_initEPc", {'F', 0}},
      {"_ZN4Qlog17rivuriv_set_paramEv", {'F', 0}},
      {"_ZN4Qlog18rivuriv_format_msgEPciS0_z", {'F', 0}},
      {"_ZN4Qlog17rivuriv_setPrefixEPc", {'F', 0}},
      {"_ZN4Qlog17rivuriv_getPrefixEv", {'F', 0}},
      {"_ZN4Qlog17rivuriv_log_printEPc", {'F', 0}},
      {"_ZN4Qlog23rivuriv_get_thread_nameEv", {'F', 0}},
      {"_ZN4Qlog21rivuriv_get_my_gettidEv", {'F', 0}},
  };
  return expected;
}

TEST(QlogAbiTest, EveryInterfaceNameIsExportedWithItsKindAndSize) {
  std::map<std::string, Symbol> actual = exportedSymbols();
  // Stops here so that a failed nm run gives one message instead of one missing-name failure per
  // entry.
  ASSERT_FALSE(actual.empty()) << "nm found no symbols in " QLOG_LIBRARY_FILE;
  for (const auto& [name, want] : expectedSymbols()) {
    auto found = actual.find(name);
    // Records the miss and goes on, so one run lists every missing name.
    if (found == actual.end()) {
      ADD_FAILURE() << name << " is not exported";
      continue;
    }
    EXPECT_EQ(found->second.kind, want.kind) << name;
    if (want.kind == 'O') {
      EXPECT_EQ(found->second.size, want.size) << name;
    }
  }
}

TEST(QlogAbiTest, NothingElseIsExported) {
  for (const auto& [name, symbol] : exportedSymbols()) {
    // expectedSymbols builds its map once, so this lookup per exported name does not rebuild it.
    EXPECT_EQ(expectedSymbols().count(name), 1u) << name << " is exported but not part of the interface";
  }
}

TEST(QlogAbiTest, LibraryIsBuiltForThisMachine) {
  std::istringstream header(run(QLOG_READELF " -h " QLOG_LIBRARY_FILE));
  std::string line;
  // Skips lines up to the first holding "Machine:"; without one, getline leaves line empty and the
  // check below fails.
  while (std::getline(header, line) && line.find("Machine:") == std::string::npos) {
  }
  EXPECT_NE(line.find(kElfMachine), std::string::npos) << "readelf -h: " << line;
}

TEST(QlogAbiTest, LibraryCarriesItsSoname) {
  std::string dynamic = run(QLOG_READELF " -d " QLOG_LIBRARY_FILE);
  // Looks in readelf's dynamic section for the soname entry that the loader records in clients
  // linked against the library.
  EXPECT_NE(dynamic.find("Library soname: [libril_qlog.so.1]"), std::string::npos) << dynamic;
}

}  // namespace
