// Runs one data-directory preparation in its own process:
//   prepare_data_dir_helper <data_dir> <portable 0|1> <identifier> [legacy]
// Exit 0 on success; the error text goes to standard error.
#include <cstdio>
#include <cstring>

#include "shell/data/data_dir.h"

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  std::optional<std::filesystem::path> legacy;
  if (argc > 4) legacy = argv[4];
  auto status = myrelbrook::shell::prepare_data_dir(argv[1], std::strcmp(argv[2], "1") == 0, argv[3], legacy);
  if (!status) {
    std::fprintf(stderr, "%s\n", status.error().c_str());
    return 1;
  }
  return 0;
}
