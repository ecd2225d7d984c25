// verify_release_descriptor over fuzzed release replies with the key run.sh makes.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "config/native_context.h"
#include "update/base64_text.h"
#include "update/release_descriptor.h"
#include "update/strict_json.h"

using namespace myrelbrook;

namespace {

// Set once in LLVMFuzzerInitialize and reused by every run. Each run replaces only the release's
// raw_json.
config::NativeContext* g_context = nullptr;
update::UpdateRelease* g_release = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::ifstream in(MYRELBROOK_FUZZ_KEY_DIR "/fuzz.pub", std::ios::binary);
  std::ostringstream key;
  key << in.rdbuf();
  static config::NativeContext context;
  // The file's raw bytes are base64-encoded into updater_public_key.
  context.updater_public_key = update::encode_base64(key.str());
  static update::UpdateRelease release;
  release.version = "0.6.3";
  release.download_url = *base::WebUrl::parse("https://downloads.example/launcher/0.6.3/setup");
  g_context = &context;
  g_release = &release;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Only replies the strict parser accepts reach the verifier.
  auto reply = update::parse_strict_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!reply) return 0;
  g_release->raw_json = std::move(reply).value();
  // The result is discarded, so a run fails only if verification crashes.
  auto checked = update::verify_release_descriptor(*g_release, "stable", update::UpdateTarget{"linux", "x86_64"},
                                                   *g_context);
  (void)checked;
  return 0;
}
