// Installer checks on a large random file in the page cache, quiet and under a
// background load that the bench makes itself (one busy loop for every core
// but one). Each hash is set against `openssl speed`'s in-memory rate measured
// in the same round and under the same load, and the one-pass pair against
// the slower check alone; the peak RSS of every check is taken as well.
//   bench_update_verify digest|signature|pair [--size-mib=N] [--rounds=N]
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/update_files.h"
#include "update/base64_text.h"
#include "update/installer_verification.h"
#include "update/temp_file.h"

namespace fs = std::filesystem;
using namespace myrelbrook;

namespace {

struct Setup {
  fs::path scratch;
  std::optional<update::UpdateTempFile> download;
  std::uint64_t size = 0;
  std::string sha256;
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

std::string read_all_command(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  ::pclose(pipe);
  return out;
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
    auto ok = platform::write_all_at(g->download->file(), {reinterpret_cast<const std::uint8_t*>(block.data()), bytes},
                                      written);
    if (!ok) std::exit(1);
  }
  block = {};
  block.shrink_to_fit();
  g->size = size;
  // The file was just written, so it sits in the page cache; read it once more to be sure.
  std::system(("cat " + quote(g->download->file_path()) + " > /dev/null").c_str());
  const std::string out = read_all_command("openssl dgst -sha256 -r " + quote(g->download->file_path()));
  g->sha256 = out.substr(0, 64);
  const fs::path public_key = g->scratch / "bench.pub";
  const fs::path secret = g->scratch / "bench.key";
  const fs::path signature = g->scratch / "installer.minisig";
  std::system(("minisign -G -W -f -p " + quote(public_key) + " -s " + quote(secret) + " >/dev/null 2>&1").c_str());
  std::system(("minisign -S -s " + quote(secret) + " -m " + quote(g->download->file_path()) + " -x " +
               quote(signature) + " </dev/null >/dev/null 2>&1")
                  .c_str());
  g->public_key_text = update::encode_base64(read_all(public_key));
  g->signature_text = update::encode_base64(read_all(signature));
}

void must(const Status& status) {
  if (!status) {
    std::cerr << "check failed: " << status.error() << "\n";
    std::exit(1);
  }
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The kernel's peak RSS of this process, reset to the present RSS before each
// check (clear_refs 5), so what it reads afterwards is the check's peak.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }
double peak_rss_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

// One busy loop for every core this process may run on but one, each a child
// process that dies with the bench.
class BackgroundLoad {
 public:
  static int loops() {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cores = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set)
                                                                     : static_cast<int>(std::thread::hardware_concurrency());
    return std::max(cores - 1, 1);
  }

  BackgroundLoad() {
    const pid_t parent = ::getpid();
    for (int k = 0; k < loops(); ++k) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(0);
        volatile std::uint64_t spin = 0;
        for (;;) spin = spin + 1;
      }
      if (pid > 0) children_.push_back(pid);
    }
    // Let the loops reach their cores before anything is timed.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  BackgroundLoad(const BackgroundLoad&) = delete;
  BackgroundLoad& operator=(const BackgroundLoad&) = delete;
  ~BackgroundLoad() {
    for (pid_t pid : children_) ::kill(pid, SIGKILL);
    for (pid_t pid : children_) ::waitpid(pid, nullptr, 0);
  }

 private:
  std::vector<pid_t> children_;
};

// `openssl speed`'s in-memory rate of one algorithm over 1 MiB blocks, in
// MiB/s: per second of its CPU time (its default), or with `elapsed` per
// second of wall time, the clock the checks are timed by.
double openssl_speed_mib(const std::string& algorithm, bool elapsed = false) {
  const std::string out = read_all_command("openssl speed " + std::string(elapsed ? "-elapsed " : "") + "-evp " +
                                           algorithm + " -bytes 1048576 -seconds 1 2>/dev/null | tail -n 1");
  std::istringstream in(out);
  std::string name, rate;
  in >> name >> rate;  // "<name> <N>k": thousands of bytes per second
  if (rate.empty()) {
    std::cerr << "openssl speed gave no figure for " << algorithm << "\n";
    std::exit(1);
  }
  return std::strtod(rate.c_str(), nullptr) * 1000.0 / (1 << 20);
}

struct Figure {
  double mib_per_s = 0;
  double peak_rss_mib = 0;
  double cpu_share = 0;  // CPU seconds of all threads per second of wall time
};

double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A check over the whole file: its rate, its peak RSS and the CPU it got.
Figure measure(const std::function<void()>& check) {
  reset_peak_rss();
  const double cpu_start = cpu_seconds(RUSAGE_SELF);
  const auto start = std::chrono::steady_clock::now();
  check();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {static_cast<double>(g->size) / (1 << 20) / seconds, peak_rss_mib(),
          (cpu_seconds(RUSAGE_SELF) - cpu_start) / seconds};
}

struct Case {
  std::string name;
  std::function<Figure()> run;
};

