// Installer checks on a large random file in the page cache. Each hash is set
// against `openssl speed`'s in-memory rate measured in the same rounds, and
// the one-pass pair against the two checks in turn; pin it with taskset
// (openssl speed inherits the pinning) for steadier figures.
//   bench_update_verify digest|signature|pair [--size-mib=N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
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
  const std::string out = read_all_command("openssl dgst -sha256 -r " + quote(g->download->file_path()));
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

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void must(const Status& status) {
  if (!status) {
    std::cerr << "check failed: " << status.error() << "\n";
    std::exit(1);
  }
}

// The reads the checks made before they hashed over a map; the seam takes them.
const update::ContentReader& plain_reads() {
  static const update::ContentReader read = [](const platform::FileDescriptor& file, std::span<std::uint8_t> buffer,
                                               std::uint64_t offset) { return platform::read_at(file, buffer, offset); };
  return read;
}

// One figure (MiB/s) per run; the cases run in turn, kRuns rounds, so a
// change of load hits them alike.
struct Case {
  std::string name;
  std::function<double()> run;
};

std::map<std::string, std::vector<double>> run_alternating(const std::vector<Case>& cases) {
  std::map<std::string, std::vector<double>> out;
  for (int k = 0; k < kRuns; ++k) {
    for (const auto& c : cases) out[c.name].push_back(c.run());
  }
  return out;
}

double timed(const std::function<void()>& work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return seconds_since(start);
}

// `openssl speed`'s in-memory rate of one algorithm over 1 MiB blocks, in MiB/s.
double openssl_speed_mib(const std::string& algorithm) {
  const std::string out =
      read_all_command("openssl speed -evp " + algorithm + " -bytes 1048576 -seconds 1 2>/dev/null | tail -n 1");
  std::istringstream in(out);
  std::string name, rate;
  in >> name >> rate;  // "<name> <N>k": thousands of bytes per second
  if (rate.empty()) {
    std::cerr << "openssl speed gave no figure for " << algorithm << "\n";
    std::exit(1);
  }
  return std::strtod(rate.c_str(), nullptr) * 1000.0 / (1 << 20);
}

// Median of each round's ratio of the two figures, and the spread of those ratios.
struct Ratio {
  double median;
  double low;
  double high;
};
Ratio ratio_of(const std::vector<double>& over, const std::vector<double>& under) {
  std::vector<double> ratios;
  for (std::size_t k = 0; k < over.size(); ++k) ratios.push_back(over[k] / under[k]);
  std::sort(ratios.begin(), ratios.end());
  return {ratios[ratios.size() / 2], ratios.front(), ratios.back()};
}

