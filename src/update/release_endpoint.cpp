/*
 * Turns the native context and a chosen channel into the address queried for a release. The target
 * string is split into os and arch, and the channel is limited to stable or beta. The updates base
 * URL then gets fixed path segments plus, when switching channels, a query naming the switch and
 * the current release.
 */
#include "update/release_endpoint.h"

#include "base/web_url.h"
#include "update/settings.h"

namespace myrelbrook::update {

Result<UpdateTarget> split_update_target(std::optional<std::string_view> target) {
  if (!target) return make_error(kNoUpdatePlatformText);
  // Only the first dash splits: "a-b-c" gives os "a" and arch "b-c", and a trailing dash gives an
  // empty arch.
  const std::size_t dash = target->find('-');
  if (dash == std::string_view::npos) return make_error(kBadUpdatePlatformText);
  return UpdateTarget{std::string(target->substr(0, dash)), std::string(target->substr(dash + 1))};
}

Result<std::string> release_endpoint_address(std::string_view updates_url, std::string_view channel,
                                             const UpdateTarget& target, std::string_view current_version,
                                             bool switching, std::string_view release_id) {
  auto parsed = base::WebUrl::parse(updates_url);
  if (!parsed) return parsed.failure();
  base::WebUrl url = std::move(parsed).value();
  // Only http and https with a non-empty host and no user name or password are accepted.
  if ((url.scheme() != "https" && url.scheme() != "http") || !url.has_host() || url.host().empty() ||
      !url.username().empty() || url.password()) {
    return make_error(kBadUpdatesUrlText);
  }
  // Any query or fragment of the base is dropped before the segments and the switch query are
  // added.
  url.clear_query();
  url.clear_fragment();
  if (url.opaque_path()) return make_error(kBadUpdatesUrlText);
  url.pop_if_empty();
  for (std::string_view segment : {std::string_view("v1"), std::string_view("updater"), channel,
                                   std::string_view(target.os), std::string_view(target.arch), current_version}) {
    url.push_segment(segment);
  }
  if (switching) {
    url.append_query_pair("intent", "switch");
    url.append_query_pair("releaseId", release_id);
  }
  return url.serialize();
}

Result<ReleaseEndpoint> plan_release_endpoint(const config::NativeContext& context, std::string_view channel) {
  // A switch is any channel other than the build's own, and release_id is sent only then.
  const bool switching = channel != context.binary_channel;
  // The shell leaves the target empty when the platform has none.
  auto target = split_update_target(context.target.empty() ? std::nullopt
                                                           : std::optional<std::string_view>(context.target));
  if (!target) return target.failure();
  // The target is checked before the channel, so an unsupported platform hides an unknown channel.
  if (channel != "stable" && channel != "beta") return make_error(kChannelUnknownText);
  auto address = release_endpoint_address(context.updates_url, channel, *target, context.current_version,
                                          switching, context.release_id);
  if (!address) return address.failure();
  return ReleaseEndpoint{std::move(target).value(), std::move(address).value(), switching};
}

}  // namespace myrelbrook::update