// Every case's figures of the rounds, quiet and loaded; in each round the
// cases run once each in turn quiet, then once each in turn under the load.
struct Figures {
  std::map<std::string, std::vector<Figure>> quiet;
  std::map<std::string, std::vector<Figure>> loaded;
};
Figures run_rounds(const std::vector<Case>& cases, int rounds) {
  Figures out;
  for (int k = 0; k < rounds; ++k) {
    for (const auto& c : cases) out.quiet[c.name].push_back(c.run());
    BackgroundLoad load;
    for (const auto& c : cases) out.loaded[c.name].push_back(c.run());
  }
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
std::vector<double> rates(const std::vector<Figure>& figures) {
  std::vector<double> out;
  for (const auto& f : figures) out.push_back(f.mib_per_s);
  return out;
}
double peak(const std::vector<Figure>& figures) {
  double out = 0;
  for (const auto& f : figures) out = std::max(out, f.peak_rss_mib);
  return out;
}

// Median of the rounds' ratios, with the lowest and highest.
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
// Per round, the lower of two rates (the slower check).
std::vector<double> slower(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> out;
  for (std::size_t k = 0; k < a.size(); ++k) out.push_back(std::min(a[k], b[k]));
  return out;
}

std::string ratio_text(const Ratio& r) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2fx (%.2f..%.2f)", r.median, r.low, r.high);
  return text;
}
std::string rate_text(double mib_per_s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f MiB/s", mib_per_s);
  return text;
}
std::string rss_text(double mib) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", mib);
  return text;
}

void row(const std::string& what, const std::string& quiet, const std::string& loaded, const std::string& goal = "") {
  std::printf("%-44s %-24s %-24s %s\n", what.c_str(), quiet.c_str(), loaded.c_str(), goal.c_str());
}

std::vector<std::string> missed;
// A goal on the medians of both conditions.
std::string judged(const std::string& what, bool quiet_ok, bool loaded_ok) {
  if (!quiet_ok) missed.push_back(what + " (quiet)");
  if (!loaded_ok) missed.push_back(what + " (loaded)");
  return quiet_ok && loaded_ok ? "met" : "MISSED";
}

