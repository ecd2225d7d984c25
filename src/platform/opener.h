#pragma once
// Opens addresses in the user's default handler (the system browser for http(s)).
#include <memory>
#include <string>

#include "base/result.h"

namespace myrelbrook::platform {

class Opener {
 public:
  virtual ~Opener() = default;
  // Hands the address unchanged to the handler registered for its scheme.
  virtual Status open_url(const std::string& url) = 0;
};

// The desktop's own handler lookup (never a shell).
std::shared_ptr<Opener> make_system_opener();

}  // namespace myrelbrook::platform
