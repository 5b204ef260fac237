// Lines per second of Qlog::rivuriv_log_print next to two ways of writing
// the same bytes:
//   - fprintf of the already stamped line to a stream with the same 1024-byte
//     full buffering, rotated at the same size (the floor: no clock, no
//     local-time conversion);
//   - spdlog's rotating_file_sink_mt with a pattern that yields the same
//     line, rotated at the same size into one old file.
// All three write under /data/vendor/radio/, so run it inside the simulated
// device:  sim/morvik-sim run -- <build>/bench/qlog_bench
// At the end it prints Qlog's rate as a ratio of the other two, next to the
// goals (at least 0.9x the fprintf floor and 0.75x spdlog), judged on one
// thread's lines per CPU-second. With --benchmark_repetitions the ratios are
// taken from the medians.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>
#include <stdio.h>

#include <map>
#include <memory>
#include <string>

#include "qlog/qlog.h"
#include "support/goal_line.h"
#include "support/plain_log_file.h"

namespace {

constexpr char kDir[] = "/data/vendor/radio/";
constexpr size_t kRotateBytes = 15728640;
constexpr char kMessage[] =
    "[bench] request 4711 answered with status 0 after 17 ms on channel 3 (tid 1234)";

morvik::bench::PlainLogFile* gPlain = nullptr;
std::shared_ptr<spdlog::logger> gSpdlog;
// The stamp a Qlog line of now would carry, for the fprintf baseline.
char gStamp[25];

void BM_QlogLogPrint(benchmark::State& state) {
  Qlog* log = Qlog::getInstance();
  for (auto _ : state) log->rivuriv_log_print(const_cast<char*>(kMessage));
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
      mCpuNs[run.benchmark_name()] =
          run.GetAdjustedCPUTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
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
      printf("  %s thread(s): qlog %.0f lines/s, qlog/fprintf %.2f, qlog/spdlog %.2f; "
             "CPU ns/line qlog %.0f, fprintf %.0f, spdlog %.0f\n",
             threads, qlog, qlog / plain, qlog / spd, cpuNs("BM_QlogLogPrint" + suffix),
             cpuNs("BM_FprintfSameBytes" + suffix), cpuNs("BM_SpdlogRotatingSink" + suffix));
      // The goals are single-thread rates; four threads on this machine's
      // cores measure mostly the contention for the one lock.
      if (std::string(threads) != "1") continue;
      printf("INFO qlog wall-clock lines/s, 1 thread: %.2fx fprintf, %.2fx spdlog\n", qlog / plain,
             qlog / spd);
      // One thread's lines per second of its own CPU time: on a shared
      // machine the wall clock also counts the time others had the core,
      // which differs from one series to the next.
      const double qlogCpu = perCpuSecond("BM_QlogLogPrint" + suffix);
      const double plainCpu = perCpuSecond("BM_FprintfSameBytes" + suffix);
      const double spdCpu = perCpuSecond("BM_SpdlogRotatingSink" + suffix);
      const std::string measured = lines(qlogCpu);
      morvik::bench::printGoal("qlog lines per CPU-second vs fprintf, same buffer", measured,
                               lines(plainCpu) + " fprintf", qlogCpu / plainCpu,
                               morvik::bench::Want::kAtLeast, 0.9);
      morvik::bench::printGoal("qlog lines per CPU-second vs spdlog rotating sink", measured,
                               lines(spdCpu) + " spdlog", qlogCpu / spdCpu,
                               morvik::bench::Want::kAtLeast, 0.75);
    }
  }

 private:
  static std::string lines(double perSecond) {
    return morvik::bench::withUnit(perSecond / 1e6, "M lines/s");
  }

  // The median of the repetitions when there were several, else the one run.
  static double find(const std::map<std::string, double>& values, const std::string& name) {
    auto found = values.find(name + "_median");
    if (found == values.end()) found = values.find(name);
    return found == values.end() ? 0 : found->second;
  }
  double rate(const std::string& name) const { return find(mRates, name); }
  double cpuNs(const std::string& name) const { return find(mCpuNs, name); }
  double perCpuSecond(const std::string& name) const {
    const double ns = cpuNs(name);
    return ns > 0 ? 1e9 / ns : 0;
  }

  std::map<std::string, double> mRates;
  std::map<std::string, double> mCpuNs;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  if (!Qlog::getInstance()->rivuriv_log_init(const_cast<char*>("qlog_bench_log"))) {
    fprintf(stderr, "cannot open %sqlog_bench_log: run inside the simulated device\n", kDir);
    return 1;
  }
  morvik::bench::PlainLogFile plain(std::string(kDir) + "fprintf_bench_log", kRotateBytes);
  gPlain = &plain;
  morvik::bench::formatLineStamp(gStamp, sizeof gStamp);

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
