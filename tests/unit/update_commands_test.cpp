// The launcher-update commands: preparation against the stand-in update
// service, the installation job with a scripted local server, and cancel.
#include "update/commands.h"

#include <gtest/gtest.h>

#include <future>
#include <random>
#include <set>
#include <thread>

#include "config/native_context.h"
#include "platform/process.h"
#include "platform/updater/installer_handover.h"
#include "shell/lifecycle.h"
#include "shell/local_server/local_client.h"
#include "shell/local_server/local_server.h"
#include "support/eventually.h"
#include "support/fake_app.h"
#include "support/standin.h"
#include "support/update_service.h"
#include "support/update_signing.h"
#include "update/canonical_json.h"
#include "update/install_claim.h"
#include "update/installer_verification.h"
#include "update/minisign.h"
#include "update/updater.h"

namespace myrelbrook::update {
namespace {

namespace t = myrelbrook::testing;
using nlohmann::json;
using test::UpdateService;
using test_support::FakeApp;

// The running release; publish can offer this same id to make the offered release equal to the
// running one.
constexpr const char* kRunningId = "launcher-v0.6.2:44603157386-1:linux-x86_64";
constexpr const char* kNewId = "launcher-v0.6.3:1-1:linux-x86_64";
// The expected prepare answer; compared by dump, whose keys nlohmann keeps sorted.
const json kPrepared = {{"available", true},
                        {"channel", "stable"},
                        {"downloaded", true},
                        {"releaseId", kNewId},
                        {"version", "0.6.3"}};

// The error_code overload turns a missing directory into an empty range, so it counts 0 instead of
// throwing.
std::size_t folders_in(const std::filesystem::path& dir, const std::string& prefix) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().filename().string().rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

// A pool that refuses the starts whose (1-based) numbers are listed.
class RefusingPool : public BlockingPool {
 public:
  // Starts are numbered from 1 over the pool's whole life; a listed number returns false without
  // running the task, and every other task runs on a new ThreadBlockingPool.
  explicit RefusingPool(std::vector<int> refuse) : refuse_(std::move(refuse)) {}
  bool start(std::function<void()> task) override {
    int n = ++count_;
    if (std::find(refuse_.begin(), refuse_.end(), n) != refuse_.end()) return false;
    return ThreadBlockingPool().start(std::move(task));
  }

 private:
  std::vector<int> refuse_;
  std::atomic<int> count_{0};
};

// A pool whose n-th task, once started, waits until the test opens it.
class HoldingPool : public BlockingPool {
  // State shared with the held task through a shared_ptr, so it stays alive while the task runs:
  // held when the task reaches the gate, open once the test lets it go, ran once the task has
  // finished.
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    bool held = false;
    bool open = false;
    bool ran = false;
  };

 public:
  explicit HoldingPool(int hold) : hold_(hold) {}
  bool start(std::function<void()> task) override {
    // Only the hold_-th start is gated; earlier and later tasks run at once.
    if (++count_ != hold_) return ThreadBlockingPool().start(std::move(task));
    return ThreadBlockingPool().start([s = shared_, task = std::move(task)] {
      {
        std::unique_lock lock(s->mutex);
        s->held = true;
        s->cv.notify_all();
        // held is signalled before waiting, so wait_held can return while the task is parked here.
        s->cv.wait(lock, [&] { return s->open; });
      }
      task();
      std::lock_guard lock(s->mutex);
      s->ran = true;
      s->cv.notify_all();
    });
  }
  bool wait_held() { return wait_for([](Shared& s) { return s.held; }); }
  bool wait_ran() { return wait_for([](Shared& s) { return s.ran; }); }
  void open() {
    std::lock_guard lock(shared_->mutex);
    shared_->open = true;
    shared_->cv.notify_all();
  }

 private:
  // Gives up after 20 seconds and returns false, so a task that never arrives fails the test
  // rather than hanging it.
  bool wait_for(const std::function<bool(Shared&)>& done) {
    std::unique_lock lock(shared_->mutex);
    return shared_->cv.wait_for(lock, std::chrono::seconds(20), [&] { return done(*shared_); });
  }
  int hold_;
  std::atomic<int> count_{0};
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

using test_support::eventually;

class UpdateCommands : public ::testing::Test {
 public:
  // The data and cache folders live under the scratch folder, which is fresh for each fixture.
  void SetUp() override {
    key_ = t::test_signing_key();
    data_ = scratch_.path() / "data";
    cache_ = scratch_.path() / "cache";
    std::filesystem::create_directories(data_);
    std::filesystem::create_directories(cache_);
  }

  // The app with its context, lifecycle and update state.
  void make_app(std::optional<std::string> cache_error = std::nullopt) {
    app_ = std::make_unique<FakeApp>();
    config::NativeContext c;
    c.binary_channel = "stable";
    c.release_id = kRunningId;
    c.updater_public_key = t::public_key_text(key_);
    c.updates_url = service_.base_url();
    c.current_version = "0.6.2";
    c.target = "linux-x86_64";
    c.data_dir = data_;
    c.resource_dir = data_;
    // A cache_error puts an error in place of the cache folder, so any step that needs that folder
    // gets this text as its error.
    if (cache_error) c.cache_dir = make_error(*cache_error);
    else c.cache_dir = cache_;
    app_->state().manage(std::make_shared<config::NativeContext>(c));
    lifecycle_ = shell::LifecycleState::create([](const std::string&) {});
    app_->state().manage(lifecycle_);
    state_ = std::make_shared<update::LauncherUpdateState>(lifecycle_);
    app_->state().manage(state_);
    platform::UpdaterFacilityOptions options;
    options.ca_file = test::test_ca().ca_file().string();
    app_->set_updater(std::make_shared<platform::UpdaterFacility>(options));
    env_ = UpdateCommandEnv{};
    env_.timing.watch_interval = std::chrono::milliseconds(50);
    // The pause records each requested delay and moves the fake clock forward by it, so retry
    // timing is checked without sleeping.
    env_.pause = [this](std::chrono::milliseconds d) {
      std::lock_guard lock(mutex_);
      pauses_.push_back(d);
      fake_now_ += d;
    };
    env_.clock = [this] {
      std::lock_guard lock(mutex_);
      return fake_now_;
    };
    // The hand-over only records how many bytes it got and returns hand_over_result_, which a test
    // sets to an error to make it fail.
    env_.hand_over = [this](const PreparedUpdate&, std::span<const std::uint8_t> bytes) -> Status {
      std::lock_guard lock(mutex_);
      handed_.push_back(bytes.size());
      return hand_over_result_;
    };
    // Claim and release posts go to local_reply instead of a local server.
    env_.post_local = [this](platform::App&, const config::LocalRoute& route, const json& body) {
      return local_reply(route, body);
    };
    // Fields the test left empty are filled with the app's defaults.
    env_ = command_env_for_test(env_);
  }

