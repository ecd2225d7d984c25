/*
 * Runs the launcher-update commands against the LauncherUpdateState kept in app state. Preparing
 * checks for a release and downloads it, each step on a thread of its own raced against the
 * watcher. It then verifies descriptor, signature, size and digest, and stores the PreparedUpdate
 * in the prepared slot, tagged with its channel and cancel generation. Installing takes the
 * install gate's permit and a new sequence, and a pool job then claims the install over the local
 * route, re-checks the slot, runs the verified installer and asks for the claim's release.
 * Cancelling raises the generation, which every currency check compares against, and empties the
 * slot; all three commands meet on the slot's mutex.
 */
#include "update/commands.h"

#include <random>
#include <system_error>
#include <thread>

#include "config/native_context.h"
#include "platform/thread.h"
#include "update/install_claim.h"
#include "update/installer_verification.h"
#include "update/minisign.h"
#include "update/release_descriptor.h"
#include "update/updater.h"

namespace myrelbrook::update {
namespace {

using nlohmann::json;

json no_update_json(const std::string& channel) { return json{{"available", false}, {"channel", channel}}; }
json cancelled_json() { return json{{"available", false}, {"cancelled", true}}; }

// One engine, seeded once from random_device, is shared by every caller, and the mutex serialises
// draws because mt19937 has no locking of its own. It serves only as the default for env.coin.
bool fair_coin() {
  static std::mutex mutex;
  static std::mt19937 engine{std::random_device{}()};
  std::lock_guard lock(mutex);
  return std::bernoulli_distribution(0.5)(engine);
}

// Only members left empty are filled, so a registered environment keeps its own choices; pool and
// job_pool both fall back to the same default pool. The hand_over and emit defaults capture app by
// reference, so the returned environment must not outlive the app.
UpdateCommandEnv with_defaults(platform::App& app, UpdateCommandEnv env) {
  if (!env.pool) env.pool = default_blocking_pool();
  if (!env.job_pool) env.job_pool = default_blocking_pool();
  if (!env.coin) env.coin = fair_coin;
  if (!env.clock) env.clock = [] { return std::chrono::steady_clock::now(); };
  if (!env.pause) env.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!env.read_settings) env.read_settings = platform::read_whole_file;
  if (!env.download) {
    DownloadClientOptions options;
    // Without an updater facility, the download options keep their default CA file.
    if (auto facility = app.updater()) options.ca_file = facility->options().ca_file;
    env.download = options;
  }
  if (!env.post_local) {
    // The shell registers the local client; without it there is nobody to claim with.
    env.post_local = [](platform::App&, const config::LocalRoute&, const json&) -> Result<json> {
      return make_error(kNoFacilityText);
    };
  }
  if (!env.hand_over) {
    env.hand_over = [&app](const PreparedUpdate& update, std::span<const std::uint8_t> bytes) {
      return facility_hand_over(app, update, bytes);
    };
  }
  if (!env.emit) {
    env.emit = [&app](const std::string& name, const json& payload) { app.emit_all(name, payload); };
  }
  return env;
}

// Runs `op` on a thread of its own against the watcher; a lost race stops it
// and waits for it to unwind, so what it held is gone before the answer.
template <class T, class Op>
Result<RaceEnd<T>> run_until_cancelled(const UpdateSettings& settings, const UpdateCommandEnv& env, Op op) {
  auto slot = std::make_shared<RaceSlot<T>>();
  std::stop_source stop;
  std::thread worker;
  try {
    // op is captured by reference, which relies on the join below running on every path once the
    // thread exists. An exception from op becomes an error that is posted like a normal result.
    worker = std::thread([slot, token = stop.get_token(), &op] {
      try {
        slot->post(op(token));
      } catch (const std::exception& e) {
        slot->post(T(make_error(std::string(kTaskFailedPrefix) + e.what())));
      }
    });
  } catch (const std::system_error&) {
    return make_error(kTaskNotStartedText);
  }
  auto end = race_with_watcher(*slot, settings, env);
  // An empty value means the watcher ended the race first. The stop request asks op to give up,
  // and join waits until it has.
  if (!end.value) stop.request_stop();
  worker.join();
  {
    std::lock_guard lock(slot->mutex);
    // end is a separate object, so anything still in the slot, such as a result posted after the
    // watcher won, is destroyed here under the slot's lock rather than with the last shared
    // reference.
    slot->value.reset();
  }
  return end;
}

// false when the run's generation or channel moved on.
Result<bool> run_is_current(const UpdateSettings& settings, const UpdateCommandEnv& env) {
  // The generation is compared first, so a cancelled run never reads the settings file. A read
  // failure comes back as an error, not as false.
  if (settings.cancel_generation->load() != settings.generation) return false;
  auto channel = read_update_channel(settings.settings_path, env.read_settings);
  if (!channel) return channel.failure();
  return *channel == settings.channel;
}

// The download after the signature check, with the digest check's result from the same pass.
struct CheckedDownload {
  UpdateTempFile file;
  Status digest;
};

Result<CheckedDownload> download_and_verify(const std::filesystem::path& cache_dir, const UpdateRelease& release,
                                            const SignedRelease& signed_release, const config::NativeContext& context,
                                            const UpdateSettings& settings, const UpdateCommandEnv& env,
                                            std::stop_token stop) {
  auto temp = create_update_temp_file(cache_dir);
  if (!temp) return temp.failure();
  auto client = build_download_client(release, *env.download);
  if (!client) return client.failure();
  ProgressContext progress{env.emit, settings.cancel_generation, settings.generation, settings.channel};
  if (auto done = download_update(*client, release.download_url.serialize(), *temp, progress, stop); !done) {
    return done.failure();
  }
  // The file moves into the pool task. A bad signature discards the file there, while a good one
  // returns it together with the digest status, which prepare_update later passes to
  // verify_downloaded_installer.
  auto task = run_blocking<Result<CheckedDownload>>(
      *env.pool, [file = std::move(temp.value()), key = context.updater_public_key, signature = release.signature,
                  size = signed_release.size, sha256 = signed_release.sha256]() mutable -> Result<CheckedDownload> {
        auto checks = check_installer(file, key, signature, size, sha256);
        if (!checks.signature) {
          file.discard();
          return make_error(checks.signature.error());
        }
        return CheckedDownload{std::move(file), std::move(checks.digest)};
      });
  // wait(stop) returns nothing when stopped, and that is reported as a cancelled download. Index 1
  // holds the task's failure message.
  auto got = task.wait(stop);
  if (!got) return make_error(kDownloadCancelledText);
  if (got->index() == 1) return make_error(std::string(kCheckErrorPrefix) + std::get<1>(*got).message);
  return std::move(std::get<0>(*got));
}

// The still-current test of the job: error text, false (the update is
// discarded) or true.
Result<bool> still_current(std::optional<PreparedUpdate>& slot, const UpdateSettings& settings,
                           const UpdateCommandEnv& env) {
  // A prepared update that is no longer current is removed from the slot here, so later callers
  // see an empty slot.
  if (!slot) return false;
  auto current = prepared_update_is_current(*slot, settings, env.read_settings);
  if (!current) return current.failure();
  if (!*current) slot.reset();
  return *current;
}

Result<bool> claim_launcher_install(platform::App& app, std::uint64_t sequence, const UpdateCommandEnv& env) {
  // The reply is checked against the sequence. A valid reply without a lease yields false, which
  // callers treat as a refused claim.
  auto reply = env.post_local(app, kClaimRoute, json{{"sequence", sequence}});
  if (!reply) return reply.failure();
  auto lease = check_claim_reply(*reply, sequence);
  if (!lease) return lease.failure();
  return lease->has_value();
}

Status release_launcher_install(platform::App& app, std::uint64_t sequence, const UpdateCommandEnv& env) {
  auto reply = env.post_local(app, kReleaseRoute, json{{"sequence", sequence}});
  if (!reply) return reply.failure();
  if (auto checked = check_claim_sequence(*reply, sequence); !checked) return checked;
  auto released = reply->find("released");
  // Only an explicit released: true counts; a missing or non-boolean field is an invalid reply.
  if (released == reply->end() || !released->is_boolean() || !released->get<bool>()) {
    return make_error(config::invalid_reply_error());
  }
  return {};
}

// Errors are neither shown nor logged; a server that never confirms is left
// after the bound so the job can answer and give its permit back.
void release_until_confirmed(platform::App& app, std::uint64_t sequence, const UpdateCommandEnv& env) {
  const auto first = env.clock();
  // Both bounds are checked before each pause. With release_retry 500 ms, release_max_duration 2 s
  // and calls taking no time, attempts run at 0, 0.5, 1.0, 1.5 and 2.0 s, because 1.5 + 0.5 is not
  // above 2. After the attempt at 2.0 s, 2.5 is above 2 and the loop stops, unless
  // release_max_attempts ends it sooner.
  for (unsigned attempt = 1;; ++attempt) {
    if (release_launcher_install(app, sequence, env).ok()) return;
    if (attempt >= env.timing.release_max_attempts) return;
    if (env.clock() - first + env.timing.release_retry > env.timing.release_max_duration) return;
    env.pause(env.timing.release_retry);
  }
}

Result<bool> install_prepared_update(platform::App& app, const LauncherUpdateState& state,
                                     std::uint64_t sequence, const UpdateCommandEnv& env) {
  // The context is fetched before locking. The slot lock is then held through the claim and the
  // installer, so prepare and cancel wait on it, while cancel's generation bump, made without the
  // lock, still reaches the installer's own check.
  auto context = app.state().try_get<config::NativeContext>();
  std::unique_lock lock(state.prepared->mutex);
  auto& slot = state.prepared->value;
  // An empty slot answers false before any claim, phase or release happens.
  if (!slot) return false;
  if (!context) return make_error("the native context is not available");
  auto settings = load_update_settings(*context, state, env.read_settings);
  if (!settings) return settings.failure();
  auto current = still_current(slot, *settings, env);
  if (!current) return current.failure();
  if (!*current) return false;
  if (!state.lifecycle->enter_update_install()) return false;
  // From here on, every path reaches phase.finish and release_until_confirmed below.
  UpdateInstallPhase phase(state.lifecycle);

  // Stays false when the claim is refused or the update is no longer current after the claim.
  Result<bool> outcome = false;
  auto claim = claim_launcher_install(app, sequence, env);
  if (!claim) {
    outcome = make_error(claim.error());
  } else if (*claim) {
    // The claim's round trip may span a channel change or a cancel, so currency is checked again.
    auto again = still_current(slot, *settings, env);
    if (!again) {
      outcome = make_error(again.error());
    } else if (*again) {
      auto task = run_blocking<HandOverOutcome>(
          *env.pool, [update = std::move(*slot), path = settings->settings_path, generation = state.cancel_generation,
                      hand_over = env.hand_over, read = env.read_settings]() mutable {
            return run_verified_installer(std::move(update), path, generation, hand_over, read);
          });
      // The update was moved into the task, so the slot is emptied explicitly.
      slot.reset();
      auto got = task.wait();
      if (!got || got->index() == 1) {
        outcome = make_error(std::string(kInstallFailedPrefix) + (got ? std::get<1>(*got).message : ""));
      } else {
        auto& run = std::get<0>(*got);
        if (run.result.ok()) {
          outcome = true;
        } else {
          outcome = make_error(run.result.error());
          // Only a run that reached hand_over puts its update back, and only while it is still
          // current, so a later install can retry without preparing again. Failures before the
          // hand-over drop the update.
          if (run.handed_over) {
            auto keep = prepared_update_is_current(run.prepared_update, *settings, env.read_settings);
            if (keep.ok() && *keep) slot.emplace(std::move(run.prepared_update));
          }
        }
      }
    }
  }
  // Unlocking first keeps prepare and cancel from waiting through the release retries.
  lock.unlock();
  phase.finish(app, outcome);
  release_until_confirmed(app, sequence, env);
  return outcome;
}

}  // namespace

