// Installer checks on a large random file in the page cache, against the
// reference tools run over the same file. Prints throughput ratios.
// Each hash is also set against `openssl speed`'s in-memory rate on this
// machine, and the one-pass pair against the two checks in turn.
//   bench_update_verify digest|signature|pair [--size-mib=N]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/update_files.h"
#include "update/base64_text.h"
#include "update/installer_verification.h"
#include "update/temp_file.h"

namespace fs = std::filesystem;
using namespace myrelbrook;

namespace {

constexpr int kRuns = 5;

struct Setup {
  fs::path scratch;
  std::optional<update::UpdateTempFile> download;
  std::uint64_t size = 0;
  std::string sha256;
  fs::path public_key;
  fs::path signature;
  std::string public_key_text;
  std::string signature_text;
};
Setup* g = nullptr;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string quote(const fs::path& p) { return "'" + p.string() + "'"; }

std::string read_all_command(const std::string& command);

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Median wall time of a command over kRuns runs, in seconds.
double time_command(const std::string& command) {
  std::vector<double> times;
  for (int k = 0; k < kRuns; ++k) {
    auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) {
      std::cerr << "reference failed: " << command << "\n";
      std::exit(1);
    }
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return median(times);
}

void prepare(std::uint64_t size) {
  g = new Setup;
  char pattern[] = "/tmp/myrelbrook-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) std::exit(1);
  g->scratch = pattern;
  auto made = update::create_update_temp_file(g->scratch / "cache");
  if (!made) {
    std::cerr << made.error() << "\n";
    std::exit(1);
  }
  g->download.emplace(std::move(made).value());
  std::mt19937_64 rng(42);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  for (std::uint64_t written = 0; written < size; written += block.size() * 8) {
    for (auto& w : block) w = rng();
    const auto bytes = std::min<std::uint64_t>(block.size() * 8, size - written);
    auto ok = platform::write_all_at(g->download->file(), {reinterpret_cast<const std::uint8_t*>(block.data()), bytes}, written);
    if (!ok) std::exit(1);
  }
  g->size = size;
  // The file was just written, so it sits in the page cache; read it once more to be sure.
  std::system(("cat " + quote(g->download->file_path()) + " > /dev/null").c_str());
  const std::string out = read_all_command("sha256sum " + quote(g->download->file_path()));
  g->sha256 = out.substr(0, 64);
  g->public_key = g->scratch / "bench.pub";
  const fs::path secret = g->scratch / "bench.key";
  g->signature = g->scratch / "installer.minisig";
  std::system(("minisign -G -W -f -p " + quote(g->public_key) + " -s " + quote(secret) + " >/dev/null 2>&1").c_str());
  std::system(("minisign -S -s " + quote(secret) + " -m " + quote(g->download->file_path()) + " -x " +
               quote(g->signature) + " </dev/null >/dev/null 2>&1")
                  .c_str());
  g->public_key_text = update::encode_base64(read_all(g->public_key));
  g->signature_text = update::encode_base64(read_all(g->signature));
}

}  // namespace

