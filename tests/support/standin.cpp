#include "support/standin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/http.h"

namespace myrelbrook::test_support {

namespace {
// Together with the process id, this gives every folder in every test process its own name.
std::atomic<int> g_counter{0};

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  // Each single quote becomes '\'' (close, escaped quote, reopen), so a'b turns into 'a'\''b' and
  // the shell sees the path as one word.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}
}  // namespace

StandinFolder::StandinFolder(const nlohmann::json& scenario) {
  dir_ = std::filesystem::temp_directory_path() /
         ("standin-" + std::to_string(getpid()) + "-" + std::to_string(g_counter++));
  // Clears anything left by an earlier process that had the same pid.
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_);
  log_ = dir_ / "standin-log.jsonl";
  const auto scenario_path = dir_ / "scenario.json";
  std::ofstream(scenario_path) << scenario.dump(2);
  const auto entry = std::filesystem::path(MYRELBROOK_SOURCE_DIR) / "tools" / "local-server.mjs";
  const auto program = dir_ / "myrelbrook-server";
  {
    // Scoped so the stream is closed and the script fully written before chmod makes it runnable.
    std::ofstream out(program);
    out << "#!/bin/sh\nexec env STANDIN_SCENARIO=" << shell_quote(scenario_path.string())
        << " STANDIN_LOG=" << shell_quote(log_.string()) << " node " << shell_quote(entry.string()) << "\n";
  }
  chmod(program.c_str(), 0755);
}

StandinFolder::~StandinFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::vector<nlohmann::json> StandinFolder::events() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(log_);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // Parsing without exceptions marks bad lines as discarded, and those lines are skipped instead
    // of ending the read.
    auto value = nlohmann::json::parse(line, nullptr, false);
    if (!value.is_discarded()) out.push_back(std::move(value));
  }
  return out;
}

std::vector<nlohmann::json> StandinFolder::events(const std::string& type) const {
  std::vector<nlohmann::json> out;
  for (auto& e : events()) {
    // Events with no "type" field read as the empty string.
    if (e.value("type", "") == type) out.push_back(std::move(e));
  }
  return out;
}

bool StandinFolder::wait_for_event(const std::string& type, int timeout_ms) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!events(type).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

Status standin_control(std::uint16_t port, const std::string& path, const nlohmann::json& body) {
  platform::http::Request request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(port) + path;
  request.direct = true;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = body.dump();
  request.total_timeout = std::chrono::seconds(10);
  auto reply = platform::http::perform(request);
  if (!reply.ok()) return make_error(reply.error());
  // Any status other than 200 becomes an error such as "status 500".
  if (reply->head.status != 200) return make_error("status " + std::to_string(reply->head.status));
  return {};
}

}  // namespace myrelbrook::test_support
