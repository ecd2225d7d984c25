// Reads one JSON string per line and prints, per line, how the URL reader
// takes it: {"ok": false} or {"ok": true, "href": ..., "origin": ...}.
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/web_url.h"

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto input = nlohmann::json::parse(line).get<std::string>();
    auto url = myrelbrook::base::WebUrl::parse(input);
    nlohmann::json out = {{"ok", url.ok()}};
    if (url.ok()) {
      out["href"] = url->serialize();
      out["origin"] = url->origin();
    }
    std::cout << out.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) << '\n';
  }
  return 0;
}