  UpdateCommandEnv command_env_for_test(UpdateCommandEnv env) {
    // Defaults of the product for whatever the test left empty.
    return with_app_defaults(env);
  }
  // The env is stored in the app state and read back through command_env, which is where the
  // defaults are applied.
  UpdateCommandEnv with_app_defaults(UpdateCommandEnv env) {
    app_->state().manage(std::make_shared<UpdateCommandEnv>(env));
    return command_env(*app_);
  }

  // Publishes `bytes` as release 0.6.3 with a signed descriptor.
  void publish(const std::string& bytes, json file_knobs = json::object(), bool bad_signature = false,
               const std::string& release_id = kNewId) {
    // The installer file is signed with the test key; the manifest is written as canonical JSON
    // and that text is signed separately for the descriptor.
    auto file = service_.write_file("installer.bin", bytes);
    std::string signature = t::base64(t::sign_file(key_, file, false));
    if (bad_signature) {
      auto other = t::generate_signing_key(scratch_.path());
      auto other_sig = t::sign_file(other, file, false);
      (void)other_sig;
      // The bad signature covers the bytes plus one extra character, so it is well-formed but does
      // not verify against the file.
      signature = t::base64(t::sign_bytes(key_, bytes + "x", false));
    }
    json manifest = {{"schema", 1},          {"kind", "launcher-binary"},
                     {"channel", "stable"},  {"target", "linux"},
                     {"arch", "x86_64"},     {"version", "0.6.3"},
                     {"url", service_.url("/installer.bin")},
                     {"sha256", sha256_hex(std::span<const std::uint8_t>(
                                    reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))},
                     {"releaseId", release_id}, {"size", bytes.size()}};
    std::string canonical;
    ASSERT_TRUE(write_canonical_json(manifest, canonical).ok());
    json release = {{"version", "0.6.3"},
                    {"url", service_.url("/installer.bin")},
                    {"signature", signature},
                    {"descriptor", {{"manifest", manifest}, {"signature", t::base64(t::sign_bytes(key_, canonical, false))}}}};
    // file_knobs tell the service how to serve the file (ranges, stalls, delays); path points it
    // at the file just written.
    file_knobs["path"] = file.string();
    service_.set_scenario({{"release", {{"json", release}}}, {"files", {{"/installer.bin", file_knobs}}}});
  }

  std::size_t installer_requests() const {
    std::size_t n = 0;
    // Counts installer requests over the whole log, which grows across cases, so callers compare
    // against an earlier count.
    for (const auto& e : service_.log()) n += e["path"] == "/installer.bin";
    return n;
  }
  // The Range header of every installer request, in the order they ended.
  std::vector<std::string> installer_ranges() const {
    std::vector<std::string> ranges;
    for (const auto& e : service_.log()) {
      if (e["path"] == "/installer.bin") ranges.push_back(e["range"].is_string() ? e["range"].get<std::string>() : "none");
    }
    return ranges;
  }
  std::size_t release_requests() const {
    std::size_t n = 0;
    // Release checks are the requests under /v1/updater/.
    for (const auto& e : service_.log()) n += e["path"].get<std::string>().rfind("/v1/updater/", 0) == 0;
    return n;
  }

