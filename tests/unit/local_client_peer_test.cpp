// The client against a real node:http peer on loopback.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "shell/local_server/local_client.h"
#include "update/install_claim.h"

using namespace myrelbrook;
using namespace myrelbrook::shell;
using json = nlohmann::json;

// Declared so posix_spawnp hands node the test's own environment, including the PATH it searches
// for "node".
extern char** environ;

namespace {

// The peer gets this as its last argv entry and the test registers the same value; a probe with
// any other token is expected to get no 200.
const std::string kToken = "fedcba9876543210fedcba9876543210";

// Spawns node on local_peer.mjs, reads the first stdout line to learn the listening port, and ends
// the child on destruction. Any failure leaves port() at 0, which the test checks before anything
// else.
class NodePeer {
 public:
  NodePeer() {
    int out[2];
    // O_CLOEXEC keeps both ends out of the child except the copy dup2'd onto fd 1. If the pipe
    // fails, pid_ stays -1 and port_ 0.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string script = std::string(MYRELBROOK_SOURCE_DIR) + "/tests/support/local_peer.mjs";
    std::vector<std::string> args = {"node", script, kToken};
    std::vector<char*> argv;
    // argv points into the strings held by args, so args must outlive the spawn call.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // A failed spawn sets pid_ to -1, which skips the read loop and the destructor's kill.
    if (::posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // Bounded wait for "PORT <n>".
    std::string line;
    // The parent's write end is already closed, so the child exiting makes read return 0 and ends
    // the loop early instead of polling until this 20 s deadline.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Ends on the first newline, on EOF or a read error, or at the deadline. Each poll waits at
    // most 200 ms so the deadline is rechecked.
    while (pid_ > 0 && line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[64];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    // For "PORT 41234\n", substr(5) is "41234\n" and stoi stops at the newline, giving 41234. Any
    // other first line leaves port_ at 0.
    if (line.starts_with("PORT ")) port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
  }
  // SIGTERM first, then up to 200 polls of 10 ms (about 2 s) for the child to exit; only after
  // that SIGKILL and a blocking waitpid, so no zombie is left.
  ~NodePeer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      for (int i = 0; i < 200 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // If the loop already reaped the child, this waitpid returns -1 rather than 0, so no SIGKILL
      // is sent.
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
  }
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace

TEST(LocalClientPeer, TalksToANodeHttpServer) {
  NodePeer peer;
  ASSERT_NE(peer.port(), 0) << "node peer did not start";
  platform::ManagedState state;
  // post_local_json finds token and port through this registration; the probes below take both
  // directly.
  register_server_connection(state, ServerConnection{kToken, peer.port()});

  // Ten seconds instead of the 200 ms default, so a slowly starting node does not fail the probe.
  const LocalClientTiming patient{.probe_total = std::chrono::milliseconds(10000)};
  // The peer reports "peer-instance" as its id, so this probe passes and the one expecting
  // "someone-else" gets the invalid-reply text.
  auto health = probe_local_health_blocking(peer.port(), kToken, "peer-instance", patient);
  ASSERT_TRUE(health.ok()) << health.error();
  EXPECT_TRUE(*health);
  EXPECT_EQ(probe_local_health(kToken, peer.port(), "someone-else", patient).error(),
            "Лаунчер вернул некорректный ответ. Повторите попытку.");
  // A wrong token is refused by the peer and the probe sees no 200.
  EXPECT_EQ(probe_local_health("0000", peer.port(), "peer-instance", patient).error(), kNotConfirmedText);

  // Chunked reply; the peer saw exactly our headers.
  auto status = post_local_json(state, kStartupStatusRoute, std::nullopt);
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ((*status)["phase"], "ready");
  // The peer echoes the header names it received; the exact array proves no extra header (no body
  // headers for this GET) was sent.
  EXPECT_EQ((*status)["echo"]["headers"], json({"cookie", "host", "x-myrelbrook-api-version"}));
  EXPECT_EQ((*status)["echo"]["body"], "");

  auto claim = post_local_json(state, update::kClaimRoute, json{{"sequence", 12}});
  ASSERT_TRUE(claim.ok()) << claim.error();
  // The claim sent sequence 12, so the reply must carry sequence 12 as well.
  auto lease = update::check_claim_reply(*claim, 12);
  ASSERT_TRUE(lease.ok()) << lease.error();
  // The lease keeps its surrounding spaces: only blank leases are refused, nothing is trimmed.
  EXPECT_EQ(*lease, std::optional<std::string>(" lease-12 "));

  // Length-delimited refusal carries the server's message.
  auto rejected = post_local_json(state, kRejectRoute, json{{"releaseId", "r1"}});
  ASSERT_FALSE(rejected.ok());
  // The peer refuses with a non-2xx reply that has a length-delimited body; the text of its error
  // member becomes the error.
  EXPECT_EQ(rejected.error(), "Нельзя отклонить");
}
