/*
 * ScratchDir owns a folder made with mkdtemp and deletes it, with its contents, on destruction.
 * The free functions write, read, snapshot and count files, so a test can compare two whole trees
 * by comparing their snapshot maps.
 */
#include "support/temp_tree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace myrelbrook::test {

ScratchDir::ScratchDir() {
  std::string templ = (fs::temp_directory_path() / "myrelbrook-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX inside the buffer, so the string already holds the final path.
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // Make read-only leftovers removable.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Adding owner permissions to each real folder lets remove_all delete entries inside folders a
    // test made read-only; links are skipped so nothing outside the tree changes.
    if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  // A missing root gives an empty map; symlink_status makes a dangling link at the root count as
  // present.
  if (!fs::exists(fs::symlink_status(root))) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    auto st = it->symlink_status();
    if (fs::is_symlink(st)) {
      out[rel] = "l:" + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(st)) {
      out[rel] = "d";
    } else if (fs::is_regular_file(st)) {
      struct stat s {};
      ::lstat(it->path().c_str(), &s);
      // Mode bits are written in decimal, so a file with mode 0644 is recorded as "f420:" followed
      // by its bytes.
      out[rel] = "f" + std::to_string(s.st_mode & 07777) + ":" + read_file(it->path());
    } else {
      out[rel] = "o";
    }
  }
  return out;
}

int count_prefixed(const fs::path& dir, const std::string& prefix) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    // A folder that cannot be listed leaves the error code set and counts as 0.
    if (e.path().filename().string().starts_with(prefix)) ++n;
  }
  return n;
}

}  // namespace myrelbrook::test
