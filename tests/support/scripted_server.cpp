/*
 * A loopback HTTP/1.1 server for tests. One accept thread starts a worker per connection; each
 * worker reads one request, records it, and writes the reply the handler returns. The reply can be
 * delayed, split into pieces, stalled, cut off or refused. A self-pipe that is written once and
 * never drained wakes every poll when stop() runs. CountingListener only accepts and counts
 * connections, holding them open.
 */
#include "support/scripted_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace myrelbrook::test {
namespace {

// Any status not listed gets the phrase "Status".
std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// Every reply asks to close the connection, so each connection carries exactly one request and one
// reply.
std::string head_text(int status, const Headers& headers, const std::string& framing) {
  std::string h = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  for (const auto& [k, v] : headers) h += k + ": " + v + "\r\n";
  h += framing;
  h += "Connection: close\r\n\r\n";
  return h;
}

// MSG_NOSIGNAL turns a peer that has gone away into a false return instead of SIGPIPE; interrupted
// sends are retried.
bool send_all(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

// Binding to port 0 lets the kernel choose a free port, which getsockname reads back into the
// caller's variable.
int listen_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    throw std::runtime_error("bind/listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

void make_pipe(int (&p)[2]) {
  if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}

}  // namespace

// An empty body produces Content-Length: 0 and no pieces.
ScriptedReply reply(int status, const std::string& body, const Headers& headers) {
  ScriptedReply r;
  r.head = head_text(status, headers, "Content-Length: " + std::to_string(body.size()) + "\r\n");
  if (!body.empty()) r.pieces.push_back(body);
  return r;
}

// Each piece becomes one chunk with a hex size, so a 26-byte piece gets the line "1a". Empty
// pieces are skipped because a zero-size chunk would end the body early; the terminator is always
// added.
ScriptedReply chunked_reply(int status, const std::vector<std::string>& pieces, const Headers& headers) {
  ScriptedReply r;
  r.head = head_text(status, headers, "Transfer-Encoding: chunked\r\n");
  for (const auto& p : pieces) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", p.size());
    if (!p.empty()) r.pieces.push_back(size + p + "\r\n");
  }
  r.pieces.push_back("0\r\n\r\n");
  return r;
}

// The pieces, including any chunk framing, are joined and recut. For example, 10 bytes cut at size
// 4 give pieces of 4, 4 and 2 bytes.
ScriptedReply split_body(ScriptedReply r, std::size_t size) {
  std::string all;
  for (const auto& p : r.pieces) all += p;
  r.pieces.clear();
  for (size_t off = 0; off < all.size(); off += size) r.pieces.push_back(all.substr(off, size));
  return r;
}

// The wake pipe and listening socket exist before the accept thread starts, because the thread
// polls both.
ScriptedServer::ScriptedServer(Handler handler) : handler_(std::move(handler)) {
  make_pipe(wake_);
  listen_fd_ = listen_loopback(port_);
  acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedServer::ScriptedServer(ScriptedReply fixed)
    : ScriptedServer(Handler([fixed](const std::string&) { return fixed; })) {}

// Replies are handed out in order, and the last one repeats. With three replies, the fifth request
// gets the third reply.
ScriptedServer::ScriptedServer(std::vector<ScriptedReply> script)
    : ScriptedServer(Handler([script, next = std::make_shared<std::atomic<size_t>>(0)](const std::string&) {
        size_t i = next->fetch_add(1);
        return script.at(std::min(i, script.size() - 1));
      })) {}

ScriptedServer::~ScriptedServer() { stop(); }

// exchange makes a second call return at once. The acceptor is joined before the worker list is
// taken, so no worker can be added after the swap. Descriptors close only after every thread has
// stopped.
void ScriptedServer::stop() {
  if (stopping_.exchange(true)) return;
  char b = 1;
  (void)!::write(wake_[1], &b, 1);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string ScriptedServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> ScriptedServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool ScriptedServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

// The result is true when the full delay passed without a stop. A zero delay only checks the flag,
// and a readable wake pipe or a poll error returns false.
bool ScriptedServer::sleep_or_stop(std::chrono::milliseconds d) const {
  if (d.count() <= 0) return !stopping_.load();
  pollfd p{wake_[0], POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(d.count())) == 0;
}

void ScriptedServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake byte is never read, so after stop every poll, here and in the workers, sees the
    // pipe as readable.
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    connections_.fetch_add(1);
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

// Reading stops once the head and Content-Length more bytes have arrived. Ten seconds of silence,
// or a stop, drop the connection unrecorded, while end of stream after some data records what
// came.
void ScriptedServer::serve(int fd) {
  // Read the head, then a Content-Length body.
  std::string raw;
  size_t head_end = std::string::npos;
  size_t need = 0;
  char buf[4096];
  for (;;) {
    if (head_end != std::string::npos && raw.size() >= head_end + need) break;
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, 10000) <= 0 || fds[1].revents != 0) return;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (raw.empty()) return;
      break;
    }
    raw.append(buf, static_cast<size_t>(n));
    if (head_end == std::string::npos) {
      auto pos = raw.find("\r\n\r\n");
      if (pos != std::string::npos) {
        head_end = pos + 4;
        std::string head = raw.substr(0, pos);
        for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto cl = head.find("\r\ncontent-length:");
        // The head is lowercased before the search; the 17 characters skipped are
        // "\r\ncontent-length:", and stoul skips the space after the colon.
        if (cl != std::string::npos) need = std::stoul(head.substr(cl + 17));
      }
    }
  }
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(raw);
  }
  changed_.notify_all();

  ScriptedReply r = handler_(raw);
  // A refused request is recorded but gets no bytes back; the worker closes the socket.
  if (r.refuse) return;
  if (!sleep_or_stop(r.delay_before_head)) return;
  if (!send_all(fd, r.head)) return;
  for (size_t i = 0; i < r.pieces.size(); ++i) {
    // stall_after = i sends pieces 0 to i-1 and then holds the connection. close_after = i closes
    // before piece i. The delay applies only before pieces after the first.
    if (r.stall_after && *r.stall_after == i) {
      // Hold the connection until the peer gives up or the server stops.
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      ::poll(fds, 2, 60000);
      return;
    }
    if (r.close_after && *r.close_after == i) return;
    if (i > 0 && !sleep_or_stop(r.delay_between_pieces)) return;
    if (!send_all(fd, r.pieces[i])) return;
  }
  // A stall index at or past the last piece holds the connection after the whole body has been
  // sent.
  if (r.stall_after && *r.stall_after >= r.pieces.size()) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    ::poll(fds, 2, 60000);
    return;
  }
  ::shutdown(fd, SHUT_WR);
  // Let the client read everything before the close.
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  ::poll(fds, 2, 2000);
}

// Accepted sockets are never read or answered; they stay open until the destructor stops the
// thread.
CountingListener::CountingListener() {
  make_pipe(wake_);
  fd_ = listen_loopback(port_);
  thread_ = std::thread([this] {
    std::vector<int> accepted;
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[1].revents != 0) break;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        connections_.fetch_add(1);
        accepted.push_back(c);
      }
    }
    for (int c : accepted) ::close(c);
  });
}

// The wake byte ends the thread, which closes every accepted socket before the listening socket is
// closed.
CountingListener::~CountingListener() {
  char b = 1;
  (void)!::write(wake_[1], &b, 1);
  thread_.join();
  ::close(fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

}  // namespace myrelbrook::test