  // The n-th call of a route uses entry n of its list, and past the end keeps using the last
  // entry. With no list or a null entry it answers allowed (claim) or released (release), echoing
  // the request's sequence. A string entry becomes an error, and a sequence of "echo" is replaced
  // by the request's own. For example, with two claim replies the fifth claim uses index min(4, 1)
  // = 1.
  Result<json> local_reply(const config::LocalRoute& route, const json& body) {
    std::function<void()> side;
    Result<json> reply = json::object();
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::string(route.path) + " " + body.dump());
      auto& list = route.path == kClaimRoute.path ? claim_replies_ : release_replies_;
      auto& used = route.path == kClaimRoute.path ? claims_used_ : releases_used_;
      auto entry = list.empty() ? json(nullptr) : list[std::min(used, list.size() - 1)];
      ++used;
      side = route.path == kClaimRoute.path ? on_claim_ : nullptr;
      if (entry.is_null()) {
        entry = route.path == kClaimRoute.path ? json{{"sequence", body["sequence"]}, {"allowed", true}, {"lease", "l"}}
                                                        : json{{"sequence", body["sequence"]}, {"released", true}};
      }
      if (entry.is_string()) {
        reply = make_error(entry.get<std::string>());
      } else {
        if (entry.contains("sequence") && entry["sequence"] == "echo") entry["sequence"] = body["sequence"];
        reply = entry;
      }
    }
    // The claim side action runs after mutex_ is released, so it can change settings or the cancel
    // counter while the fixture's lock is not held.
    if (side) side();
    return reply;
  }

  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // A prepared update made directly, without the service.
  PreparedUpdate make_prepared(const std::string& bytes, std::uint64_t generation = 0) {
    auto temp = create_update_temp_file(cache_);
    EXPECT_TRUE(temp.ok());
    auto fd = open_download_file(*temp);
    EXPECT_TRUE(platform::write_all_at(*fd, std::span<const std::uint8_t>(
                                                reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                                       0)
                    .ok());
    UpdateRelease release;
    release.version = "0.6.3";
    release.signature = t::base64(t::sign_bytes(key_, bytes, false));
    SignedRelease signed_release{"stable", kNewId,
                                 sha256_hex(std::span<const std::uint8_t>(
                                     reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())),
                                 bytes.size()};
    return PreparedUpdate(std::move(release), std::move(temp.value()), signed_release, t::public_key_text(key_),
                          generation);
  }

  // Fills the slot under its mutex, as the commands do.
  void store_prepared(const std::string& bytes) {
    std::lock_guard lock(state_->prepared->mutex);
    state_->prepared->value.emplace(make_prepared(bytes));
  }
  bool slot_full() {
    std::lock_guard lock(state_->prepared->mutex);
    return state_->prepared->value.has_value();
  }

  t::ScratchDir scratch_;
  t::MinisignKeyFiles key_;
  std::filesystem::path data_;
  std::filesystem::path cache_;
  UpdateService service_;
  std::unique_ptr<FakeApp> app_;
  std::shared_ptr<shell::LifecycleState> lifecycle_;
  std::shared_ptr<update::LauncherUpdateState> state_;
  UpdateCommandEnv env_;

  std::mutex mutex_;
  std::chrono::steady_clock::time_point fake_now_{};
  std::vector<std::chrono::milliseconds> pauses_;
  std::vector<std::size_t> handed_;
  Status hand_over_result_;
  std::vector<json> claim_replies_;
  std::vector<json> release_replies_;
  std::size_t claims_used_ = 0;
  std::size_t releases_used_ = 0;
  std::function<void()> on_claim_;
  std::vector<std::string> requests_;
};

// --- prepare ---------------------------------------------------------------------

TEST_F(UpdateCommands, PreparesThenReusesWithoutRequests) {
  // Progress events must carry the channel, never go down, and end at the full size.
  const std::string bytes = test::pattern_bytes(9 * 1024 * 1024 + 17);
  publish(bytes);
  make_app();
  auto first = prepare_launcher_update(*app_, env_);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->dump(), kPrepared.dump());
  auto events = app_->events();
  ASSERT_FALSE(events.empty());
  std::uint64_t last = 0;
  for (const auto& e : events) {
    EXPECT_EQ(e.name, "launcher-update-progress");
    EXPECT_EQ(e.payload["channel"], "stable");
    EXPECT_GE(e.payload["downloaded"].get<std::uint64_t>(), last);
    last = e.payload["downloaded"].get<std::uint64_t>();
  }
  EXPECT_EQ(events.back().payload["downloaded"], bytes.size());
  EXPECT_EQ(events.back().payload["total"], bytes.size());
  // The second prepare answers from the stored update: no new service requests and still one
  // folder.
  const auto logged = service_.log().size();
  EXPECT_EQ(folders_in(cache_, "myrelbrook-update-"), 1u);

  auto second = prepare_launcher_update(*app_, env_);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second->dump(), kPrepared.dump());
  EXPECT_EQ(service_.log().size(), logged);
  EXPECT_EQ(folders_in(cache_, "myrelbrook-update-"), 1u);
}

TEST_F(UpdateCommands, ChangedGenerationDiscardsStoredUpdateBeforeCheck) {
  // The service answers 204, so the check finds no update.
  service_.set_scenario({{"release", {{"status", 204}}}});
  make_app();
  store_prepared("stored installer");
  EXPECT_EQ(folders_in(cache_, "myrelbrook-update-"), 1u);
  // The stored update carries generation 0; moving the counter makes it stale, so prepare drops it
  // and its folder before checking.
  state_->cancel_generation->fetch_add(1);
  auto got = prepare_launcher_update(*app_, env_);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->dump(), R"({"available":false,"channel":"stable"})");
  EXPECT_FALSE(slot_full());
  EXPECT_EQ(folders_in(cache_, "myrelbrook-update-"), 0u);
}

TEST_F(UpdateCommands, AnswersWithoutFileOrLock) {
  struct Case {
    std::string name;
    std::function<void(UpdateCommands&)> arrange;
    std::optional<std::string> cache_error;
    std::string answer;  // JSON text, or the error text
    bool is_error;
    std::size_t installer_requests;
  };
  // Each case checks its answer, how many installer downloads it made, and whether a folder and a
  // stored update remain.
  const std::vector<Case> cases = {
      {"same release id", [](UpdateCommands& f) { f.publish("abc", json::object(), false, kRunningId); },
       std::nullopt, R"({"available":false,"channel":"stable"})", false, 0},
      {"cache dir error after descriptor",
       [](UpdateCommands& f) { f.publish("abc"); }, std::string("Кэш недоступен"), "Кэш недоступен", true, 0},
      {"cache dir error after the running release is found",
       [](UpdateCommands& f) { f.publish("abc", json::object(), false, kRunningId); }, std::string("Кэш недоступен"),
       R"({"available":false,"channel":"stable"})", false, 0},
      {"bad installer signature", [](UpdateCommands& f) { f.publish("installer bytes", json::object(), true); },
       std::nullopt, kMinisignVerificationFailedText, true, 2},
      {"unknown channel before the lock",
       [](UpdateCommands& f) {
         f.publish("abc");
         t::write_file(f.data_ / "settings.json", R"({"launcherUpdateChannel":"nightly"})");
       },
       std::nullopt, kChannelUnknownText, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A settings file written by an earlier case is removed so each case starts from defaults.
    std::filesystem::remove(data_ / "settings.json");
    c.arrange(*this);
    // The service log persists across cases, so downloads are counted from here.
    const auto before = installer_requests();
    make_app(c.cache_error);
    // Only this case has an update stored beforehand; the refusal must leave it and its folder in
    // place.
    if (c.name == "unknown channel before the lock") store_prepared("kept");
    auto got = prepare_launcher_update(*app_, env_);
    if (c.is_error) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), c.answer);
    } else {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(got->dump(), c.answer);
    }
    EXPECT_EQ(installer_requests() - before, c.installer_requests);
    EXPECT_EQ(folders_in(cache_, "myrelbrook-update-"), c.name == "unknown channel before the lock" ? 1u : 0u);
    EXPECT_EQ(slot_full(), c.name == "unknown channel before the lock");
    // The slot is emptied so the next case starts without a stored update.
    std::lock_guard lock(state_->prepared->mutex);
    state_->prepared->value.reset();
  }
}