UpdateCommandEnv command_env(platform::App& app) {
  // A registered environment is copied and completed; otherwise every member comes from the
  // defaults.
  if (auto registered = app.state().try_get<UpdateCommandEnv>()) return with_defaults(app, *registered);
  return with_defaults(app, {});
}

// Both callers shown hold state.prepared->mutex for the whole call, so the slot cannot change
// underneath it.
Result<json> prepare_update(platform::App& app, const LauncherUpdateState& state,
                            const UpdateSettings& settings, std::optional<PreparedUpdate>& slot,
                            const UpdateCommandEnv& env) {
  (void)state;
  // A slot prepared for the same channel and generation is answered again with no network work;
  // any other slot is dropped.
  if (slot && slot->signed_release.channel == settings.channel && slot->generation == settings.generation) {
    return prepared_update_json(*slot);
  }
  slot.reset();

  auto setup = build_updater(app, settings.channel);
  if (!setup) return setup.failure();
  auto context = app.state().try_get<config::NativeContext>();
  if (!context) return make_error("the native context is not available");

  const Updater& updater = setup->updater;
  // The check runs on a separate thread raced against the watcher. A cancel answers
  // cancelled_json, and a watcher failure answers with its text.
  auto checked = run_until_cancelled<Result<std::optional<UpdateRelease>>>(
      settings, env, [&updater](std::stop_token stop) { return updater.check(stop); });
  if (!checked) return checked.failure();
  if (checked->cancelled) return cancelled_json();
  if (checked->watch_error) return make_error(*checked->watch_error);
  auto& offered = *checked->value;
  if (!offered) return offered.failure();
  if (!offered->has_value()) return no_update_json(settings.channel);
  UpdateRelease release = std::move(**offered);

  auto signed_release =
      verify_release_descriptor(release, settings.channel, UpdateTarget{setup->os, setup->arch}, *context);
  if (!signed_release) return signed_release.failure();
  // An offered release with the same release id as the running one counts as no update.
  if (signed_release->release_id == context->release_id) return no_update_json(settings.channel);
  // Currency is checked again before downloading, since a cancel or channel change may have come
  // during the check.
  auto current = run_is_current(settings, env);
  if (!current) return current.failure();
  if (!*current) return cancelled_json();
  if (!context->cache_dir) return make_error(context->cache_dir.error());
  const std::filesystem::path cache_dir = context->cache_dir.value();

  // The lambda captures locals by reference; run_until_cancelled joins its thread before
  // returning.
  auto downloaded = run_until_cancelled<Result<CheckedDownload>>(
      settings, env, [&](std::stop_token stop) {
        return download_and_verify(cache_dir, release, *signed_release, *context, settings, env, stop);
      });
  if (!downloaded) return downloaded.failure();
  if (downloaded->cancelled) return cancelled_json();
  if (downloaded->watch_error) return make_error(*downloaded->watch_error);
  if (!*downloaded->value) return make_error(downloaded->value->error());

  // The final check gets the download's file and the digest status by move. Its wait takes no stop
  // token, so a cancel does not cut it short.
  auto digest = run_blocking<Result<PreparedUpdate>>(
      *env.pool, [release = std::move(release), checked = std::move(downloaded->value->value()),
                  signed_copy = signed_release.value(), generation = settings.generation,
                  key = context->updater_public_key]() mutable {
        return verify_downloaded_installer(std::move(release), std::move(checked.file), std::move(signed_copy),
                                           generation, std::move(key), std::move(checked.digest));
      });
  downloaded->value.reset();
  auto verified = digest.wait();
  if (verified->index() == 1) return make_error(std::get<1>(*verified).message);
  auto& made = std::get<0>(*verified);
  if (!made) return made.failure();
  PreparedUpdate update = std::move(made.value());
  verified.reset();

  // This last check runs after verification: if a cancel arrived during the download or digest,
  // the slot stays empty and the prepared update is destroyed on return.
  auto still = run_is_current(settings, env);
  if (!still) return still.failure();
  if (!*still) return cancelled_json();
  json answer = prepared_update_json(update);
  slot.emplace(std::move(update));
  return answer;
}

