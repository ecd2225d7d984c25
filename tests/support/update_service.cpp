/*
 * test_ca and other_test_ca each build a CA folder once per process with tools/make-test-ca.sh and
 * delete it at exit. UpdateService spawns node on tools/update-service.mjs with a CA's key and
 * certificate plus a scenario file and a log file kept in its own TempDir, and learns its port
 * from the child's first stdout line. Tests then rewrite the scenario, read the JSON-lines log, or
 * ask /_stats how many requests are in progress.
 */
#include "support/update_service.h"

#include "platform/http.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace myrelbrook::test {
namespace fs = std::filesystem;

namespace {

fs::path make_temp_dir(const char* prefix) {
  std::string templ = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return templ;
}

TestCa make_ca(const char* name) {
  TestCa ca{make_temp_dir("myrelbrook-test-ca-")};
  // Each argument is wrapped in single quotes for the shell that std::system runs.
  std::string cmd = std::string("'") + MYRELBROOK_SOURCE_DIR + "/tools/make-test-ca.sh' '" + ca.dir.string() +
                    "' '" + name + "'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("make-test-ca.sh failed");
  return ca;
}

struct CaHolder {
  TestCa ca;
  ~CaHolder() {
    std::error_code ec;
    fs::remove_all(ca.dir, ec);
  }
};

}  // namespace

const TestCa& test_ca() {
  // Made on the first call; if make_ca throws, the next call tries again. The holder's destructor
  // removes the folder at process exit.
  static CaHolder holder{make_ca("myrelbrook test CA")};
  return holder.ca;
}

const TestCa& other_test_ca() {
  static CaHolder holder{make_ca("unrelated test CA")};
  return holder.ca;
}

TempDir::TempDir() : path_(make_temp_dir("myrelbrook-test-")) {}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

UpdateService::UpdateService(const TestCa& ca) {
  // Written before node starts, so the scenario file exists from the first request on.
  set_scenario(nlohmann::json::object());
  int out[2];
  // Close-on-exec keeps both pipe ends out of the child; the dup2 below gives the child its own
  // stdout copy of the write end.
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const std::string script = std::string(MYRELBROOK_SOURCE_DIR) + "/tools/update-service.mjs";
  const std::string scenario = (dir() / "scenario.json").string();
  const std::string log = (dir() / "log.jsonl").string();
  const std::string key = ca.server_key().string();
  const std::string cert = ca.server_cert().string();
  std::vector<std::string> args = {"node",     script,   "--key", key,      "--cert",
                                   cert,       "--scenario", scenario, "--log", log};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its write end so that read returns 0 once the child closes its stdout or
  // exits.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    throw std::runtime_error("cannot start node");
  }
  pid_ = pid;
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Reads until a newline arrives, the child's stdout closes, or 20 seconds pass; the 100 ms poll
  // timeout keeps the deadline checked.
  while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  // The output must start with "PORT "; otherwise the child is killed and reaped, and its output
  // goes into the error message.
  if (text.rfind("PORT ", 0) != 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error("update service did not start: " + text);
  }
  // For "PORT 41234\n", stoi on the text after the five-character prefix stops at the newline and
  // gives 41234.
  port_ = std::stoi(text.substr(5));
}

UpdateService::~UpdateService() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // Gives node about 2 seconds (100 checks 20 ms apart) to exit on SIGTERM before killing it.
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::string UpdateService::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::string UpdateService::url(const std::string& path) const { return base_url() + path; }

void UpdateService::set_scenario(const nlohmann::json& scenario) {
  // Written whole and renamed, so a request never sees half a file.
  fs::path tmp = dir() / "scenario.json.tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << scenario.dump();
  }
  fs::rename(tmp, dir() / "scenario.json");
}

std::vector<nlohmann::json> UpdateService::log() const {
  std::vector<nlohmann::json> out;
  std::ifstream f(dir() / "log.jsonl");
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty()) continue;
    // Lines that do not parse are skipped rather than thrown on.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

std::vector<nlohmann::json> UpdateService::wait_for_log(std::size_t count, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto l = log();
    // On timeout the shorter log is still returned, so callers check its size.
    if (l.size() >= count || std::chrono::steady_clock::now() >= deadline) return l;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int UpdateService::active_requests() const {
  platform::http::Request request;
  request.url = url("/_stats");
  request.ca_file = test_ca().ca_file().string();
  request.direct = true;
  request.total_timeout = std::chrono::seconds(10);
  auto reply = platform::http::perform(request);
  // -1 means the request failed, the body was not a JSON object, or it had no "active" value.
  if (!reply) return -1;
  auto stats = nlohmann::json::parse(reply->body, nullptr, false);
  return stats.is_object() ? stats.value("active", -1) : -1;
}

bool UpdateService::wait_for_active(int count, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (active_requests() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int UpdateService::max_concurrent() const {
  int most = 0;
  // Highest "active" value over all log entries; entries without one count as 0, and an empty log
  // gives 0.
  for (const auto& e : log()) most = std::max(most, e.value("active", 0));
  return most;
}

fs::path UpdateService::write_file(const std::string& name, const std::string& bytes) const {
  fs::path p = dir() / name;
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return p;
}

std::string pattern_bytes(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  // The same n and seed always give the same bytes; each byte is the low 8 bits of a shift-xor
  // state advanced three steps.
  std::uint64_t x = 0x9e3779b97f4a7c15ULL * (seed + 1);
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s[i] = static_cast<char>(x & 0xff);
  }
  return s;
}

std::string read_file_bytes(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace myrelbrook::test