TEST_F(UpdateCommands, FailedTasksGiveTheirTexts) {
  publish(test::pattern_bytes(1000));
  make_app();
  auto env = env_;
  // Refusing the first task start gives the check-error prefix followed by the not-started text.
  env.pool = std::make_shared<RefusingPool>(std::vector<int>{1});
  auto signature = prepare_launcher_update(*app_, env);
  ASSERT_FALSE(signature.ok());
  EXPECT_EQ(signature.error(), std::string(kCheckErrorPrefix) + kTaskNotStartedText);
  // Refusing the second start gives the bare text, and nothing is stored or left on disk.
  env.pool = std::make_shared<RefusingPool>(std::vector<int>{2});
  auto digest = prepare_launcher_update(*app_, env);
  ASSERT_FALSE(digest.ok());
  EXPECT_EQ(digest.error(), kTaskNotStartedText);
  EXPECT_FALSE(slot_full());
  EXPECT_EQ(folders_in(cache_, "myrelbrook-update-"), 0u);
}

TEST_F(UpdateCommands, CancelDuringDownloadLeavesNothing) {
  const std::string bytes = test::pattern_bytes(9 * 1024 * 1024);
  // The range from 4 MiB up to just below 8 MiB stalls for 20 seconds after 1024 bytes, holding
  // the download partway so the cancel lands during it.
  publish(bytes, {{"ranges", {{"bytes=4194304-8388607", {{"stallAfterBytes", 1024}, {"stallMs", 20000}}}}}});
  make_app();
  std::atomic<bool> done{false};
  Result<json> got = json();
  std::thread prepare([&] {
    got = prepare_launcher_update(*app_, env_);
    done = true;
  });
  service_.wait_for_log(0);
  // Waits up to 4 seconds for the download folder to appear, then 200 ms more, so the cancel comes
  // mid-download.
  for (int i = 0; i < 400 && folders_in(cache_, "myrelbrook-update-") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto cancelled = cancel_launcher_update(*app_);
  const auto events_at_answer = app_->events().size();
  prepare.join();
  // The prepare answers cancelled rather than failing, and its folder is removed.
  EXPECT_TRUE(cancelled.is_null());
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->dump(), R"({"available":false,"cancelled":true})");
  EXPECT_EQ(folders_in(cache_, "myrelbrook-update-"), 0u);
  // No progress event may arrive in the 100 ms after cancel returned.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(app_->events().size(), events_at_answer);
}

TEST_F(UpdateCommands, SettingsTurningInvalidMidDownloadGiveItsText) {
  publish(test::pattern_bytes(9 * 1024 * 1024),
          {{"ranges", {{"bytes=4194304-8388607", {{"stallAfterBytes", 1024}, {"stallMs", 20000}}}}}});
  make_app();
  // Once the download folder exists, the settings file is replaced by invalid JSON; the stalled
  // range keeps the download running long enough for the change to be seen.
  std::thread spoil([&] {
    for (int i = 0; i < 400 && folders_in(cache_, "myrelbrook-update-") == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    t::write_file(data_ / "settings.json", "{");
  });
  auto got = prepare_launcher_update(*app_, env_);
  spoil.join();
  ASSERT_FALSE(got.ok());
  // The error starts with the invalid-settings prefix, and the folder is removed.
  EXPECT_EQ(got.error().rfind("Некорректные настройки обновлений: ", 0), 0u) << got.error();
  EXPECT_EQ(folders_in(cache_, "myrelbrook-update-"), 0u);
}

TEST_F(UpdateCommands, TwoPreparesMakeOneDownload) {
  publish(test::pattern_bytes(5 * 1024 * 1024));
  make_app();
  Result<json> a = json(), b = json();
  // Both threads call prepare at once; they must end with the same answer, one release check and
  // one folder.
  std::thread first([&] { a = prepare_launcher_update(*app_, env_); });
  std::thread second([&] { b = prepare_launcher_update(*app_, env_); });
  first.join();
  second.join();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->dump(), b->dump());
  EXPECT_EQ(a->dump(), kPrepared.dump());
  EXPECT_EQ(release_requests(), 1u);
  // One download: each byte range was asked for once.
  const auto ranges = installer_ranges();
  ASSERT_FALSE(ranges.empty());
  EXPECT_EQ(std::set<std::string>(ranges.begin(), ranges.end()).size(), ranges.size()) << ::testing::PrintToString(ranges);
  EXPECT_EQ(folders_in(cache_, "myrelbrook-update-"), 1u);
}