Result<json> prepare_launcher_update(platform::App& app, const UpdateCommandEnv& env) {
  auto state = app.state().try_get<LauncherUpdateState>();
  auto context = app.state().try_get<config::NativeContext>();
  if (!state || !context) return make_error(kNoFacilityText);
  auto settings = load_update_settings(*context, *state, env.read_settings);
  if (!settings) return settings.failure();
  // The lock spans preparation, so a second prepare, or a cancel's clearing of the slot, waits for
  // this one to finish.
  std::lock_guard lock(state->prepared->mutex);
  return prepare_update(app, *state, *settings, state->prepared->value, env);
}

Result<bool> install_launcher_update(platform::App& app, const UpdateCommandEnv& env) {
  auto state = app.state().try_get<LauncherUpdateState>();
  if (!state) return make_error(kNoFacilityText);
  // Only one install runs at a time, and a caller that finds the permit taken gets false at once.
  auto permit = GatePermit::try_take(state->install_gate);
  if (!permit) return false;
  // The permit is handed back before the error so that the gate is not left closed.
  if (*state->install_sequence >= kMaxInstallSequence) {
    permit->give_back();
    return make_error(kSequenceExhaustedText);
  }
  // Each attempt gets a new number, which claim and release send and check in their replies.
  const std::uint64_t sequence = ++*state->install_sequence;
  auto [sender, receiver] = OneShot<Result<bool>>::make();

  struct Job {
    platform::App& app;
    LauncherUpdateState state;
    GatePermit permit;
    std::uint64_t sequence;
    OneShot<Result<bool>>::Sender answer;
    UpdateCommandEnv env;
  };
  // The job owns the permit and the answer sender; the optional that held the permit is emptied
  // once the permit has moved.
  auto job = std::make_shared<Job>(Job{app, *state, std::move(*permit), sequence, std::move(sender), env});
  permit.reset();
  bool started = false;
  try {
    started = env.job_pool->start([job]() mutable {
      try {
        auto outcome = install_prepared_update(job->app, job->state, job->sequence, job->env);
        // The permit is given back before the answer is sent, so the gate is open again by the
        // time the caller returns.
        job->permit.give_back();
        job->answer.send(std::move(outcome));
      } catch (...) {
        // No answer: dropping the job gives the permit back and closes the channel.
      }
      job.reset();
    });
  } catch (...) {
    started = false;
  }
  // The caller's share is dropped so that the task holds the last one. If the pool never runs the
  // task and destroys it, the sender goes with it and wait below returns nothing, so started need
  // not be consulted.
  job.reset();
  (void)started;
  auto answer = receiver.wait();
  if (!answer) return make_error(kJobEndedText);
  return std::move(*answer);
}

