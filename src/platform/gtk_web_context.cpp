// Web contexts and the asset scheme: every page of myrelbrook://ui/ is answered
// from the application's asset handler, never from the disk or the network.
#include <libsoup/soup.h>

#include <map>

#include "platform/gtk_app_impl.h"

namespace myrelbrook::platform::gtk {
namespace {

// Answers every request of the asset scheme and always finishes it with a response. An unparsable
// URI, a missing host or a host other than kAssetHost (compared without regard to ASCII case) gets
// a 404 text reply. Any other URI has its path passed to the handler without the leading slash: a
// path of /index.html reaches the handler as "index.html".
void answer_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& handler = *static_cast<AssetHandler*>(data);
  AssetResponse response;
  glib::Uri uri(g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr));
  const char* host = uri ? g_uri_get_host(uri.get()) : nullptr;
  if (!uri || host == nullptr || g_ascii_strcasecmp(host, kAssetHost) != 0) {
    response.status = 404;
    response.content_type = "text/plain";
    response.body = "not found";
  } else {
    std::string path = g_uri_get_path(uri.get());
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    try {
      // An empty handler gives a 500 "no assets" reply. An exception from the handler becomes a
      // 500 reply carrying its message, so a throwing handler still completes the request.
      response = handler ? handler(path) : AssetResponse{500, "text/plain", {}, "no assets"};
    } catch (const std::exception& e) {
      response = AssetResponse{500, "text/plain", {}, e.what()};
    }
  }

  // g_bytes_new copies the body, so the stream stays valid after `response` goes out of scope.
  glib::Bytes body(g_bytes_new(response.body.data(), response.body.size()));
  auto stream = glib::adopt(g_memory_input_stream_new_from_bytes(body.get()));
  auto reply = glib::adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(response.body.size())));
  // The reason phrase comes from libsoup's table for the numeric status.
  webkit_uri_scheme_response_set_status(reply.get(), static_cast<guint>(response.status),
                                        soup_status_get_phrase(static_cast<guint>(response.status)));
  if (!response.content_type.empty()) {
    webkit_uri_scheme_response_set_content_type(reply.get(), response.content_type.c_str());
  }
  // The response takes over the headers (transfer full).
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Handler headers are appended in order, so repeated names are all kept. Content-Type is then
  // replaced, so the header always agrees with the content type set on the response above.
  for (const auto& [name, value] : response.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  if (!response.content_type.empty()) soup_message_headers_replace(headers, "Content-Type", response.content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(reply.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, reply.get());
}

// Destroy notify for the heap copy of the handler given to the scheme registration.
void delete_asset_handler(gpointer data) { delete static_cast<AssetHandler*>(data); }

// Builds a fresh context with the data manager, proxy mode and asset scheme that the config and
// the platform context ask for.
glib::Object<WebKitWebContext> new_web_context(const WindowConfig& config, const PlatformContext& context) {
  glib::Object<WebKitWebsiteDataManager> data_manager;
  // With a data directory, site data goes there and the cache goes into its "cache" subfolder.
  // Without one, the data manager is ephemeral and nothing is written to disk.
  if (config.data_directory) {
    std::string base = config.data_directory->string();
    std::string cache = (*config.data_directory / "cache").string();
    data_manager = glib::adopt(WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER,
                                                                        "base-data-directory", base.c_str(),
                                                                        "base-cache-directory", cache.c_str(), nullptr)));
  } else {
    data_manager = glib::adopt(webkit_website_data_manager_new_ephemeral());
  }
  if (config.no_proxy) {
    webkit_website_data_manager_set_network_proxy_settings(data_manager.get(), WEBKIT_NETWORK_PROXY_MODE_NO_PROXY,
                                                           nullptr);
  }
  auto web_context = glib::adopt(webkit_web_context_new_with_website_data_manager(data_manager.get()));
  // The context owns its own heap copy of context.assets, which delete_asset_handler frees. The
  // handler therefore does not depend on the lifetime of `context`.
  webkit_web_context_register_uri_scheme(web_context.get(), kAssetScheme, answer_asset_request,
                                         new AssetHandler(context.assets), delete_asset_handler);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context.get());
  // Secure and CORS-enabled registration lets the scheme's pages run as a secure context and take
  // part in cross-origin fetches.
  webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAssetScheme);
  return web_context;
}

}  // namespace

// One web context per data folder for the whole run: WebKit aborts when a new
// context opens a folder whose previous context is still shutting down. The
// shared contexts live until the process ends (never released, so no static
// destructor touches WebKit after the loop is gone).
glib::Object<WebKitWebContext> shared_web_context(const WindowConfig& config, const PlatformContext& context) {
  // Without a data directory, each call gets its own ephemeral context and nothing is cached in
  // the map.
  if (!config.data_directory) return new_web_context(config, context);
  static auto* contexts = new std::map<std::string, glib::Object<WebKitWebContext>>();
  // The key is the folder plus the proxy flag. For example, "/data\n1" is /data with no_proxy, so
  // the same folder with the other proxy setting gets a second context.
  std::string key = config.data_directory->string() + (config.no_proxy ? "\n1" : "\n0");
  auto it = contexts->find(key);
  // Only the first caller for a key builds the context, so its assets serve every later caller
  // with that key.
  if (it == contexts->end()) it = contexts->emplace(key, new_web_context(config, context)).first;
  // Hands out a new reference while the map keeps its own.
  return glib::add_ref(it->second.get());
}

}  // namespace myrelbrook::platform::gtk