TEST_F(UpdateCommands, CancelDuringTheDigestCheckStoresNothing) {
  publish(test::pattern_bytes(64 * 1024));
  struct Case {
    std::string name;
    bool command;  // the whole cancel command, or only its first step (the counter)
  };
  for (const Case& c : {Case{"the counter moves", false}, Case{"the cancel command", true}}) {
    SCOPED_TRACE(c.name);
    make_app();
    auto env = env_;
    auto pool = std::make_shared<HoldingPool>(2);  // the signature task, then the digest task
    env.pool = pool;
    Result<json> got = json();
    std::thread prepare([&] { got = prepare_launcher_update(*app_, env); });
    // Waits until the digest task is parked, so the cancel below lands while the check is in
    // progress.
    const bool held = pool->wait_held();
    json cancelled = "not answered";
    std::thread cancel;
    // The command runs on its own thread and is joined only after the prepare, so the test does
    // not need it to return first; eventually confirms the counter step happened before the task
    // is let go.
    if (c.command) {
      cancel = std::thread([&] { cancelled = cancel_launcher_update(*app_); });
      EXPECT_TRUE(eventually([&] { return state_->cancel_generation->load() == 1; }));
    } else {
      state_->cancel_generation->fetch_add(1);
    }
    // Releasing the held task lets the check finish; the prepare must then see the cancel, store
    // nothing and remove the folder.
    pool->open();
    prepare.join();
    if (cancel.joinable()) cancel.join();
    ASSERT_TRUE(held);
    EXPECT_TRUE(pool->wait_ran());
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->dump(), R"({"available":false,"cancelled":true})");
    EXPECT_FALSE(slot_full());
    EXPECT_EQ(folders_in(cache_, "myrelbrook-update-"), 0u);
    if (c.command) {
      EXPECT_TRUE(cancelled.is_null());
    }
  }
}

TEST_F(UpdateCommands, CheckErrorAndCancelTogetherGiveBothOutcomesOverSeeds) {
  // The service answers 500, so every prepare fails its check; this first run records that error
  // text.
  service_.set_scenario({{"release", {{"status", 500}, {"body", "broken"}}}});
  make_app();
  auto plain = prepare_launcher_update(*app_, env_);
  ASSERT_FALSE(plain.ok());
  const std::string check_error = plain.error();
  std::set<bool> raced;
  // A run whose check ends later than the margin below is a plain cancel;
  // more seeds keep a loaded machine from starving one outcome.
  for (unsigned seed = 0; seed < 64 && (seed < 8 || raced.size() < 2); ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 engine(seed);
    std::vector<bool> coins;
    auto env = env_;
    // Every wake-up of the waiting thread runs a watcher pass.
    env.timing.watch_interval = std::chrono::milliseconds(0);
    // The coin is drawn only when both the check result and the cancel are ready; each draw is
    // recorded.
    env.coin = [&] {
      coins.push_back(std::bernoulli_distribution(0.5)(engine));
      return coins.back();
    };
    const auto logged = service_.log().size();
    // Counts settings reads, one per watcher pass.
    int reads = 0;
    env.read_settings = [&](const std::filesystem::path&) -> platform::IoResult<std::string> {
      // The first watcher pass waits for the check's failed reply, then the
      // cancel is counted; the next pass finds both ready.
      if (++reads == 2) {
        service_.wait_for_log(logged + 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        state_->cancel_generation->fetch_add(1);
      }
      return std::string("{}");
    };
    auto got = prepare_launcher_update(*app_, env);
    // At most one coin is drawn per prepare.
    ASSERT_LE(coins.size(), 1u);
    // No coin: one side was ready alone (a slow machine can finish the check
    // before the cancel is counted), and its outcome is the answer.
    const bool operation_won = coins.empty() ? !got.ok() : coins[0];
    if (operation_won) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), check_error);
    } else {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(got->dump(), R"({"available":false,"cancelled":true})");
    }
    // Only runs decided by the coin count toward seeing both outcomes.
    if (!coins.empty()) raced.insert(coins[0]);
  }
  // Across the seeds, the coin must have chosen each side at least once.
  EXPECT_EQ(raced, (std::set<bool>{false, true}));
}

TEST_F(UpdateCommands, SettingsErrorAnswersWithoutWaitingForTheLock) {
  make_app();
  store_prepared("kept");
  // With an unknown channel in settings and the slot mutex held by the test, both paths must
  // answer within 20 seconds, so the settings are read before that lock is taken.
  t::write_file(data_ / "settings.json", R"({"launcherUpdateChannel":"nightly"})");
  struct Entry {
    std::string name;
    std::function<Result<json>()> call;
  };
  const std::vector<Entry> entries = {
      {"prepare_launcher_update", [this] { return prepare_launcher_update(*app_, env_); }},
      {"the dispatcher's body",
       [this] {
         Result<json> answer = json();
         // The callback must have run by the time run_prepare_launcher_update returns; otherwise
         // answer would still be the empty JSON and the error check would fail.
         run_prepare_launcher_update(*app_, [&answer](Result<json> r) { answer = std::move(r); });
         return answer;
       }},
  };
  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    // The lock is held for the whole wait and released only afterwards.
    std::unique_lock held(state_->prepared->mutex);
    auto answer = std::async(std::launch::async, e.call);
    const bool while_held = answer.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    held.unlock();
    auto got = answer.get();
    EXPECT_TRUE(while_held);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), kChannelUnknownText);
    // The refusal leaves the stored update in place.
    EXPECT_TRUE(slot_full());
  }
}

TEST(RaceWithWatcher, BothReadyGiveBothOutcomesOverSeeds) {
  // Both sides are ready at once: a check error is posted before the race starts and the counter
  // already stands at 1. Over 16 seeds the coin must yield both the cancel and the posted error.
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(1);
  UpdateSettings settings{"stable", "/nonexistent/settings.json", counter, 0};
  std::set<std::string> seen;
  for (unsigned seed = 0; seed < 16; ++seed) {
    std::mt19937 engine(seed);
    UpdateCommandEnv env;
    env.read_settings = platform::read_whole_file;
    env.coin = [&engine] { return std::bernoulli_distribution(0.5)(engine); };
    RaceSlot<Result<int>> slot;
    slot.post(Result<int>(make_error("check failed")));
    auto end = race_with_watcher(slot, settings, env);
    if (end.cancelled) seen.insert("cancelled");
    else if (end.value) seen.insert(end.value->error());
  }
  EXPECT_EQ(seen, (std::set<std::string>{"cancelled", "check failed"}));
}

