#pragma once
// A temporary folder removed with its contents at the end of a test, and
// helpers to fill and compare file trees.
#include <filesystem>
#include <map>
#include <string>

namespace myrelbrook::test {

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Writes a file, creating its parents.
void write_file(const std::filesystem::path& p, const std::string& content);
std::string read_file(const std::filesystem::path& p);

// Relative path -> "d" for a folder, "l:<target>" for a link, "f<mode>:<content>"
// for a file, "o" for anything else. Links are not followed.
std::map<std::string, std::string> snapshot(const std::filesystem::path& root);

// Names in `dir` that begin with `prefix`.
int count_prefixed(const std::filesystem::path& dir, const std::string& prefix);

}  // namespace myrelbrook::test
