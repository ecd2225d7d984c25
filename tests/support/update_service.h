#pragma once
// Starts tools/update-service.mjs on 127.0.0.1 (random port) for one test,
// with a scenario file the test rewrites at will, and reads its request log.
// The test CA is made once per test process with tools/make-test-ca.sh.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace myrelbrook::test {

struct TestCa {
  std::filesystem::path dir;
  std::filesystem::path ca_file() const { return dir / "ca.pem"; }
  std::filesystem::path server_key() const { return dir / "server.key"; }
  std::filesystem::path server_cert() const { return dir / "server.pem"; }
};

// The process-wide test CA (made on first use), and a second, unrelated one.
const TestCa& test_ca();
const TestCa& other_test_ca();

// A fresh folder removed when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class UpdateService {
 public:
  // Serves with the certificate of `ca` (the test CA by default).
  explicit UpdateService(const TestCa& ca = test_ca());
  ~UpdateService();
  UpdateService(const UpdateService&) = delete;
  UpdateService& operator=(const UpdateService&) = delete;

  int port() const { return port_; }
  // https://127.0.0.1:<port><path>
  std::string url(const std::string& path) const;
  std::string base_url() const;

  void set_scenario(const nlohmann::json& scenario);
  // Entries of the request log, in the order requests ended.
  std::vector<nlohmann::json> log() const;
  // Waits (bounded) until `count` log entries exist; returns the log.
  std::vector<nlohmann::json> wait_for_log(std::size_t count,
                                           std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Requests in progress now (asked of the service itself).
  int active_requests() const;
  // Waits (bounded) until at least `count` requests are in progress.
  bool wait_for_active(int count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Most requests that were in progress at once.
  int max_concurrent() const;
  // A folder of this service for files it serves.
  const std::filesystem::path& dir() const { return dir_.path(); }
  // Writes `bytes` to a file in dir() and returns its path.
  std::filesystem::path write_file(const std::string& name, const std::string& bytes) const;

 private:
  TempDir dir_;
  int pid_ = -1;
  int port_ = 0;
};

// n bytes of a fixed pseudo-random pattern.
std::string pattern_bytes(std::size_t n, unsigned seed = 1);
std::string read_file_bytes(const std::filesystem::path& path);

}  // namespace myrelbrook::test
