/*
 * Routes invoke requests from the UI: opening a login URL and the use-installed-UI request are
 * handled here, and every other command goes to invoke_update_command. A command that no handler
 * takes gets a not-found error.
 */
#include "shell/commands.h"

#include <string>
#include <utility>

#include "platform/opener.h"
#include "platform/thread.h"
#include "shell/local_client.h"
#include "shell/login_url.h"
#include "shell/update_command_dispatch.h"

namespace myrelbrook::shell {
namespace {

std::string argument_error(const std::string& command, const std::string& key) {
  return "invalid args `" + key + "` for command `" + command + "`: expected a string";
}

void open_microsoft_login(platform::App& app, const platform::InvokeRequest& request,
                          const platform::Responder& respond) {
  const auto& args = request.args;
  // args must be an object whose "url" member is a string.
  if (!args.is_object() || !args.contains("url") || !args["url"].is_string()) {
    respond(make_error(argument_error(request.command, "url")));
    return;
  }
  const std::string url = args["url"].get<std::string>();
  // Only a Trusted URL goes on to the opener.
  switch (check_login_url(url)) {
    case LoginUrlCheck::Invalid:
      respond(make_error(kInvalidLoginUrl));
      return;
    case LoginUrlCheck::Untrusted:
      respond(make_error(kUntrustedLoginUrl));
      return;
    case LoginUrlCheck::Trusted:
      break;
  }
  auto opener = app.opener();
  if (!opener) {
    respond(make_error("no opener is available"));
    return;
  }
  // The text exactly as the page sent it, not the parsed form.
  if (Status opened = opener->open_url(url); !opened.ok()) {
    respond(make_error(opened.error()));
    return;
  }
  // A JSON null answers success.
  respond(nlohmann::json(nullptr));
}

void use_installed_ui(platform::App& app, const platform::Responder& respond) {
  // The request may take up to the client's limits: never on the main thread.
  platform::answer_off_main(app, respond, [&app](platform::Responder on_main) {
    on_main(post_local_json(app, kUseInstalledRoute, nlohmann::json::object()));
  });
}

}  // namespace

bool invoke_handler(platform::App& app, const platform::InvokeRequest& request, const platform::Responder& respond) {
  if (request.command == kOpenLoginCommand) {
    open_microsoft_login(app, request, respond);
    return true;
  }
  if (request.command == kUseInstalledUiCommand) {
    use_installed_ui(app, respond);
    return true;
  }
  // Returns false when the update commands do not know the command either.
  return invoke_update_command(app, request, respond);
}

void handle_invoke(platform::App& app, platform::InvokeRequest request, platform::Responder respond) {
  // The not-found answer is sent only when no handler took the command.
  if (!invoke_handler(app, request, respond)) respond(make_error("command " + request.command + " not found"));
}

}  // namespace myrelbrook::shell