// --- install -----------------------------------------------------------------------

TEST_F(UpdateCommands, InstallJobAnswersAndLeavesSlotPhaseAndClaimAsEachCaseSays) {
  struct Case {
    std::string name;
    std::function<void(UpdateCommands&)> arrange;
    std::string answer;  // "true", "false" or the error text
    std::vector<std::string> requests;
    bool slot_after;
    std::size_t handed;
    shell::LifecyclePhase phase_after = shell::LifecyclePhase::Running;
  };
  // Each case gets a fresh app, so its first job is numbered 1 in both the claim and the release.
  const std::string c1 = std::string("/api/launcher-update/claim {\"sequence\":1}");
  const std::string r1 = std::string("/api/launcher-update/release {\"sequence\":1}");
  const std::vector<Case> cases = {
      {"empty slot", [](UpdateCommands&) {}, "false", {}, false, 0},
      {"stale generation",
       [](UpdateCommands& f) {
         // A stale generation answers false without contacting the local server and empties the
         // slot.
         f.store_prepared("abc");
         f.state_->cancel_generation->fetch_add(1);
       },
       "false", {}, false, 0},
      {"stored failure",
       [](UpdateCommands& f) {
         // A recorded startup failure answers false before any claim and keeps the stored update.
         f.store_prepared("abc");
         f.lifecycle_->record_startup_failure("boom");
       },
       "false", {}, true, 0},
      {"closing lifecycle",
       [](UpdateCommands& f) {
         // Once closing has begun, install answers false, keeps the update and leaves the phase at
         // Closing.
         f.store_prepared("abc");
         ASSERT_TRUE(f.lifecycle_->close_all());
       },
       "false", {}, true, 0, shell::LifecyclePhase::Closing},
      {"refused claim",
       [](UpdateCommands& f) {
         f.store_prepared("abc");
         // A refused claim is still followed by a release of the same sequence.
         f.claim_replies_ = {{{"sequence", "echo"}, {"allowed", false}, {"lease", nullptr}}};
       },
       "false", {c1, r1}, true, 0},
      {"wrong sequence",
       [](UpdateCommands& f) {
         f.store_prepared("abc");
         // A reply with sequence 7 to claim 1 is an invalid answer; the release is still sent and
         // the update kept.
         f.claim_replies_ = {{{"sequence", 7}, {"allowed", true}, {"lease", "x"}}};
       },
       "Лаунчер вернул некорректный ответ. Повторите попытку.", {c1, r1}, true, 0},
      {"cancel during the claim",
       [](UpdateCommands& f) {
         f.store_prepared("abc");
         // The counter moves while the claim is in flight, so the job answers false, releases, and
         // drops the update.
         f.on_claim_ = [&f] { f.state_->cancel_generation->fetch_add(1); };
       },
       "false", {c1, r1}, false, 0},
      {"settings invalid after the claim",
       [](UpdateCommands& f) {
         f.store_prepared("abc");
         // Settings turned invalid after the claim give the settings error, keep the update and
         // still release.
         f.on_claim_ = [&f] { t::write_file(f.data_ / "settings.json", "[1]"); };
       },
       "Некорректные настройки обновлений", {c1, r1}, true, 0},
      {"settings invalid just before the hand-over",
       [](UpdateCommands& f) {
         f.store_prepared("abc");
         // The first three settings reads see {} and the fourth and later see [1], so the change
         // shows only at the check just before the hand-over, which answers kChannelChangedText
         // and drops the update.
         auto reads = std::make_shared<int>(0);
         f.env_.read_settings = [reads](const std::filesystem::path&) -> platform::IoResult<std::string> {
           return ++*reads >= 4 ? std::string("[1]") : std::string("{}");
         };
       },
       kChannelChangedText, {c1, r1}, false, 0},
      {"installer changed after prepare",
       [](UpdateCommands& f) {
         f.store_prepared("abc");
         std::lock_guard lock(f.state_->prepared->mutex);
         // The file now differs from the signed bytes, so verification at install time fails and
         // the update is dropped.
         t::write_file(f.state_->prepared->value->download.file_path(), "abd");
       },
       kMinisignVerificationFailedText, {c1, r1}, false, 0},
      {"hand-over error keeps the update",
       [](UpdateCommands& f) {
         f.store_prepared("abc");
         // A failed hand-over is passed through as the error while the update stays for another
         // try; the hand-over was reached once.
         f.hand_over_result_ = make_error("facility says no");
       },
       "facility says no", {c1, r1}, true, 1},
      {"the facility refuses the format before its hook",
       [](UpdateCommands& f) {
         f.store_prepared("not an installer");
         {
           std::lock_guard lock(f.state_->prepared->mutex);
           // Uses facility_hand_over with a context whose hook would run cleanup; the bytes are no
           // known installer format, so it refuses before the hook and cleanups stays 0.
           f.state_->prepared->value->release.facility = std::make_shared<const UpdaterInstallContext>(
               UpdaterInstallContext{t::public_key_text(f.key_), [&f] { f.app_->cleanup_before_exit(); }});
         }
         f.env_.hand_over = [&f](const PreparedUpdate& update, std::span<const std::uint8_t> bytes) {
           return facility_hand_over(*f.app_, update, bytes);
         };
       },
       platform::updater::kUnknownFormatText, {c1, r1}, true, 0},
      {"unstartable run",
       [](UpdateCommands& f) {
         f.store_prepared("abc");
         // The install task start is refused, giving the install-failed prefix with the
         // not-started text and dropping the update.
         f.env_.pool = std::make_shared<RefusingPool>(std::vector<int>{1});
       },
       std::string(kInstallFailedPrefix) + kTaskNotStartedText, {c1, r1}, false, 0},
      {"handed over", [](UpdateCommands& f) { f.store_prepared("abc"); }, "true", {c1, r1}, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(data_ / "settings.json");
    make_app();
    // Fixture fields from the previous case are cleared before arranging, because make_app does
    // not reset them.
    claim_replies_.clear();
    release_replies_.clear();
    claims_used_ = releases_used_ = 0;
    on_claim_ = nullptr;
    requests_.clear();
    handed_.clear();
    hand_over_result_ = Status{};
    c.arrange(*this);
    auto got = install_launcher_update(*app_, env_);
    const std::string answer = got.ok() ? (*got ? "true" : "false") : got.error();
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(requests(), c.requests);
    EXPECT_EQ(slot_full(), c.slot_after);
    EXPECT_EQ(handed_.size(), c.handed);
    EXPECT_EQ(lifecycle_->phase(), c.phase_after);
    // No case runs the before-exit cleanup.
    EXPECT_EQ(app_->cleanups(), 0);
    // The install gate is free after every case, whatever the outcome.
    EXPECT_TRUE(state_->install_gate->try_acquire());
    state_->install_gate->release();
    // A dropped update must take its folder with it.
    if (!c.slot_after) {
      EXPECT_EQ(folders_in(cache_, "myrelbrook-update-"), 0u);
    }
    std::lock_guard lock(state_->prepared->mutex);
    state_->prepared->value.reset();
  }
}

TEST_F(UpdateCommands, CancelDuringADelayedClaimOfTheLocalServer) {
  // The local server holds its claim reply back for 3 seconds, long enough for the cancel to land
  // during it.
  const json allowed = {{"sequence", "{sequence}"}, {"allowed", true}, {"lease", "lease"}};
  test_support::StandinFolder folder(
      json{{"launcherUpdate", {{"claim", json::array({{{"delayMs", 3000}, {"body", allowed}}})}}}});
  make_app();
  app_->set_process(std::make_shared<platform::ProcessFacility>());
  shell::LocalServerOptions options;
  options.program_dir = folder.dir();
  options.timing.ready_deadline = std::chrono::seconds(20);
  options.error_output = [](const std::string&) {};
  options.write_stdout = [](const std::string&) {};
  auto server = shell::start_local_server(*app_, [](const std::string&) {}, lifecycle_, options);
  ASSERT_TRUE(server.ok()) << server.error();
  // Stops the server's processes even when an assertion leaves the test early.
  struct StopServer {
    std::shared_ptr<shell::LifecycleState> lifecycle;
    ~StopServer() { lifecycle->force_close_all(); }
  } stop{lifecycle_};
  store_prepared("abc");
  auto env = env_;
  // This env posts to the started local server instead of local_reply.
  env.post_local = [](platform::App& app, const config::LocalRoute& route, const json& body) {
    return shell::post_local_json(app, route, body);
  };
  auto updates = [&folder] {
    std::vector<std::string> seen;
    for (const auto& e : folder.events("request")) {
      const std::string path = e["path"];
      if (path.rfind("/api/launcher-update/", 0) == 0) seen.push_back(path + " " + e["body"].get<std::string>());
    }
    return seen;
  };

  Result<bool> got = false;
  std::thread install([&] { got = install_launcher_update(*app_, env); });
  // The cancel lands while the local server holds the claim's reply back.
  EXPECT_TRUE(eventually([&] { return !updates().empty(); }));
  auto cancelled = cancel_launcher_update(*app_);
  install.join();
  EXPECT_TRUE(cancelled.is_null());
  ASSERT_TRUE(got.ok()) << got.error();
  // The job answers false, drops the update and hands nothing over, and the lifecycle stays
  // Running.
  EXPECT_FALSE(*got);
  EXPECT_FALSE(slot_full());
  EXPECT_EQ(folders_in(cache_, "myrelbrook-update-"), 0u);
  EXPECT_TRUE(handed_.empty());
  // The server saw exactly one claim and its release, both for sequence 1.
  EXPECT_EQ(updates(), (std::vector<std::string>{"/api/launcher-update/claim {\"sequence\":1}",
                                                 "/api/launcher-update/release {\"sequence\":1}"}));
  EXPECT_EQ(lifecycle_->phase(), shell::LifecyclePhase::Running);
}

TEST_F(UpdateCommands, SecondInstallAfterFacilityErrorNeedsNoDownload) {
  publish(test::pattern_bytes(1000));
  make_app();
  auto prepared = prepare_launcher_update(*app_, env_);
  ASSERT_TRUE(prepared.ok()) << prepared.error();
  const auto downloads = installer_requests();
  // The first install fails at the hand-over and keeps the update.
  hand_over_result_ = make_error("facility says no");
  auto first = install_launcher_update(*app_, env_);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), "facility says no");
  EXPECT_TRUE(slot_full());
  // A prepare now answers from the kept update, and the install uses it.
  auto again = prepare_launcher_update(*app_, env_);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->dump(), kPrepared.dump());
  hand_over_result_ = Status{};
  auto second = install_launcher_update(*app_, env_);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_TRUE(*second);
  // Both installs handed over the same 1000 bytes, with no new download between them.
  EXPECT_EQ(handed_, (std::vector<std::size_t>{1000, 1000}));
  EXPECT_EQ(installer_requests(), downloads);
  // The second job is numbered 2.
  EXPECT_EQ(requests().back(), "/api/launcher-update/release {\"sequence\":2}");
}