json cancel_launcher_update(platform::App& app) {
  auto state = app.state().try_get<LauncherUpdateState>();
  if (!state) return nullptr;
  // The generation rises before the lock is taken, so a prepare or install holding the lock sees
  // the cancel at its next currency check. The slot is cleared once they let go.
  state->cancel_generation->fetch_add(1);
  std::lock_guard lock(state->prepared->mutex);
  state->prepared->value.reset();
  return nullptr;
}

HandOverOutcome run_verified_installer(PreparedUpdate update, const std::filesystem::path& settings_path,
                                       const std::shared_ptr<std::atomic<std::uint64_t>>& cancel_generation,
                                       const HandOver& hand_over, const SettingsFileReader& read_settings) {
  // A failure hands the update back with handed_over false, so the caller does not put it back
  // into the slot.
  auto fail = [&update](std::string text) {
    return HandOverOutcome{std::move(update), Status(make_error(std::move(text))), false};
  };
  // Every check and the hand-over read the same mapping, so the bytes handed over are the bytes
  // verified.
  auto map = map_file_readonly(update.download.file());
  if (!map) return fail(map.error());
  auto pair = parse_minisign_pair(update.public_key, update.release.signature);
  if (!pair) return fail(pair.error());
  // The digest runs beside the signature over the same map; the signature's
  // answer still comes first.
  const bool size_matches = map->size() == update.signed_release.size;
  std::string digest;
  std::thread digest_thread;
  if (size_matches) {
    try {
      // If the thread cannot be created, the digest is computed below, and only after the
      // signature passes.
      digest_thread = std::thread([&digest, bytes = map->bytes()] { digest = sha256_hex(bytes); });
    } catch (const std::system_error&) {
    }
  }
  auto verified = minisign_verify(pair->public_key, pair->signature, map->bytes(), true);
  // The thread is joined before any return because it writes digest and reads the mapping.
  if (digest_thread.joinable()) digest_thread.join();
  else if (size_matches && verified) digest = sha256_hex(map->bytes());
  if (!verified) return fail(verified.error());
  if (!size_matches) return fail(kInstallerChangedText);
  if (digest != update.signed_release.sha256) return fail(kInstallerChangedText);
  // The channel is re-read from the settings file and the generation re-checked, so a change made
  // after preparing stops the hand-over.
  auto channel = read_update_channel(settings_path, read_settings ? read_settings : platform::read_whole_file);
  if (!channel || *channel != update.signed_release.channel) return fail(kChannelChangedText);
  if (cancel_generation->load() != update.generation) return fail(kChannelChangedText);
  // handed_over is true whatever hand_over returns.
  Status result = hand_over(update, map->bytes());
  return HandOverOutcome{std::move(update), std::move(result), true};
}