void print_ratio(const char* what, const Ratio& r, const char* goal) {
  std::printf("%-42s %.2fx (rounds %.2f..%.2f)%s\n", what, r.median, r.low, r.high, goal);
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "digest";
  std::uint64_t size_mib = 1024;
  for (int k = 2; k < argc; ++k) {
    if (std::strncmp(argv[k], "--size-mib=", 11) == 0) size_mib = std::strtoull(argv[k] + 11, nullptr, 10);
  }
  prepare(size_mib << 20);
  const double mib = static_cast<double>(g->size) / (1 << 20);
  const std::string file = quote(g->download->file_path());
  auto rate = [&](double seconds) { return mib / seconds; };

  auto digest = [&] { return rate(timed([] { must(update::check_installer_digest(*g->download, g->size, g->sha256)); })); };
  auto digest_reads = [&] {
    return rate(timed([] { must(update::check_installer_digest(*g->download, g->size, g->sha256, plain_reads())); }));
  };
  auto signature = [&] {
    return rate(timed([] {
      must(update::verify_installer_signature(*g->download, g->public_key_text, g->signature_text));
    }));
  };
  auto signature_reads = [&] {
    return rate(timed([] {
      must(update::verify_installer_signature(*g->download, g->public_key_text, g->signature_text, plain_reads()));
    }));
  };

  std::printf("file: %.0f MiB random, in the page cache; %d rounds, each case once per round, in turn\n", mib, kRuns);
  if (mode == "digest" || mode == "signature") {
    const bool is_digest = mode == "digest";
    const std::string algorithm = is_digest ? "sha256" : "blake2b512";
    const std::vector<Case> cases{
        {"ours", is_digest ? std::function<double()>(digest) : signature},
        {"openssl speed", [&] { return openssl_speed_mib(algorithm); }},
        {"ours, 64 KiB reads", is_digest ? std::function<double()>(digest_reads) : signature_reads},
    };
    auto got = run_alternating(cases);
    const char* ours = is_digest ? "check_installer_digest" : "verify_installer_signature";
    std::printf("%-30s %7.1f MiB/s\n", ours, median(got["ours"]));
    std::printf("%-30s %7.1f MiB/s\n", (std::string(ours) + " over reads").c_str(), median(got["ours, 64 KiB reads"]));
    std::printf("%-30s %7.1f MiB/s (in memory)\n", ("openssl speed " + algorithm).c_str(),
                median(got["openssl speed"]));
    print_ratio("ratio vs openssl speed:", ratio_of(got["ours"], got["openssl speed"]), "  (goal >= 0.90x)");
    print_ratio("over reads vs openssl speed:", ratio_of(got["ours, 64 KiB reads"], got["openssl speed"]), "");
    // The command-line tools over the same file, for scale.
    if (is_digest) {
      const double openssl = time_command("openssl dgst -sha256 " + file + " > /dev/null");
      std::printf("%-30s %7.1f MiB/s\n", "openssl dgst -sha256", mib / openssl);
    } else {
      const double minisign = time_command("minisign -V -q -p " + quote(g->public_key) + " -m " + file + " -x " +
                                           quote(g->signature) + " > /dev/null");
      std::printf("%-30s %7.1f MiB/s\n", "minisign -V (prehashed)", mib / minisign);
    }
  } else if (mode == "pair") {
    const std::vector<Case> cases{
        {"pair", [&] {
           return rate(timed([] {
             auto checks = update::check_installer(*g->download, g->public_key_text, g->signature_text, g->size,
                                                   g->sha256);
             must(checks.signature);
             must(checks.digest);
           }));
         }},
        {"in turn", [&] {
           return rate(timed([] {
             must(update::verify_installer_signature(*g->download, g->public_key_text, g->signature_text));
             must(update::check_installer_digest(*g->download, g->size, g->sha256));
           }));
         }},
        {"in turn, reads", [&] {
           return rate(timed([] {
             must(update::verify_installer_signature(*g->download, g->public_key_text, g->signature_text,
                                                     plain_reads()));
             must(update::check_installer_digest(*g->download, g->size, g->sha256, plain_reads()));
           }));
         }},
        {"signature", signature},
    };
    auto got = run_alternating(cases);
    std::printf("%-42s %7.1f MiB/s\n", "check_installer (one pass)", median(got["pair"]));
    std::printf("%-42s %7.1f MiB/s\n", "signature, then digest", median(got["in turn"]));
    std::printf("%-42s %7.1f MiB/s\n", "signature, then digest, over 64 KiB reads", median(got["in turn, reads"]));
    std::printf("%-42s %7.1f MiB/s\n", "signature alone (the slower hash)", median(got["signature"]));
    // Times are the inverse of rates: pair time / other time = other rate / pair rate.
    print_ratio("pair time vs signature, then digest:", ratio_of(got["in turn"], got["pair"]), "");
    print_ratio("pair time vs the two passes over reads:", ratio_of(got["in turn, reads"], got["pair"]), "");
    print_ratio("pair time vs the slower hash alone:", ratio_of(got["signature"], got["pair"]), "  (goal <= 1.15x)");
  } else {
    std::cerr << "usage: bench_update_verify digest|signature|pair [--size-mib=N]\n";
    return 2;
  }
  g->download.reset();
  fs::remove_all(g->scratch);
  delete g;
  return 0;
}
