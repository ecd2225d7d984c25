// Time of a portable data folder's first preparation from a legacy folder,
// with and without making the copy durable:
//   none        no sync at all (the preparation as it was before);
//   syncfs      what the launcher does: one syncfs of the copied tree, the
//               data folder synced after the renames, the lock file after the mark;
//   fsync-each  the same, but the tree made durable by an fsync of every
//               copied file and folder instead of syncfs.
// Usage: bench_migration WORK_DIR [ROUNDS]. WORK_DIR must be on a real disk
// (not tmpfs). Everything dirty is written back before each timed run, so a
// run does not pay for the one before it.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "shell/data/data_dir.h"

namespace fs = std::filesystem;
using myrelbrook::Status;
using myrelbrook::make_error;
using myrelbrook::platform::PosixFileSystem;
using myrelbrook::platform::system_error_text;

namespace {

class NoSyncFs : public PosixFileSystem {
 public:
  Status sync_tree(const fs::path&) override { return {}; }
  Status sync_directory(const fs::path&) override { return {}; }
  myrelbrook::Result<std::unique_ptr<myrelbrook::platform::LockFile>> open_lock_file(const fs::path& p) override {
    auto real = PosixFileSystem::open_lock_file(p);
    if (!real) return real;
    return std::unique_ptr<myrelbrook::platform::LockFile>(std::make_unique<Lock>(std::move(*real)));
  }

 private:
  class Lock : public myrelbrook::platform::LockFile {
   public:
    explicit Lock(std::unique_ptr<myrelbrook::platform::LockFile> real) : real_(std::move(real)) {}
    Status lock_exclusive() override { return real_->lock_exclusive(); }
    myrelbrook::Result<std::uint64_t> length() override { return real_->length(); }
    Status set_length(std::uint64_t length) override { return real_->set_length(length); }
    Status sync() override { return {}; }

   private:
    std::unique_ptr<myrelbrook::platform::LockFile> real_;
  };
};

Status fsync_path(const fs::path& p, int flags) {
  int fd = ::open(p.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return make_error(system_error_text(errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return make_error(system_error_text(err));
  return {};
}

// Every file, then every folder bottom-up, each fsynced on its own.
class FsyncEachFs : public PosixFileSystem {
 public:
  Status sync_tree(const fs::path& dir) override {
    std::vector<fs::path> folders{dir};
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (e.is_directory()) {
        folders.push_back(e.path());
      } else if (auto s = fsync_path(e.path(), O_RDONLY); !s) {
        return s;
      }
    }
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
      if (auto s = fsync_path(*it, O_RDONLY | O_DIRECTORY); !s) return s;
    }
    return {};
  }
};

void write_bytes(const fs::path& p, std::size_t size, std::mt19937_64& rng) {
  fs::create_directories(p.parent_path());
  std::string data(size, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

struct Tree {
  const char* name;
  int files;
  std::size_t total;  // bytes
  int per_folder;
};

// Files of random sizes adding up to about `total`, `per_folder` to a folder,
// folders two levels deep, a settings file pointing at the game folder.
void make_legacy(const fs::path& legacy, const Tree& tree) {
  std::mt19937_64 rng(42);
  const std::size_t mean = tree.total / static_cast<std::size_t>(tree.files);
  std::uniform_int_distribution<std::size_t> size(mean / 4, mean * 7 / 4);
  for (int i = 0; i < tree.files; ++i) {
    int folder = i / tree.per_folder;
    fs::path p = legacy / "instances" / ("build" + std::to_string(folder / 10)) / ("world" + std::to_string(folder)) /
                 ("file" + std::to_string(i) + ".dat");
    write_bytes(p, size(rng), rng);
  }
  std::ofstream(legacy / "settings.json")
      << "{\"gameRoot\": \"" << (legacy / "instances").string() << "\", \"javaPath\": \"/usr/bin/java\"}";
}

double run_once(const fs::path& work, const fs::path& legacy, myrelbrook::platform::FileSystem& filesystem) {
  const fs::path data = work / "portable";
  fs::remove_all(data);
  ::sync();
  auto start = std::chrono::steady_clock::now();
  Status s = myrelbrook::shell::prepare_data_dir(data, true, myrelbrook::shell::kCurrentIdentifier, legacy, filesystem);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!s) {
    std::fprintf(stderr, "preparation failed: %s\n", s.error().c_str());
    std::exit(1);
  }
  return seconds;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Each tree's figures as soon as they are measured, also into a pipe (./scripts/bench).
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s WORK_DIR [ROUNDS]\n", argv[0]);
    return 2;
  }
  const fs::path work = fs::absolute(argv[1]);
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const Tree trees[] = {
      {"300 files, 12 MiB", 300, 12u << 20, 30},
      {"20,000 small files", 20000, 40u << 20, 100},
  };
  NoSyncFs none;
  PosixFileSystem chosen;
  FsyncEachFs each;
  const std::vector<std::pair<const char*, myrelbrook::platform::FileSystem*>> variants = {
      {"none", &none}, {"syncfs", &chosen}, {"fsync-each", &each}};

  for (const auto& tree : trees) {
    const fs::path dir = work / "tree";
    fs::remove_all(dir);
    const fs::path legacy = dir / "roaming" / myrelbrook::shell::kOldIdentifier;
    make_legacy(legacy, tree);
    std::map<std::string, std::vector<double>> times;
    for (int round = 0; round < rounds; ++round) {
      // Alternating, so that a busy moment of the machine hits every variant alike.
      for (const auto& [name, filesystem] : variants) times[name].push_back(run_once(dir, legacy, *filesystem));
    }
    const double base = median(times["none"]);
    std::printf("%s (%d rounds, median):\n", tree.name, rounds);
    for (const auto& [name, filesystem] : variants) {
      const double m = median(times[name]);
      std::printf("  %-11s %8.3f s  %5.2fx\n", name, m, m / base);
    }
    std::printf("  durability cost (syncfs / none): %.2fx%s\n", median(times["syncfs"]) / base,
                tree.files == 20000 ? " (goal: at most 1.5x)" : "");
    fs::remove_all(dir);
  }
  return 0;
}
