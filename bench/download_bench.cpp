// Runs our installer download against a given address and prints how long it
// took, or measures how soon a cancelled download returns.
//   bench_download --url U --ca FILE --dir D
//   bench_download --url U --ca FILE --dir D --cancel-trials N
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "update/download.h"

using namespace myrelbrook;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  std::string url, ca, dir;
  int cancel_trials = 0;
  // Arguments are read in key and value pairs, so an unknown key is skipped together with its
  // value and a lone last argument is ignored; a value atoi cannot read gives 0 cancel trials.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--url") url = argv[i + 1];
    if (k == "--ca") ca = argv[i + 1];
    if (k == "--dir") dir = argv[i + 1];
    if (k == "--cancel-trials") cancel_trials = std::atoi(argv[i + 1]);
  }
  if (url.empty() || dir.empty()) {
    std::fprintf(stderr, "usage: bench_download --url U [--ca FILE] --dir D [--cancel-trials N]\n");
    return 2;
  }
  update::DownloadClientOptions options;
  if (!ca.empty()) options.ca_file = ca;
  // One client is built here and reused by the single timed download and by every cancel trial.
  auto client = update::build_download_client(update::UpdateRelease{}, options);
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().c_str());
    return 1;
  }

  // With no trials asked for, one download is timed from start to return, and the seconds are
  // printed with three decimals.
  if (cancel_trials == 0) {
    auto file = update::create_update_temp_file(dir);
    if (!file) {
      std::fprintf(stderr, "%s\n", file.error().c_str());
      return 1;
    }
    auto start = Clock::now();
    auto done = update::download_update(*client, url, *file, update::ProgressContext{});
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!done) {
      std::fprintf(stderr, "%s\n", done.error().c_str());
      return 1;
    }
    std::printf("%.3f\n", seconds);
    return 0;
  }

  // The fixed seed gives the same series of cancel delays on every run, each between 150 and 600
  // ms.
  std::mt19937 random(42);
  std::uniform_int_distribution<int> after(150, 600);
  std::vector<double> latencies;
  for (int i = 0; i < cancel_trials; ++i) {
    auto file = update::create_update_temp_file(dir);
    if (!file) return 1;
    std::stop_source stop;
    Clock::time_point returned;
    // The worker records its return time, and the join below makes that write visible to this
    // thread before it is read.
    std::thread worker([&] {
      auto r = update::download_update(*client, url, *file, update::ProgressContext{}, stop.get_token());
      (void)r;
      returned = Clock::now();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(after(random)));
    auto asked = Clock::now();
    stop.request_stop();
    worker.join();
    // If the download ended before the stop was asked, returned is earlier than asked and max
    // turns the latency into 0 ms.
    latencies.push_back(std::chrono::duration<double, std::milli>(std::max(returned, asked) - asked).count());
  }
  std::sort(latencies.begin(), latencies.end());
  // The index is q times the count rounded down, kept below the count; with 10 trials, 0.5 picks
  // index 5 and 0.99 picks 9.
  auto pick = [&](double q) { return latencies[std::min(latencies.size() - 1, static_cast<size_t>(q * latencies.size()))]; };
  std::printf("%.1f %.1f\n", pick(0.5), pick(0.99));
  return 0;
}
