/*
 * Turns a release endpoint's JSON reply into an update offer. build_updater reads the
 * application's native context, plans the endpoint for the channel and fills an UpdaterBuilder,
 * whose build() parses the current version and bundles the public key and before-exit hook into
 * one shared install context. Updater::check tries the endpoints in order through check_endpoint,
 * which runs one HTTPS GET on a MultiLoop, caps the body and hands a 200 reply to read_release.
 * The comparator, or semver precedence when none is set, then decides whether that release counts
 * as newer.
 */
#include "update/updater.h"

#include "base/web_url.h"
#include "config/native_context.h"
#include "platform/http_multi.h"
#include "update/launcher_update_state.h"
#include "update/release_endpoint.h"
#include "update/strict_json.h"

namespace myrelbrook::update {
namespace {

namespace http = platform::http;

// Puts kCheckErrorPrefix in front of each failure text, as Updater::check promises.
Error check_error(const std::string& text) { return make_error(kCheckErrorPrefix + text); }

// Shape and parse errors carry both prefixes: the check prefix, then kDeserializePrefix, then the
// detail, such as "missing field `version`".
Error deserialize_error(const std::string& text) { return check_error(kDeserializePrefix + text); }

// Reads the release reply into a record, or the suffix of the check's error.
Result<UpdateRelease> read_release(const std::string& body, const std::string& target,
                                   const std::shared_ptr<const UpdaterInstallContext>& install) {
  // Malformed JSON fails here with the strict parser's own text behind both prefixes.
  auto parsed = parse_strict_json(body);
  if (!parsed) return deserialize_error(parsed.error());
  nlohmann::json& reply = parsed.value();
  if (!reply.is_object()) return deserialize_error("invalid type: expected a JSON object");

  auto version_it = reply.find("version");
  if (version_it == reply.end()) return deserialize_error("missing field `version`");
  if (!version_it->is_string()) return deserialize_error("invalid type: `version` must be a string");
  std::string_view version_text = version_it->get_ref<const std::string&>();
  while (!version_text.empty() && version_text.front() == 'v') version_text.remove_prefix(1);
  // The loop above strips every leading 'v', so "v1.2.0" and "vv1.2.0" both reach the parser as
  // "1.2.0".
  auto version = SemVer::parse(version_text);
  if (!version) return deserialize_error(version.error());

  // Fields come from the platforms entry keyed by target, such as "linux-x86_64", when that entry
  // exists and is an object. Otherwise they come from the top level, and a platforms value or
  // entry that is not an object also falls back there.
  const nlohmann::json* source = &reply;
  if (auto platforms = reply.find("platforms"); platforms != reply.end() && platforms->is_object()) {
    if (auto entry = platforms->find(target); entry != platforms->end() && entry->is_object()) source = &*entry;
  }
  auto url_it = source->find("url");
  // An absent or null url gets its own message without the deserialize prefix. A url that is
  // present but not a string is a shape error.
  if (url_it == source->end() || url_it->is_null()) return check_error(kUrlNotSetText);
  if (!url_it->is_string()) return deserialize_error("invalid type: `url` must be a string");
  auto url = base::WebUrl::parse(url_it->get_ref<const std::string&>());
  if (!url) return deserialize_error(url.error());
  auto signature_it = source->find("signature");
  if (signature_it == source->end() || signature_it->is_null()) return check_error(kSignatureNotSetText);
  if (!signature_it->is_string()) return deserialize_error("invalid type: `signature` must be a string");

  UpdateRelease release;
  // Written from the parsed SemVer, so leading 'v' characters from the reply are gone.
  release.version = version->to_string();
  release.download_url = std::move(url.value());
  release.signature = signature_it->get<std::string>();
  // version_text views into reply, so this move must come after every read of it. url and
  // signature were already copied out.
  release.raw_json = std::move(reply);
  // Each release shares the updater's install context instead of holding its own key and hook.
  release.facility = install;
  return release;
}

}  // namespace

Result<std::optional<UpdateRelease>> Updater::check(std::stop_token stop) const {
  // An empty endpoint list fails at once with this text.
  if (endpoints_.empty()) return check_error("no updater endpoint is configured");
  Result<std::optional<UpdateRelease>> last = check_error("no updater endpoint is configured");
  for (const auto& endpoint : endpoints_) {
    // Endpoints are tried in order. The first success ends the search, including a nullopt "no
    // update". A stop request also ends it, with that endpoint's result. Otherwise the last
    // endpoint's error is returned.
    last = check_endpoint(endpoint, stop);
    if (last.ok() || stop.stop_requested()) return last;
  }
  return last;
}

Result<std::optional<UpdateRelease>> Updater::check_endpoint(const std::string& endpoint,
                                                             std::stop_token stop) const {
  http::ClientOptions options;
  // Only https is allowed at the transport level too. The builder already rejects other schemes.
  options.protocols = "https";
  options.user_agent = kUpdaterUserAgent;
  options.headers = {{"Accept", "application/json"}};
  options.connect_timeout = transport_.connect_timeout;
  options.read_timeout = transport_.read_timeout;
  // Becomes 0 ms when the builder got no timeout. build_updater always sets kCheckTimeout (30 s).
  options.total_timeout = timeout_.value_or(std::chrono::milliseconds(0));
  options.ca_file = transport_.ca_file;

  http::MultiLoop loop(options, stop, transport_.poll_interval);
  long status = 0;
  std::string body;
  std::optional<Result<http::Head>> outcome;
  http::Transfer transfer;
  transfer.url = endpoint;
  // Any status other than 200 or 204 aborts the transfer with a reason text. The status is also
  // saved so on_body knows whether to keep bytes.
  transfer.on_head = [&](const http::Head& head) -> http::Verdict {
    status = head.status;
    if (status != 200 && status != 204) return std::string(kInvalidReleaseJsonText);
    return std::nullopt;
  };
  transfer.on_body = [&](std::string_view piece) -> http::Verdict {
    if (status == 204) return std::nullopt;
    // Written as a subtraction so the sum cannot overflow. body.size() never passes the 1 MiB cap,
    // so with 1,048,000 bytes held, a 600-byte piece is refused because 600 > 576.
    if (piece.size() > kMaxReleaseReplyBytes - body.size()) {
      return std::string(kDeserializePrefix) + "the response is larger than " +
             std::to_string(kMaxReleaseReplyBytes) + " bytes";
    }
    body.append(piece);
    return std::nullopt;
  };
  // If the loop ends before on_done runs, outcome stays empty and the check counts as cancelled.
  transfer.on_done = [&](Result<http::Head> r) { outcome.emplace(std::move(r)); };
  if (auto started = loop.start(std::move(transfer)); !started) return check_error(started.error());
  if (!loop.run() || !outcome) return check_error("the update check was cancelled");
  if (!outcome->ok()) return check_error(outcome->error());
  status = (*outcome)->status;
  // The final head decides. A 204 means no release is offered, and any body is ignored.
  if (status == 204) return std::optional<UpdateRelease>();
  if (status != 200) return check_error(kInvalidReleaseJsonText);

  auto release = read_release(body, target_, install_);
  if (!release) return release.failure();
  // A custom comparator sees the whole release. Without one, the release's version string is
  // parsed again and must rank strictly above current_, so an equal version is no update.
  bool is_update = comparator_ ? comparator_(current_, release.value())
                               : compare_precedence(SemVer::parse(release->version).value(), current_) > 0;
  if (!is_update) return std::optional<UpdateRelease>();
  return std::optional<UpdateRelease>(std::move(release.value()));
}

UpdaterBuilder::UpdaterBuilder(platform::UpdaterFacilityOptions transport, std::string current_version,
                               std::string target)
    : transport_(std::move(transport)), current_version_(std::move(current_version)), target_(std::move(target)) {}

UpdaterBuilder& UpdaterBuilder::pubkey(std::string key) {
  pubkey_ = std::move(key);
  return *this;
}

// All addresses are checked before any is stored, so one bad address leaves the earlier list in
// place. Unlike the other setters, this one returns a Status and cannot be chained.
Status UpdaterBuilder::endpoints(std::vector<std::string> addresses) {
  for (const auto& address : addresses) {
    auto url = base::WebUrl::parse(address);
    if (!url) return url.failure();
    if (url->scheme() != "https") return make_error(kInsecureEndpointText);
  }
  endpoints_ = std::move(addresses);
  return {};
}

UpdaterBuilder& UpdaterBuilder::timeout(std::chrono::milliseconds limit) {
  timeout_ = limit;
  return *this;
}

UpdaterBuilder& UpdaterBuilder::on_before_exit(BeforeExitHook hook) {
  hook_ = std::move(hook);
  return *this;
}

UpdaterBuilder& UpdaterBuilder::version_comparator(VersionComparator comparator) {
  comparator_ = std::move(comparator);
  return *this;
}

// Fails only on an unparsable current version. Each call copies the builder's settings and makes a
// fresh install context.
Result<Updater> UpdaterBuilder::build() {
  auto current = SemVer::parse(current_version_);
  if (!current) return make_error("invalid current version: " + current.error());
  Updater updater;
  updater.transport_ = transport_;
  updater.endpoints_ = endpoints_;
  updater.timeout_ = timeout_;
  updater.comparator_ = comparator_;
  updater.current_ = std::move(current.value());
  updater.target_ = target_;
  updater.install_ = std::make_shared<const UpdaterInstallContext>(UpdaterInstallContext{pubkey_, hook_});
  return updater;
}

bool accept_any_version(const SemVer&, const UpdateRelease&) { return true; }

// The expected-stop mark is set only when the launcher state and its lifecycle both exist. The
// cleanup runs either way.
void updater_before_exit(platform::App& app) {
  // The local server is about to stop on purpose: not a failure to report.
  if (auto state = app.state().try_get<LauncherUpdateState>(); state && state->lifecycle) {
    state->lifecycle->mark_server_stop_expected();
  }
  app.cleanup_before_exit();
}

Result<UpdaterSetup> build_updater(platform::App& app, std::string_view channel) {
  auto context = app.state().try_get<config::NativeContext>();
  if (!context) return make_error("the native context is not available");
  auto endpoint = plan_release_endpoint(*context, channel);
  if (!endpoint) return endpoint.failure();

  auto facility = app.updater();
  // Without an updater facility, the transport uses default options.
  platform::UpdaterFacilityOptions transport = facility ? facility->options() : platform::UpdaterFacilityOptions{};
  UpdaterBuilder builder(std::move(transport), context->current_version,
                         endpoint->target.os + "-" + endpoint->target.arch);
  builder.pubkey(context->updater_public_key);
  if (auto set = builder.endpoints({endpoint->address}); !set) return set.failure();
  builder.timeout(kCheckTimeout);
  // The hook captures app by reference, so app must outlive the updater and every release that
  // shares its context.
  builder.on_before_exit([&app] { updater_before_exit(app); });
  // When switching, any offered release is taken, even one with an equal or lower version.
  if (endpoint->switching) builder.version_comparator(accept_any_version);
  auto updater = builder.build();
  if (!updater) return updater.failure();
  return UpdaterSetup{std::move(updater.value()), endpoint->target.os, endpoint->target.arch};
}

}  // namespace myrelbrook::update
