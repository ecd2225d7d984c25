/*
 * Runs many GET transfers over one libcurl multi handle, plus one-shot timers, all driven by run()
 * on the calling thread. Impl owns the multi handle, a map from id to each transfer's Entry (easy
 * handle, header list, callbacks, parse state) and a time-ordered timer map. Each Entry's address
 * is handed to libcurl as private, header and write data, which is how the callbacks and the
 * finished-message lookup reach it. run alternates firing due timers, curl_multi_perform, ending
 * finished or read-timed-out transfers through finish, and curl_multi_poll; a stop request wakes
 * the poll and makes run drop everything.
 */
#include "platform/http_multi.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <map>
#include <vector>

#include "platform/curl_support.h"

namespace myrelbrook::platform::http {
namespace {

using namespace detail;
using Clock = std::chrono::steady_clock;

// libcurl alone loads only its built-in bundle; asking OpenSSL for its
// default paths also honours SSL_CERT_FILE and SSL_CERT_DIR.
CURLcode use_default_verify_paths(CURL*, void* ssl_ctx, void*) {
  SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(ssl_ctx));
  return CURLE_OK;
}

// Kept on the heap behind a unique_ptr, so the pointer given to libcurl stays valid while the map
// changes and while finish moves the entry out.
struct Entry {
  MultiLoop::Id id = 0;
  HeaderList header_list;
  EasyHandle easy;  // declared after the list it uses, so cleaned up before it
  Transfer transfer;
  TransferState state;
  // libcurl writes its detailed failure text here; finish passes it to curl_text together with the
  // result code.
  char error_buffer[CURL_ERROR_SIZE] = {};
};

size_t header_callback(char* data, size_t size, size_t count, void* user) {
  auto* e = static_cast<Entry*>(user);
  // libcurl follows these when they name a Location; the next head decides.
  return take_header_line(e->state, e->easy.get(), std::string_view(data, size * count), Followed::location,
                          e->transfer.on_head);
}

// Returning anything but n makes libcurl fail the transfer; finish then reports the text kept in
// abort_text in place of libcurl's own error, and once it is set every later chunk is refused as
// well.
size_t write_callback(char* data, size_t size, size_t count, void* user) {
  auto* e = static_cast<Entry*>(user);
  const size_t n = size * count;
  // Each body chunk counts as activity and so pushes back the read time-out that run checks.
  e->state.last_activity = Clock::now();
  if (e->state.abort_text) return 0;
  if (!finish_head(e->state, e->easy.get(), e->transfer.on_head)) return 0;
  if (e->transfer.on_body) {
    if (auto verdict = e->transfer.on_body(std::string_view(data, n))) {
      e->state.abort_text = std::move(*verdict);
      return 0;
    }
  }
  return n;
}

bool same_name(const std::string& a, const std::string& b) { return header_name_equals(a, b); }

}  // namespace

struct MultiLoop::Impl {
  ClientOptions options;
  std::chrono::milliseconds poll_interval;
  std::stop_token stop;
  CURLM* multi = nullptr;
  std::optional<std::stop_callback<std::function<void()>>> wake;
  std::map<Id, std::unique_ptr<Entry>> entries;
  // Keyed by due time, then id: ids only grow, so timers due at the same instant fire in the order
  // they were added, and no two keys collide.
  std::map<std::pair<Clock::time_point, Id>, std::function<void()>> timers;
  // One counter serves both transfers and timers, so their ids never coincide.
  Id next_id = 1;
  // Set only by the constructor; from then on every start fails with this text, and ready reports
  // it.
  std::optional<std::string> setup_error;

  Impl(ClientOptions o, std::stop_token s, std::chrono::milliseconds poll)
      : options(std::move(o)), poll_interval(poll), stop(std::move(s)) {
    init_once();
    multi = curl_multi_init();
    if (multi == nullptr) {
      setup_error = "Cannot create an HTTP client";
      return;
    }
    // The proxy address is only parsed here, so that a malformed one is reported early; start
    // hands the string itself to each transfer, and CURLU_GUESS_SCHEME lets an address without a
    // scheme pass.
    if (options.proxy_rule == ProxyRule::named) {
      CURLU* u = curl_url();
      CURLUcode uc = curl_url_set(u, CURLUPART_URL, options.proxy.c_str(), CURLU_GUESS_SCHEME);
      curl_url_cleanup(u);
      if (uc != CURLUE_OK) setup_error = std::string("invalid proxy address: ") + curl_url_strerror(uc);
    }
    // A stop may be requested from another thread; curl_multi_wakeup makes a blocked
    // curl_multi_poll in run return at once, so the stop is seen promptly.
    wake.emplace(stop, std::function<void()>([m = multi] { curl_multi_wakeup(m); }));
  }