TEST_F(UpdateCommands, ReleaseRetriesThenStopsAtTheBound) {
  struct Case {
    std::vector<json> replies;
    std::size_t releases;
  };
  // First case: replies with no released field, then released false, then released true, so three
  // releases and two 250 ms pauses. Second case: every reply is released false, and it stops at 40
  // releases with 39 pauses.
  const std::vector<Case> cases = {
      {{json{{"sequence", "echo"}}, json{{"sequence", "echo"}, {"released", false}},
        json{{"sequence", "echo"}, {"released", true}}},
       3},
      {{json{{"sequence", "echo"}, {"released", false}}}, 40},
  };
  for (const auto& c : cases) {
    make_app();
    store_prepared("abc");
    // A refused claim sends each job straight to the release.
    claim_replies_ = {{{"sequence", "echo"}, {"allowed", false}}};
    release_replies_ = c.replies;
    claims_used_ = releases_used_ = 0;
    requests_.clear();
    pauses_.clear();
    auto got = install_launcher_update(*app_, env_);
    ASSERT_TRUE(got.ok());
    EXPECT_FALSE(*got);
    EXPECT_EQ(releases_used_, c.releases);
    // One 250 ms pause falls between each pair of release attempts.
    EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>(c.releases - 1, std::chrono::milliseconds(250)));
  }
  // The time bound: 30 s of pauses end it before 40 attempts.
  make_app();
  store_prepared("abc");
  claim_replies_ = {{{"sequence", "echo"}, {"allowed", false}}};
  // Every release reply is an error; each retry waits the 1000 ms set below.
  release_replies_ = {"no server"};
  claims_used_ = releases_used_ = 0;
  pauses_.clear();
  env_.timing.release_retry = std::chrono::milliseconds(1000);
  auto got = install_launcher_update(*app_, env_);
  ASSERT_TRUE(got.ok());
  // 31 attempts leave 30 pauses of 1000 ms.
  EXPECT_EQ(releases_used_, 31u);
}