constexpr double kRssGoalMib = 64;

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "digest";
  if (mode != "digest" && mode != "signature" && mode != "pair") {
    std::cerr << "usage: bench_update_verify digest|signature|pair [--size-mib=N] [--rounds=N]\n";
    return 2;
  }
  std::uint64_t size_mib = 1024;
  int rounds = 5;
  for (int k = 2; k < argc; ++k) {
    if (std::strncmp(argv[k], "--size-mib=", 11) == 0) size_mib = std::strtoull(argv[k] + 11, nullptr, 10);
    if (std::strncmp(argv[k], "--rounds=", 9) == 0) rounds = std::max(1, std::atoi(argv[k] + 9));
  }
  const std::string load_at_start = load_average();
  prepare(size_mib << 20);

  const Case digest{"digest", [] {
                      return measure([] { must(update::check_installer_digest(*g->download, g->size, g->sha256)); });
                    }};
  const Case signature{"signature", [] {
                         return measure([] {
                           must(update::verify_installer_signature(*g->download, g->public_key_text,
                                                                   g->signature_text));
                         });
                       }};
  const Case pair{"pair", [] {
                    return measure([] {
                      auto checks = update::check_installer(*g->download, g->public_key_text, g->signature_text,
                                                            g->size, g->sha256);
                      must(checks.signature);
                      must(checks.digest);
                    });
                  }};
  const Case sha256_speed{"openssl sha256", [] { return Figure{openssl_speed_mib("sha256"), 0, 0}; }};
  const Case blake2b_speed{"openssl blake2b512", [] { return Figure{openssl_speed_mib("blake2b512"), 0, 0}; }};
  const Case sha256_elapsed{"openssl sha256 elapsed", [] { return Figure{openssl_speed_mib("sha256", true), 0, 0}; }};
  const Case blake2b_elapsed{"openssl blake2b512 elapsed",
                             [] { return Figure{openssl_speed_mib("blake2b512", true), 0, 0}; }};

  std::vector<Case> cases;
  if (mode == "digest") cases = {digest, sha256_speed, sha256_elapsed};
  if (mode == "signature") cases = {signature, blake2b_speed, blake2b_elapsed};
  if (mode == "pair") cases = {pair, signature, digest, sha256_speed, blake2b_speed};

  std::printf("file: %.0f MiB random, in the page cache; %d rounds; in each, every case once quiet, then once under "
              "%d busy loops\n",
              static_cast<double>(g->size) / (1 << 20), rounds, BackgroundLoad::loops());
  const Figures got = run_rounds(cases, rounds);
  const std::string load_at_end = load_average();

  char loaded_head[48];
  std::snprintf(loaded_head, sizeof loaded_head, "loaded (%d busy loops)", BackgroundLoad::loops());
  row("", "quiet", loaded_head, "goal");
  auto q = [&](const std::string& name) { return rates(got.quiet.at(name)); };
  auto l = [&](const std::string& name) { return rates(got.loaded.at(name)); };
  auto rate_row = [&](const std::string& label, const std::string& name) {
    row(label, rate_text(median(q(name))), rate_text(median(l(name))));
  };
  auto share_row = [&](const std::string& label, const std::string& name) {
    std::vector<double> quiet, loaded;
    for (const auto& f : got.quiet.at(name)) quiet.push_back(f.cpu_share);
    for (const auto& f : got.loaded.at(name)) loaded.push_back(f.cpu_share);
    char q_text[32], l_text[32];
    std::snprintf(q_text, sizeof q_text, "%.2f", median(quiet));
    std::snprintf(l_text, sizeof l_text, "%.2f", median(loaded));
    row(label, q_text, l_text);
  };
  auto rss_row = [&](const std::string& label, const std::string& name) {
    const double quiet = peak(got.quiet.at(name));
    const double loaded = peak(got.loaded.at(name));
    row(label, rss_text(quiet), rss_text(loaded),
        "< 64 MiB: " + judged(label, quiet < kRssGoalMib, loaded < kRssGoalMib));
  };
  // A goal on a ratio: at least `floor`, or at most `ceiling`, in the median of both conditions.
  auto ratio_row = [&](const std::string& label, const Ratio& quiet, const Ratio& loaded, double bound, bool at_least) {
    const bool quiet_ok = at_least ? quiet.median >= bound : quiet.median <= bound;
    const bool loaded_ok = at_least ? loaded.median >= bound : loaded.median <= bound;
    char goal[32];
    std::snprintf(goal, sizeof goal, "%s %.2fx: ", at_least ? ">=" : "<=", bound);
    row(label, ratio_text(quiet), ratio_text(loaded), goal + judged(label, quiet_ok, loaded_ok));
  };

  if (mode == "digest" || mode == "signature") {
    const bool is_digest = mode == "digest";
    const std::string ours = is_digest ? "check_installer_digest" : "verify_installer_signature";
    const std::string reference = is_digest ? "openssl sha256" : "openssl blake2b512";
    rate_row(ours, mode);
    rate_row("openssl speed " + std::string(is_digest ? "sha256" : "blake2b512") + " (in memory)", reference);
    rate_row("openssl speed -elapsed (wall clock)", reference + " elapsed");
    ratio_row(ours + " / openssl speed", ratio_of(q(mode), q(reference)), ratio_of(l(mode), l(reference)), 0.9, true);
    row(ours + " / openssl speed -elapsed", ratio_text(ratio_of(q(mode), q(reference + " elapsed"))),
        ratio_text(ratio_of(l(mode), l(reference + " elapsed"))));
    share_row("CPU seconds of the check per wall second", mode);
    rss_row("peak RSS of " + ours, mode);
  } else {
    rate_row("check_installer (one pass)", "pair");
    rate_row("verify_installer_signature alone", "signature");
    rate_row("check_installer_digest alone", "digest");
    rate_row("openssl speed blake2b512 (in memory)", "openssl blake2b512");
    rate_row("openssl speed sha256 (in memory)", "openssl sha256");
    row("signature / openssl speed blake2b512", ratio_text(ratio_of(q("signature"), q("openssl blake2b512"))),
        ratio_text(ratio_of(l("signature"), l("openssl blake2b512"))));
    row("digest / openssl speed sha256", ratio_text(ratio_of(q("digest"), q("openssl sha256"))),
        ratio_text(ratio_of(l("digest"), l("openssl sha256"))));
    // The pair against the slower openssl speed of the round, and in time
    // against the slower check alone (times are the inverse of rates).
    row("one pass / the slower openssl speed",
        ratio_text(ratio_of(q("pair"), slower(q("openssl sha256"), q("openssl blake2b512")))),
        ratio_text(ratio_of(l("pair"), slower(l("openssl sha256"), l("openssl blake2b512")))));
    ratio_row("one pass time / the slower check alone", ratio_of(slower(q("signature"), q("digest")), q("pair")),
              ratio_of(slower(l("signature"), l("digest")), l("pair")), 1.15, false);
    share_row("CPU seconds per wall second: one pass", "pair");
    share_row("CPU seconds per wall second: signature alone", "signature");
    rss_row("peak RSS of check_installer", "pair");
  }
  std::printf("load average (1, 5, 15 min): at start %s, at end %s\n", load_at_start.c_str(), load_at_end.c_str());
  if (missed.empty()) {
    std::printf("goals: all met\n");
  } else {
    std::printf("goals missed:");
    for (const auto& m : missed) std::printf(" [%s]", m.c_str());
    std::printf("\n");
  }
  g->download.reset();
  fs::remove_all(g->scratch);
  delete g;
  return 0;
}