  ~Impl() {
    // The stop callback is removed first so that no wakeup can reach the multi handle once it has
    // been cleaned up.
    wake.reset();
    remove_all();
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  void remove(Entry& e) {
    curl_multi_remove_handle(multi, e.easy.get());
  }

  void remove_all() {
    for (auto& [id, e] : entries) remove(*e);
    entries.clear();
  }

  Result<Id> start(Transfer t) {
    if (setup_error) return make_error(*setup_error);
    auto e = std::make_unique<Entry>();
    e->id = next_id++;
    e->easy.reset(curl_easy_init());
    if (!e->easy) return make_error("Cannot create an HTTP client");
    CURL* c = e->easy.get();

    // Defaults keep their order, and each transfer header removes any default of the same name and
    // is appended: defaults {Accept: a, X: 1} with {Accept: b} give {X: 1, Accept: b}.
    Headers all = options.headers;
    for (auto& h : t.headers) {
      std::erase_if(all, [&](const auto& d) { return same_name(d.first, h.first); });
      all.push_back(h);
    }
    for (const auto& [name, value] : all) {
      // For libcurl, "Name;" sends the header with an empty value, whereas "Name:" would suppress
      // it.
      if (!append_header(e->header_list, value.empty() ? name + ";" : name + ": " + value)) {
        return make_error("Cannot create an HTTP client");
      }
    }
    e->transfer = std::move(t);

    bool ok = true;
    // Every option is still applied after a failure; ok only records whether all of them
    // succeeded.
    auto set = [&](CURLcode code) { ok = ok && code == CURLE_OK; };
    set(curl_easy_setopt(c, CURLOPT_URL, e->transfer.url.c_str()));
    set(curl_easy_setopt(c, CURLOPT_PRIVATE, e.get()));
    set(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, options.protocols.c_str()));
    set(curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, options.protocols.c_str()));
    set(curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L));
    set(curl_easy_setopt(c, CURLOPT_MAXREDIRS, options.max_redirects));
    set(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(c, CURLOPT_HTTPGET, 1L));
    set(curl_easy_setopt(c, CURLOPT_ERRORBUFFER, e->error_buffer));
    set(curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, header_callback));
    set(curl_easy_setopt(c, CURLOPT_HEADERDATA, e.get()));
    set(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_callback));
    set(curl_easy_setopt(c, CURLOPT_WRITEDATA, e.get()));
    set(curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count())));
    set(curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count())));
    if (!options.user_agent.empty()) set(curl_easy_setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str()));
    if (e->header_list) set(curl_easy_setopt(c, CURLOPT_HTTPHEADER, e->header_list.get()));
    switch (options.proxy_rule) {
      case ProxyRule::environment:
        break;
      // An empty proxy together with a no-proxy list of * stops libcurl from using any proxy,
      // including one taken from the environment.
      case ProxyRule::none:
        set(curl_easy_setopt(c, CURLOPT_PROXY, ""));
        set(curl_easy_setopt(c, CURLOPT_NOPROXY, "*"));
        break;
      case ProxyRule::named:
        set(curl_easy_setopt(c, CURLOPT_PROXY, options.proxy.c_str()));
        break;
    }
    // CAPATH is cleared so that only the given bundle is trusted.
    if (options.ca_file) {
      set(curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file->c_str()));
      set(curl_easy_setopt(c, CURLOPT_CAPATH, nullptr));
    } else {
      set(curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, use_default_verify_paths));
    }
    if (!ok) return make_error("Cannot create an HTTP client");
    // The read time-out counts from here until the first body byte.
    e->state.last_activity = Clock::now();
    if (curl_multi_add_handle(multi, c) != CURLM_OK) return make_error("Cannot create an HTTP client");
    Id id = e->id;
    entries.emplace(id, std::move(e));
    return id;
  }

  // Unknown ids, including those of finished transfers, are ignored; on_done is never called.
  void cancel(Id id) {
    auto it = entries.find(id);
    if (it == entries.end()) return;
    remove(*it->second);
    entries.erase(it);
  }

  // Takes the entry out of the loop and reports its end.
  void finish(Id id, std::optional<CURLcode> code, std::optional<std::string> failure) {
    auto it = entries.find(id);
    if (it == entries.end()) return;
    // The entry is taken out of the map before any callback runs, so on_done may start or cancel
    // transfers freely.
    std::unique_ptr<Entry> e = std::move(it->second);
    entries.erase(it);
    remove(*e);
    Result<Head> outcome = Error{};
    // Precedence: an explicit failure (a multi error or the read time-out), then a callback's
    // verdict, then a libcurl error code, and only otherwise the final head.
    if (failure) {
      outcome = make_error(std::move(*failure));
    } else if (e->state.abort_text) {
      outcome = make_error(std::move(*e->state.abort_text));
    } else if (code && *code != CURLE_OK) {
      outcome = make_error(curl_text(*code, e->error_buffer));
    } else {
      outcome = final_head(e->state, e->easy.get());
    }
    auto done = std::move(e->transfer.on_done);
    // The easy handle and header list are freed before on_done runs.
    e.reset();
    if (done) done(std::move(outcome));
  }

  bool run() {
    for (;;) {
      // Stopping drops every transfer and timer without calling on_done, and run returns false.
      if (stop.stop_requested()) {
        remove_all();
        timers.clear();
        return false;
      }
      auto now = Clock::now();
      // An action may add timers or transfers; if one requests a stop, firing ends here, and the
      // continue below returns to the top, where everything is cleared.
      while (!timers.empty() && timers.begin()->first.first <= now) {
        auto action = std::move(timers.begin()->second);
        timers.erase(timers.begin());
        if (action) action();
        if (stop.stop_requested()) break;
      }
      if (stop.stop_requested()) continue;
      if (entries.empty() && timers.empty()) return true;

      int still = 0;
      if (!entries.empty()) {
        CURLMcode mc = curl_multi_perform(multi, &still);
        if (mc != CURLM_OK) {
          std::vector<Id> ids;
          for (auto& [id, e] : entries) ids.push_back(id);
          // Ids are collected first because finish erases from entries and on_done may add to it.
          for (Id id : ids) finish(id, std::nullopt, std::string(curl_multi_strerror(mc)));
          continue;
        }
        // Finished ids are gathered while the messages are read and handled afterwards, so on_done
        // never runs inside the curl_multi_info_read loop.
        std::vector<std::pair<Id, CURLcode>> done;
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
          if (msg->msg != CURLMSG_DONE) continue;
          char* priv = nullptr;
          curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
          if (priv != nullptr) done.emplace_back(reinterpret_cast<Entry*>(priv)->id, msg->data.result);
        }
        for (auto& [id, code] : done) finish(id, code, std::nullopt);

        now = Clock::now();
        std::vector<Id> late;
        for (auto& [id, e] : entries) {
          // Example: with read_timeout 30000 ms and the last byte 30 s ago, the transfer is ended
          // even though libcurl still holds it open.
          if (now - e->state.last_activity >= options.read_timeout) late.push_back(id);
        }
        for (Id id : late) finish(id, std::nullopt, read_timeout_text(options.read_timeout));
        // After any transfer has ended, loop at once instead of waiting, since on_done may have
        // started or scheduled more work.
        if (!done.empty() || !late.empty()) continue;
      }

      now = Clock::now();
      // The wait is the poll interval, cut to the nearest timer or read deadline and never
      // negative; ceil turns a timer 0.3 ms away into 1 ms rather than 0, so it is due when the
      // poll returns.
      auto wait = poll_interval;
      if (!timers.empty()) {
        auto until = std::chrono::ceil<std::chrono::milliseconds>(timers.begin()->first.first - now);
        wait = std::min(wait, std::max(until, std::chrono::milliseconds(0)));
      }
      for (auto& [id, e] : entries) {
        auto until = std::chrono::ceil<std::chrono::milliseconds>(e->state.last_activity + options.read_timeout - now);
        wait = std::min(wait, std::max(until, std::chrono::milliseconds(0)));
      }
      if (entries.empty()) {
        // Only timers: wait on the multi anyway so that a stop wakes us.
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
      } else {
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
      }
    }
  }
};

MultiLoop::MultiLoop(ClientOptions options, std::stop_token stop, std::chrono::milliseconds poll_interval)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(stop), poll_interval)) {}

MultiLoop::~MultiLoop() = default;

Status MultiLoop::ready() const {
  if (impl_->setup_error) return make_error(*impl_->setup_error);
  return {};
}

Result<MultiLoop::Id> MultiLoop::start(Transfer transfer) { return impl_->start(std::move(transfer)); }

void MultiLoop::cancel(Id id) { impl_->cancel(id); }

// Removes every transfer without calling on_done; timers stay in place.
void MultiLoop::cancel_all() { impl_->remove_all(); }

MultiLoop::Id MultiLoop::add_timer(std::chrono::milliseconds delay, std::function<void()> action) {
  Id id = impl_->next_id++;
  impl_->timers.emplace(std::make_pair(Clock::now() + delay, id), std::move(action));
  return id;
}

void MultiLoop::cancel_timers() { impl_->timers.clear(); }

bool MultiLoop::run() { return impl_->run(); }

// Counts transfers only, not timers.
std::size_t MultiLoop::running() const { return impl_->entries.size(); }

}  // namespace myrelbrook::platform::http