Status facility_hand_over(platform::App& app, const PreparedUpdate& update, std::span<const std::uint8_t> bytes) {
  auto facility = app.updater();
  auto context = app.state().try_get<config::NativeContext>();
  if (!facility || !context) return make_error(kNoFacilityText);
  if (!context->cache_dir) return make_error(context->cache_dir.error());
  platform::InstallRequest request;
  request.bytes = bytes;
  request.cache_dir = context->cache_dir.value();
  // The check given to the facility repeats signature, size and digest on the copy it is passed.
  request.verify_copy = [key = update.public_key, signature = update.release.signature,
                         size = update.signed_release.size,
                         sha256 = update.signed_release.sha256](std::span<const std::uint8_t> copy) -> Status {
    auto pair = parse_minisign_pair(key, signature);
    if (!pair) return pair.failure();
    if (auto ok = minisign_verify(pair->public_key, pair->signature, copy, true); !ok) return ok;
    if (copy.size() != size || sha256_hex(copy) != sha256) return make_error(kInstallerChangedText);
    return {};
  };
  // The launcher ends right after the hook, so the download would never be
  // dropped: remove its folder once the facility's own copy is what runs.
  // The bytes handed over stay readable through their map.
  request.copy_ready = [dir = update.download.dir()] { platform::remove_tree(dir); };
  // before_exit is set only when the release carries a facility install context.
  if (auto install = std::static_pointer_cast<const UpdaterInstallContext>(update.release.facility)) {
    request.before_exit = install->before_exit;
  }
  return facility->install(request);
}

