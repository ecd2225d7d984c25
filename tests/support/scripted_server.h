#pragma once
// An HTTP/1.1 server on 127.0.0.1 (random port, own thread) that answers each
// request from a script of exact bytes. It records every request's raw bytes
// and counts connections. One request per connection; the connection is
// closed after the reply.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace myrelbrook::test {

struct ScriptedReply {
  // Exact bytes of the status line and headers, blank line included.
  std::string head;
  // Body bytes, sent piece by piece.
  std::vector<std::string> pieces;
  std::chrono::milliseconds delay_before_head{0};
  // Pause before each piece after the first (a trickle).
  std::chrono::milliseconds delay_between_pieces{0};
  // After this many pieces, stop sending and hold the connection open until
  // the peer closes it or the server stops.
  std::optional<std::size_t> stall_after;
  // After this many pieces, close the connection at once.
  std::optional<std::size_t> close_after;
  // Close without reading or answering anything.
  bool refuse = false;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// A reply with Content-Length and "Connection: close".
ScriptedReply reply(int status, const std::string& body, const Headers& headers = {});
// A chunked reply, one chunk per piece.
ScriptedReply chunked_reply(int status, const std::vector<std::string>& pieces, const Headers& headers = {});
// Splits a reply's body into pieces of at most `size` bytes.
ScriptedReply split_body(ScriptedReply r, std::size_t size);

class ScriptedServer {
 public:
  using Handler = std::function<ScriptedReply(const std::string& request)>;

  explicit ScriptedServer(Handler handler);
  // Answers every request with the same reply.
  explicit ScriptedServer(ScriptedReply fixed);
  // Answers the n-th request with the n-th reply; the last one repeats.
  explicit ScriptedServer(std::vector<ScriptedReply> script);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path = "/") const;
  int connections() const { return connections_.load(); }
  std::vector<std::string> requests() const;
  // Waits (bounded) until this many requests have been recorded.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  void stop();

 private:
  void accept_loop();
  void serve(int fd);
  bool sleep_or_stop(std::chrono::milliseconds d) const;

  Handler handler_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// A socket listening on 127.0.0.1 that accepts and counts connections and
// never answers (a proxy that must not be used).
class CountingListener {
 public:
  CountingListener();
  ~CountingListener();
  std::uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }

 private:
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace myrelbrook::test
