// Lines per second of Qlog::rivuriv_log_print next to two ways of writing
// the same bytes:
//   - fprintf of the already stamped line to a stream with the same 1024-byte
//     full buffering, rotated at the same size (the floor: no clock, no
//     local-time conversion);
//   - spdlog's rotating_file_sink_mt with a pattern that yields the same
//     line, rotated at the same size into one old file.
// All three write under /data/vendor/radio/, so run it inside the simulated
// device:  sim/morvik-sim run -- <build>/bench/qlog_bench
// At the end it prints Qlog's rate as a ratio of the other two.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>
#include <stdio.h>
#include <sys/time.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "qlog/qlog.h"

namespace {

constexpr char kDir[] = "/data/vendor/radio/";
constexpr size_t kRotateBytes = 15728640;
constexpr char kMessage[] =
    "[bench] request 4711 answered with status 0 after 17 ms on channel 3 (tid 1234)";

// The fprintf baseline: one stream, 1024-byte buffer, rotation like Qlog's.
class PlainFile {
 public:
  explicit PlainFile(std::string path) : mPath(std::move(path)), mOld(mPath + "_old") { open(); }
  ~PlainFile() {
    if (mFp != nullptr) fclose(mFp);
  }
  PlainFile(const PlainFile&) = delete;
  PlainFile& operator=(const PlainFile&) = delete;

  void write(const char* stamp, const char* message) {
    std::lock_guard<std::mutex> hold(mLock);
    int n = fprintf(mFp, "%s %s\n", stamp, message);
    if (n > 0) mSize += static_cast<size_t>(n);
    if (mSize > kRotateBytes) {
      fclose(mFp);
      rename(mPath.c_str(), mOld.c_str());
      open();
    }
  }

 private:
  void open() {
    mFp = fopen(mPath.c_str(), "a");
    setvbuf(mFp, mBuffer, _IOFBF, sizeof mBuffer);
    mSize = 0;
  }

  std::string mPath;
  std::string mOld;
  std::mutex mLock;
  FILE* mFp = nullptr;
  size_t mSize = 0;
  char mBuffer[1024];
};

PlainFile* gPlain = nullptr;
std::shared_ptr<spdlog::logger> gSpdlog;
// The stamp a Qlog line of now would carry, for the fprintf baseline.
char gStamp[25];

void BM_QlogLogPrint(benchmark::State& state) {
  Qlog* log = Qlog::getInstance();
  for (auto _ : state) log->rivuriv_log_print(kMessage);
  state.SetItemsProcessed(state.iterations());
}

void BM_FprintfSameBytes(benchmark::State& state) {
  for (auto _ : state) gPlain->write(gStamp, kMessage);
  state.SetItemsProcessed(state.iterations());
}

void BM_SpdlogRotatingSink(benchmark::State& state) {
  for (auto _ : state) gSpdlog->info(kMessage);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_QlogLogPrint)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_FprintfSameBytes)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_SpdlogRotatingSink)->Threads(1)->Threads(4)->UseRealTime();

// Prints as usual and remembers lines/s per benchmark run name.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto rate = run.counters.find("items_per_second");
      if (rate != run.counters.end()) mRates[run.benchmark_name()] = rate->second;
    }
  }

  void printRatios() const {
    printf("\nQlog lines/s as a ratio of the others (above 1: Qlog is faster)\n");
    for (const char* threads : {"1", "4"}) {
      const std::string suffix = std::string("/real_time/threads:") + threads;
      double qlog = rate("BM_QlogLogPrint" + suffix);
      double plain = rate("BM_FprintfSameBytes" + suffix);
      double spd = rate("BM_SpdlogRotatingSink" + suffix);
      if (qlog <= 0 || plain <= 0 || spd <= 0) continue;
      printf("  %s thread(s): qlog %.0f lines/s, qlog/fprintf %.2f, qlog/spdlog %.2f\n", threads,
             qlog, qlog / plain, qlog / spd);
    }
  }

 private:
  double rate(const std::string& name) const {
    auto found = mRates.find(name);
    return found == mRates.end() ? 0 : found->second;
  }

  std::map<std::string, double> mRates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  if (!Qlog::getInstance()->rivuriv_log_init("qlog_bench_log")) {
    fprintf(stderr, "cannot open %sqlog_bench_log: run inside the simulated device\n", kDir);
    return 1;
  }
  PlainFile plain(std::string(kDir) + "fprintf_bench_log");
  gPlain = &plain;
  struct timeval now;
  gettimeofday(&now, nullptr);
  struct tm local;
  localtime_r(&now.tv_sec, &local);
  size_t n = strftime(gStamp, sizeof gStamp, "%m-%d %T", &local);
  snprintf(gStamp + n, sizeof gStamp - n, ".%03d ", static_cast<int>(now.tv_usec / 1000));

  auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
      std::string(kDir) + "spdlog_bench_log", kRotateBytes, 1);
  gSpdlog = std::make_shared<spdlog::logger>("bench", sink);
  gSpdlog->set_pattern("%m-%d %H:%M:%S.%e  %v");

  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios();
  gSpdlog.reset();
  benchmark::Shutdown();
  return 0;
}