void run_prepare_launcher_update(platform::App& app, platform::Responder respond) {
  auto env = command_env(app);
  auto state = app.state().try_get<LauncherUpdateState>();
  auto context = app.state().try_get<config::NativeContext>();
  if (!state || !context) return respond(make_error(kNoFacilityText));
  auto settings = load_update_settings(*context, *state, env.read_settings);
  if (!settings) return respond(make_error(settings.error()));
  std::lock_guard lock(state->prepared->mutex);
  auto result = prepare_update(app, *state, *settings, state->prepared->value, env);
  // Queued before the lock goes, so a waiting cancel's answer comes after this one.
  if (!result) return respond(make_error(result.error()));
  respond(std::move(result.value()));
}

void run_install_launcher_update(platform::App& app, platform::Responder respond) {
  auto env = command_env(app);
  auto result = install_launcher_update(app, env);
  // A boolean outcome is answered as JSON true or false, and an error as its text.
  if (!result) return respond(make_error(result.error()));
  respond(json(result.value()));
}

void run_cancel_launcher_update(platform::App& app, platform::Responder respond) {
  respond(cancel_launcher_update(app));
}

// Each task runs on its own detached thread; false means the thread could not be started.
bool ThreadBlockingPool::start(std::function<void()> task) { return platform::start_detached(std::move(task)).ok(); }

std::shared_ptr<BlockingPool> default_blocking_pool() {
  // One pool serves the whole process and is created on first use.
  static auto pool = std::make_shared<ThreadBlockingPool>();
  return pool;
}

}  // namespace myrelbrook::update