TEST_F(UpdateCommands, InstallRefusesABusyGateAndNumbersJobsUpToTheLast) {
  make_app();
  // Busy gate.
  ASSERT_TRUE(state_->install_gate->try_acquire());
  // With the gate already taken, install answers false at once and uses up no sequence number.
  auto busy = install_launcher_update(*app_, env_);
  ASSERT_TRUE(busy.ok());
  EXPECT_FALSE(*busy);
  EXPECT_EQ(*state_->install_sequence, 0u);
  state_->install_gate->release();

  // The last numbers.
  *state_->install_sequence = kMaxInstallSequence - 1;
  store_prepared("abc");
  claim_replies_ = {{{"sequence", "echo"}, {"allowed", false}}};
  // This job takes kMaxInstallSequence, which the claim shows as 9007199254740991.
  auto last = install_launcher_update(*app_, env_);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(requests().front(), "/api/launcher-update/claim {\"sequence\":9007199254740991}");
  // After the last number is used, each further install fails with kSequenceExhaustedText and the
  // counter stays at the maximum.
  for (int i = 0; i < 2; ++i) {
    auto exhausted = install_launcher_update(*app_, env_);
    ASSERT_FALSE(exhausted.ok());
    EXPECT_EQ(exhausted.error(), kSequenceExhaustedText);
    EXPECT_EQ(*state_->install_sequence, kMaxInstallSequence);
  }

  // A job that never answers.
  *state_->install_sequence = 0;
  auto env = env_;
  // The job pool refuses the job, so no answer ever comes; install reports kJobEndedText and still
  // frees the gate.
  env.job_pool = std::make_shared<RefusingPool>(std::vector<int>{1});
  auto lost = install_launcher_update(*app_, env);
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error(), kJobEndedText);
  EXPECT_TRUE(state_->install_gate->try_acquire());
  state_->install_gate->release();
}

TEST_F(UpdateCommands, InstallWaitsForRunningPrepare) {
  // Each installer response is delayed 300 ms, so the prepare is still downloading when install
  // starts.
  publish(test::pattern_bytes(2 * 1024 * 1024), {{"delayMs", 300}});
  make_app();
  Result<json> prepared = json();
  std::thread prepare([&] { prepared = prepare_launcher_update(*app_, env_); });
  service_.wait_for_log(1);
  // The install waits for the running prepare and then hands over the whole 2 MiB installer.
  auto installed = install_launcher_update(*app_, env_);
  prepare.join();
  ASSERT_TRUE(prepared.ok()) << prepared.error();
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_TRUE(*installed);
  EXPECT_EQ(handed_, (std::vector<std::size_t>{2 * 1024 * 1024}));
}

TEST_F(UpdateCommands, CancelEmptiesTheSlot) {
  make_app();
  store_prepared("abc");
  // Cancel answers null, moves the counter to 1, empties the slot and deletes its folder.
  auto got = cancel_launcher_update(*app_);
  EXPECT_TRUE(got.is_null());
  EXPECT_FALSE(slot_full());
  EXPECT_EQ(state_->cancel_generation->load(), 1u);
  EXPECT_EQ(folders_in(cache_, "myrelbrook-update-"), 0u);
}

// --- the hook ------------------------------------------------------------------------

TEST(UpdaterBeforeExit, StopsTheServerOnceAndCleansUpEachTime) {
  // An app without update state still gets the cleanup from the hook.
  FakeApp bare;
  updater_before_exit(bare);
  EXPECT_EQ(bare.cleanups(), 1);

  FakeApp app;
  auto lifecycle = shell::LifecycleState::create([](const std::string&) {});
  // The hook reaches the lifecycle through the update commands' state.
  app.state().manage(std::make_shared<LauncherUpdateState>(lifecycle));
  int stops = 0;
  // The stop action runs on the first hook call only, while cleanup runs on both.
  lifecycle->register_stop_action("sidecar", shell::StopAction([&stops] { ++stops; }));
  updater_before_exit(app);
  updater_before_exit(app);
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(app.cleanups(), 2);
}

}  // namespace
}  // namespace myrelbrook::update
