#pragma once
// Several HTTP(S) transfers driven by one libcurl multi loop on the calling
// thread, with loop timers, a per-transfer read time-out and a stop token.
// Connections are pooled by the loop and reused between its transfers.
//
// Callbacks: on_head and on_body run inside libcurl and may only return a
// verdict; on_done and timer actions run from the loop itself and may start,
// cancel or schedule further work.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/http.h"

namespace myrelbrook::platform::http {

enum class ProxyRule : unsigned char { environment, none, named };

// Settings applied to every transfer of a loop.
struct ClientOptions {
  Headers headers;          // default headers, sent in this order
  std::string user_agent;   // empty: none
  std::string protocols = "http,https";  // also for redirects
  long max_redirects = 10;
  std::chrono::milliseconds connect_timeout{15000};
  // Longest wait without a byte: for the head, then between body pieces.
  std::chrono::milliseconds read_timeout{30000};
  // From the start of a request to the last byte of its body.
  std::chrono::milliseconds total_timeout{900000};
  ProxyRule proxy_rule = ProxyRule::environment;
  std::string proxy;  // for ProxyRule::named
  // Trust only this CA bundle instead of the system store (tests).
  std::optional<std::string> ca_file;
};

struct Transfer {
  std::string url;
  Headers headers;  // added to, and replacing, the client's defaults
  std::function<Verdict(const Head&)> on_head;
  std::function<Verdict(std::string_view)> on_body;
  // The final head, or the failure text (a verdict, the client's message or
  // the read time-out). Not called for a cancelled transfer.
  std::function<void(Result<Head>)> on_done;
};

class MultiLoop {
 public:
  using Id = std::uint64_t;

  MultiLoop(ClientOptions options, std::stop_token stop,
            std::chrono::milliseconds poll_interval = std::chrono::milliseconds(250));
  ~MultiLoop();
  MultiLoop(const MultiLoop&) = delete;
  MultiLoop& operator=(const MultiLoop&) = delete;

  // Validates the options once (proxy address, protocols); the text on failure.
  Status ready() const;

  Result<Id> start(Transfer transfer);
  // Removes the transfer at once, closing its connection. No on_done.
  void cancel(Id id);
  void cancel_all();
  Id add_timer(std::chrono::milliseconds delay, std::function<void()> action);
  void cancel_timers();

  // Runs until no transfer and no timer is left (true) or the stop token
  // fires (false; every transfer is removed and its connection closed).
  bool run();

  std::size_t running() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace myrelbrook::platform::http
