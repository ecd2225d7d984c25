#pragma once
// The program's entry: assembles the application and hands the main thread
// to the desktop layer's loop.

namespace myrelbrook::shell {

// Returns only when the application cannot be built, with the exit code.
[[nodiscard]] int run_app();

}  // namespace myrelbrook::shell
