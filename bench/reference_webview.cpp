// The smallest GTK + WebKitGTK program that shows the launcher's splash page:
// one fixed 1180 x 780 undecorated window, the same embedded page files served
// through the same kind of custom scheme. The yardstick for bench/startup.sh.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "config/app_context.h"
#include "config/assets.h"

namespace {

// The scheme is registered with null user data, so serve reaches the asset handler through this
// pointer, which main sets before the page loads.
myrelbrook::platform::AssetHandler* g_assets = nullptr;

// Each myrelbrook request is answered in full from the asset handler with its status, content type
// and headers; the leading slash is dropped first so the handler gets a relative name.
void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  auto answer = (*g_assets)(path);
  // g_bytes_new copies the body, so the answer can go out of scope; the local references are
  // dropped after the request is finished.
  GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : answer.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  // platform lives in main until gtk_main returns, so the pointer to its assets stays valid while
  // requests are served.
  auto context = myrelbrook::config::build_app_context(myrelbrook::config::embedded_asset_table());
  auto platform = context.platform();
  g_assets = &platform.assets;

  // An ephemeral data manager keeps website data in memory only, so no state carries over from one
  // run to the next.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(data);
  webkit_web_context_register_uri_scheme(web, "myrelbrook", serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  // Marking the scheme secure and CORS-enabled lets the page's own requests to it behave as they
  // would from a secure origin.
  webkit_security_manager_register_uri_scheme_as_secure(security, "myrelbrook");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "myrelbrook");

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Myrelbrook Reference");
  gtk_window_set_default_size(GTK_WINDOW(window), 1180, 780);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  // The view is given this background so the window shows it before the page paints anything.
  GdkRGBA bg = {13 / 255.0, 15 / 255.0, 17 / 255.0, 1.0};

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, nullptr));
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &bg);
  gtk_container_add(GTK_CONTAINER(window), view);
  // Closing the window ends gtk_main, and main then returns.
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "myrelbrook://ui/startup.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
