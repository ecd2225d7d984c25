// Installer checks on a large random file in the page cache, quiet and under a
// background load that the bench makes itself (one busy loop for every core
// but one), started in the bench's session and then in one of its own. Each
// hash is set against `openssl speed`'s in-memory rate measured in the same
// round and under the same load, and the one-pass pair against the slower
// check alone; the peak RSS of every check is taken as well.
//   bench_update_verify digest|signature|pair [--size-mib=N] [--rounds=N]
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
// process that dies with the bench. In the bench's own session the kernel
// shares the CPU out per thread among the loops and the checks; in a session
// of their own (as another program started elsewhere would be) the loops
// share as one group against the bench's.
class BackgroundLoad {
 public:
  static int loops() {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cores = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set)
                                                                     : static_cast<int>(std::thread::hardware_concurrency());
    return std::max(cores - 1, 1);
  }

  explicit BackgroundLoad(bool own_session) {
    if (own_session) {
      // One loop leads a new session and starts the others there.
      group_ = start_loop(::getpid(), [] {
        ::setsid();
        for (int k = 1; k < loops(); ++k) start_loop(::getpid(), [] {});
      });
    } else {
      for (int k = 0; k < loops(); ++k) {
        if (const pid_t pid = start_loop(::getpid(), [] {}); pid > 0) children_.push_back(pid);
      }
    }
    // Let the loops reach their cores before anything is timed.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  BackgroundLoad(const BackgroundLoad&) = delete;
  BackgroundLoad& operator=(const BackgroundLoad&) = delete;
  ~BackgroundLoad() {
    if (group_ > 0) {
      ::kill(-group_, SIGKILL);
      ::waitpid(group_, nullptr, 0);
    }
    for (pid_t pid : children_) ::kill(pid, SIGKILL);
    for (pid_t pid : children_) ::waitpid(pid, nullptr, 0);
  }

 private:
  // A child process that runs `first`, then spins until `parent` ends.
  static pid_t start_loop(pid_t parent, const std::function<void()>& first) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(0);
    first();
    volatile std::uint64_t spin = 0;
    for (;;) spin = spin + 1;
  }

  std::vector<pid_t> children_;
  pid_t group_ = 0;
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
// cases run once each in turn quiet, then once each in turn under the load
// in the bench's session, then under the load in a session of its own.
struct Figures {
  std::map<std::string, std::vector<Figure>> quiet;
  std::map<std::string, std::vector<Figure>> loaded;
  std::map<std::string, std::vector<Figure>> other;
};
Figures run_rounds(const std::vector<Case>& cases, int rounds) {
  Figures out;
  for (int k = 0; k < rounds; ++k) {
    for (const auto& c : cases) out.quiet[c.name].push_back(c.run());
    {
      BackgroundLoad load(false);
      for (const auto& c : cases) out.loaded[c.name].push_back(c.run());
    }
    BackgroundLoad load(true);
    for (const auto& c : cases) out.other[c.name].push_back(c.run());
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

// The three conditions, in the order of the table's columns.
constexpr int kConditions = 3;
const char* const kConditionNames[kConditions] = {"quiet", "loaded", "loaded, other session"};

using Cells = std::array<std::string, kConditions>;
void row(const std::string& what, const Cells& cells, const std::string& goal = "") {
  std::printf("%-44s %-22s %-22s %-22s %s\n", what.c_str(), cells[0].c_str(), cells[1].c_str(), cells[2].c_str(),
              goal.c_str());
}

std::vector<std::string> missed;
// A goal on the medians of every condition.
std::string judged(const std::string& what, const std::array<bool, kConditions>& ok) {
  bool all = true;
  for (int c = 0; c < kConditions; ++c) {
    if (!ok[c]) missed.push_back(what + " (" + kConditionNames[c] + ")");
    all = all && ok[c];
  }
  return all ? "met" : "MISSED";
}

constexpr double kRssGoalMib = 64;

}  // namespace

int main(int argc, char** argv) {
  // Line by line also into a pipe (./scripts/bench reads the verdict through one).
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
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
              "%d busy loops in this session, then once under as many in a session of their own\n",
              static_cast<double>(g->size) / (1 << 20), rounds, BackgroundLoad::loops());
  const Figures got = run_rounds(cases, rounds);
  const std::string load_at_end = load_average();

  const std::array<const std::map<std::string, std::vector<Figure>>*, kConditions> by_condition{
      &got.quiet, &got.loaded, &got.other};
  char loaded_head[48];
  std::snprintf(loaded_head, sizeof loaded_head, "loaded (%d loops)", BackgroundLoad::loops());
  row("", {"quiet", loaded_head, "same, other session"}, "goal");
  auto rates_in = [&](int c, const std::string& name) { return rates(by_condition[c]->at(name)); };
  // One cell per condition, made by `cell` from the condition's index.
  auto cells = [](const std::function<std::string(int)>& cell) {
    Cells out;
    for (int c = 0; c < kConditions; ++c) out[c] = cell(c);
    return out;
  };
  auto rate_row = [&](const std::string& label, const std::string& name) {
    row(label, cells([&](int c) { return rate_text(median(rates_in(c, name))); }));
  };
  auto share_row = [&](const std::string& label, const std::string& name) {
    row(label, cells([&](int c) {
          std::vector<double> shares;
          for (const auto& f : by_condition[c]->at(name)) shares.push_back(f.cpu_share);
          char text[32];
          std::snprintf(text, sizeof text, "%.2f", median(shares));
          return std::string(text);
        }));
  };
  auto rss_row = [&](const std::string& label, const std::string& name) {
    std::array<bool, kConditions> ok{};
    const Cells text = cells([&](int c) {
      const double mib = peak(by_condition[c]->at(name));
      ok[c] = mib < kRssGoalMib;
      return rss_text(mib);
    });
    row(label, text, "< 64 MiB: " + judged(label, ok));
  };
  // The ratio of two rate series per condition (`over` / `under`, both given the condition).
  using Series = std::function<std::vector<double>(int)>;
  auto ratios = [&](const Series& over, const Series& under) {
    std::array<Ratio, kConditions> out{};
    for (int c = 0; c < kConditions; ++c) out[c] = ratio_of(over(c), under(c));
    return out;
  };
  auto plain_ratio_row = [&](const std::string& label, const Series& over, const Series& under) {
    const auto r = ratios(over, under);
    row(label, cells([&](int c) { return ratio_text(r[c]); }));
  };
  // A goal on a ratio: at least, or at most, `bound` in the median of every condition.
  auto ratio_row = [&](const std::string& label, const Series& over, const Series& under, double bound,
                       bool at_least) {
    const auto r = ratios(over, under);
    std::array<bool, kConditions> ok{};
    for (int c = 0; c < kConditions; ++c) ok[c] = at_least ? r[c].median >= bound : r[c].median <= bound;
    char goal[32];
    std::snprintf(goal, sizeof goal, "%s %.2fx: ", at_least ? ">=" : "<=", bound);
    row(label, cells([&](int c) { return ratio_text(r[c]); }), goal + judged(label, ok));
  };
  auto series = [&](const std::string& name) -> Series { return [&, name](int c) { return rates_in(c, name); }; };
  auto slower_of = [&](const std::string& a, const std::string& b) -> Series {
    return [&, a, b](int c) { return slower(rates_in(c, a), rates_in(c, b)); };
  };

  if (mode == "digest" || mode == "signature") {
    const bool is_digest = mode == "digest";
    const std::string ours = is_digest ? "check_installer_digest" : "verify_installer_signature";
    const std::string reference = is_digest ? "openssl sha256" : "openssl blake2b512";
    rate_row(ours, mode);
    rate_row("openssl speed " + std::string(is_digest ? "sha256" : "blake2b512") + " (in memory)", reference);
    rate_row("openssl speed -elapsed (wall clock)", reference + " elapsed");
    ratio_row(ours + " / openssl speed", series(mode), series(reference), 0.9, true);
    plain_ratio_row(ours + " / openssl speed -elapsed", series(mode), series(reference + " elapsed"));
    share_row("CPU seconds of the check per wall second", mode);
    rss_row("peak RSS of " + ours, mode);
  } else {
    rate_row("check_installer (one pass)", "pair");
    rate_row("verify_installer_signature alone", "signature");
    rate_row("check_installer_digest alone", "digest");
    rate_row("openssl speed blake2b512 (in memory)", "openssl blake2b512");
    rate_row("openssl speed sha256 (in memory)", "openssl sha256");
    plain_ratio_row("signature / openssl speed blake2b512", series("signature"), series("openssl blake2b512"));
    plain_ratio_row("digest / openssl speed sha256", series("digest"), series("openssl sha256"));
    // The pair against the slower openssl speed of the round, and in time
    // against the slower check alone (times are the inverse of rates).
    plain_ratio_row("one pass / the slower openssl speed", series("pair"),
                    slower_of("openssl sha256", "openssl blake2b512"));
    ratio_row("one pass time / the slower check alone", slower_of("signature", "digest"), series("pair"), 1.15,
              false);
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
