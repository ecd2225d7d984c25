/*
 * Dispatches page commands by exact name through a fixed table whose rows give the permission
 * name, the thread a handler runs on and a function pointer. invoke_handler wraps the raw
 * arguments in CommandArgs, then either calls the handler at once or hands it to
 * platform::answer_off_main, which supplies the responder the handler answers through.
 * handle_invoke adds the "not found" answer for names without a row.
 */
#include "shell/commands/commands.h"

#include <utility>

#include "platform/opener.h"
#include "platform/thread.h"
#include "shell/commands/login_url.h"
#include "shell/local_server/local_client.h"
#include "update/commands.h"

namespace myrelbrook::shell {
namespace {

// Answers exactly once on every branch: a missing or non-string "url" gives the CommandArgs error,
// Invalid and Untrusted give their fixed texts, and only Trusted reaches the opener. Success
// answers with JSON null.
void open_microsoft_login(platform::App& app, const CommandArgs& args, const platform::Responder& respond) {
  auto url = args.string("url");
  if (!url) return respond(make_error(url.error()));
  switch (check_login_url(*url)) {
    case LoginUrlCheck::Invalid:
      return respond(make_error(kInvalidLoginUrl));
    case LoginUrlCheck::Untrusted:
      return respond(make_error(kUntrustedLoginUrl));
    case LoginUrlCheck::Trusted:
      break;
  }
  auto opener = app.opener();
  if (!opener) return respond(make_error("no opener is available"));
  // The text exactly as the page sent it, not the parsed form.
  if (Status opened = opener->open_url(*url); !opened.ok()) return respond(make_error(opened.error()));
  respond(nlohmann::json(nullptr));
}

// The request may take up to the client's limits: never on the main thread.
void use_installed_ui(platform::App& app, const CommandArgs&, const platform::Responder& respond) {
  respond(post_local_json(app, kUseInstalledRoute, nlohmann::json::object()));
}

// The update commands ignore the page's arguments.
void prepare_launcher_update(platform::App& app, const CommandArgs&, const platform::Responder& respond) {
  update::run_prepare_launcher_update(app, respond);
}
void install_launcher_update(platform::App& app, const CommandArgs&, const platform::Responder& respond) {
  update::run_install_launcher_update(app, respond);
}
void cancel_launcher_update(platform::App& app, const CommandArgs&, const platform::Responder& respond) {
  update::run_cancel_launcher_update(app, respond);
}

}  // namespace

// Fails for arguments that are not an object, a missing key or a non-string value, e.g. {"url": 5}
// gives "invalid args `url` for command `open_microsoft_login`: expected a string".
Result<std::string> CommandArgs::string(const char* key) const {
  if (!args_.is_object() || !args_.contains(key) || !args_[key].is_string()) {
    return make_error("invalid args `" + std::string(key) + "` for command `" + command_ + "`: expected a string");
  }
  return args_[key].get<std::string>();
}

// Built once, on the first call, as a function-local static and returned by reference; the three
// update rows share one permission name.
const std::vector<CommandRow>& command_table() {
  static const std::vector<CommandRow> rows = {
      {kOpenLoginCommand, "allow-open-microsoft-login", RunsOn::MainThread, open_microsoft_login},
      {kUseInstalledUiCommand, "allow-use-installed-ui", RunsOn::Worker, use_installed_ui},
      // The update work may wait for minutes.
      {kPrepareLauncherUpdateCommand, "allow-install-launcher-update", RunsOn::Worker, prepare_launcher_update},
      {kInstallLauncherUpdateCommand, "allow-install-launcher-update", RunsOn::Worker, install_launcher_update},
      {kCancelLauncherUpdateCommand, "allow-install-launcher-update", RunsOn::Worker, cancel_launcher_update},
  };
  return rows;
}

bool invoke_handler(platform::App& app, const platform::InvokeRequest& request, const platform::Responder& respond) {
  for (const auto& row : command_table()) {
    // The comparison is exact and case-sensitive, and the first matching row wins.
    if (request.command != row.name) continue;
    CommandArgs args(request.command, request.args);
    if (row.runs_on == RunsOn::MainThread) {
      row.handler(app, args, respond);
    } else {
      // The handler pointer and args are copied into the lambda so they outlive this call; app is
      // captured by reference, so the App must outlive the worker.
      platform::answer_off_main(app, respond, [&app, handler = row.handler, args](platform::Responder on_main) {
        handler(app, args, on_main);
      });
    }
    return true;
  }
  return false;
}

void handle_invoke(platform::App& app, platform::InvokeRequest request, platform::Responder respond) {
  if (!invoke_handler(app, request, respond)) respond(make_error("command " + request.command + " not found"));
}

}  // namespace myrelbrook::shell