namespace {
std::string read_all_command(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  ::pclose(pipe);
  return out;
}

void BM_CheckInstallerDigest(benchmark::State& state) {
  for (auto _ : state) {
    auto checked = update::check_installer_digest(*g->download, g->size, g->sha256);
    if (!checked) state.SkipWithError(checked.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g->size));
}

void BM_CheckInstallerPair(benchmark::State& state) {
  for (auto _ : state) {
    auto checks = update::check_installer(*g->download, g->public_key_text, g->signature_text, g->size, g->sha256);
    if (!checks.signature) state.SkipWithError(checks.signature.error().c_str());
    else if (!checks.digest) state.SkipWithError(checks.digest.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g->size));
}

void BM_ChecksInTurn(benchmark::State& state) {
  for (auto _ : state) {
    auto verified = update::verify_installer_signature(*g->download, g->public_key_text, g->signature_text);
    if (!verified) state.SkipWithError(verified.error().c_str());
    auto checked = update::check_installer_digest(*g->download, g->size, g->sha256);
    if (!checked) state.SkipWithError(checked.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g->size));
}

// `openssl speed`'s in-memory rate of one algorithm over 1 MiB blocks, in MiB/s.
double openssl_speed_mib(const std::string& algorithm) {
  const std::string out =
      read_all_command("openssl speed -evp " + algorithm + " -bytes 1048576 -seconds 3 2>/dev/null | tail -n 1");
  std::istringstream in(out);
  std::string name, rate;
  in >> name >> rate;  // "<name> <N>k": thousands of bytes per second
  if (rate.empty()) {
    std::cerr << "openssl speed gave no figure for " << algorithm << "\n";
    std::exit(1);
  }
  return std::strtod(rate.c_str(), nullptr) * 1000.0 / (1 << 20);
}

void BM_VerifyInstallerSignature(benchmark::State& state) {
  for (auto _ : state) {
    auto verified = update::verify_installer_signature(*g->download, g->public_key_text, g->signature_text);
    if (!verified) state.SkipWithError(verified.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g->size));
}

// Keeps the median real time of each benchmark.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.aggregate_name == "median") medians[run.run_name.function_name] = run.GetAdjustedRealTime() / 1e3;
      if (run.run_type == Run::RT_Iteration) times[run.run_name.function_name].push_back(run.GetAdjustedRealTime() / 1e3);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> medians;  // seconds (time unit ms)
  std::map<std::string, std::vector<double>> times;  // each single run, seconds
};

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "digest";
  std::uint64_t size_mib = 1024;
  std::vector<char*> rest{argv[0]};
  for (int k = 2; k < argc; ++k) {
    if (std::strncmp(argv[k], "--size-mib=", 11) == 0) size_mib = std::strtoull(argv[k] + 11, nullptr, 10);
    else rest.push_back(argv[k]);
  }
  prepare(size_mib << 20);
  const double gib = static_cast<double>(g->size) / (1 << 30);
  const std::string file = quote(g->download->file_path());

  if (mode == "digest") {
    benchmark::RegisterBenchmark("check_installer_digest", BM_CheckInstallerDigest)
        ->Iterations(1)->Repetitions(kRuns)->ReportAggregatesOnly(true)->UseRealTime()->Unit(benchmark::kMillisecond);
  } else if (mode == "pair") {
    // Alternating, so that a change of load hits both alike.
    for (int k = 0; k < kRuns; ++k) {
      benchmark::RegisterBenchmark("check_installer", BM_CheckInstallerPair)
          ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark("checks_in_turn", BM_ChecksInTurn)
          ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark("verify_installer_signature", BM_VerifyInstallerSignature)
          ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
    }
  } else {
    benchmark::RegisterBenchmark("verify_installer_signature", BM_VerifyInstallerSignature)
        ->Iterations(1)->Repetitions(kRuns)->ReportAggregatesOnly(true)->UseRealTime()->Unit(benchmark::kMillisecond);
  }
  int bench_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&bench_argc, rest.data());
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\nfile: %.2f GiB random, in the page cache; medians of %d runs\n", gib, kRuns);
  if (mode == "pair") {
    const double pair = median(reporter.times["check_installer"]);
    const double in_turn = median(reporter.times["checks_in_turn"]);
    const double signature = median(reporter.times["verify_installer_signature"]);
    std::printf("check_installer (one pass)    %8.3f s  %7.1f MiB/s\n", pair, gib * 1024 / pair);
    std::printf("signature, then digest        %8.3f s  %7.1f MiB/s\n", in_turn, gib * 1024 / in_turn);
    std::printf("signature alone (slower hash) %8.3f s  %7.1f MiB/s\n", signature, gib * 1024 / signature);
    std::printf("pair vs two checks in turn:   %.2fx the time\n", pair / in_turn);
    std::printf("pair vs the slower hash:      %.2fx the time (goal <= 1.15x)\n", pair / signature);
  } else if (mode == "digest") {
    const double ours = reporter.medians["check_installer_digest"];
    const double limit = openssl_speed_mib("sha256");
    const double openssl = time_command("openssl dgst -sha256 " + file + " > /dev/null");
    const double sha256sum = time_command("sha256sum " + file + " > /dev/null");
    std::printf("check_installer_digest  %8.3f s  %7.1f MiB/s\n", ours, gib * 1024 / ours);
    std::printf("openssl dgst -sha256    %8.3f s  %7.1f MiB/s\n", openssl, gib * 1024 / openssl);
    std::printf("sha256sum               %8.3f s  %7.1f MiB/s\n", sha256sum, gib * 1024 / sha256sum);
    std::printf("openssl speed sha256    %8s    %7.1f MiB/s (in memory)\n", "", limit);
    std::printf("ratio vs openssl dgst:  %.2fx throughput\n", openssl / ours);
    std::printf("ratio vs openssl speed: %.2fx throughput (goal >= 0.90x)\n", gib * 1024 / ours / limit);
    std::printf("ratio vs sha256sum:     %.2fx throughput\n", sha256sum / ours);
  } else {
    const double ours = reporter.medians["verify_installer_signature"];
    const double minisign = time_command("minisign -V -q -p " + quote(g->public_key) + " -m " + file + " -x " +
                                         quote(g->signature) + " > /dev/null");
    std::printf("verify_installer_signature  %8.3f s  %7.1f MiB/s\n", ours, gib * 1024 / ours);
    std::printf("minisign -V (prehashed)     %8.3f s  %7.1f MiB/s\n", minisign, gib * 1024 / minisign);
    const double limit = openssl_speed_mib("blake2b512");
    std::printf("openssl speed blake2b512    %8s    %7.1f MiB/s (in memory)\n", "", limit);
    std::printf("ratio vs minisign -V:       %.2fx throughput (goal >= 1.00x)\n", minisign / ours);
    std::printf("ratio vs openssl speed:     %.2fx throughput (goal >= 0.90x)\n", gib * 1024 / ours / limit);
  }
  g->download.reset();
  fs::remove_all(g->scratch);
  delete g;
  return 0;
}
