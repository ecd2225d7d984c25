#pragma once
// A temporary folder holding the stand-in local server as `myrelbrook-server`
// (a wrapper that execs node with this folder's scenario and log), for tests
// that start the server through the launcher's own code.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace myrelbrook::test_support {

class StandinFolder {
 public:
  // An empty scenario object means a well-behaved server.
  explicit StandinFolder(const nlohmann::json& scenario = nlohmann::json::object());
  ~StandinFolder();
  StandinFolder(const StandinFolder&) = delete;
  StandinFolder& operator=(const StandinFolder&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  const std::filesystem::path& log_path() const { return log_; }

  // Every event of the stand-in's log so far.
  std::vector<nlohmann::json> events() const;
  std::vector<nlohmann::json> events(const std::string& type) const;
  // Waits (bounded) until an event of this type is logged.
  bool wait_for_event(const std::string& type, int timeout_ms = 20000) const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path log_;
};

// POST to the stand-in's control endpoint, e.g. ("/__test/stdout", {"line": "x"}).
Status standin_control(std::uint16_t port, const std::string& path, const nlohmann::json& body);

}  // namespace myrelbrook::test_support
