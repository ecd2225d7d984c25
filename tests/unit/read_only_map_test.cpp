/*
 * Checks prefaulting of a read-only file mapping: a file of 'm' bytes is mapped with map_readonly
 * and prefault_readonly is asked to touch chosen ranges. A second test shrinks the file under a
 * live map and expects failed results where touching the lost pages would otherwise raise a
 * signal.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/update_files.h"
#include "support/temp_tree.h"

namespace myrelbrook::platform {
namespace {

namespace t = myrelbrook::test;

constexpr std::size_t kAlign = kPrefaultAlignment;

// Creates or truncates "content" in the scratch dir and fills it with `size` 'm' bytes from offset
// 0; failures are only EXPECTed, so the caller still gets the descriptor.
FileDescriptor file_of(const t::ScratchDir& dir, std::size_t size) {
  FileDescriptor file(::open((dir.path() / "content").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  EXPECT_TRUE(file.valid());
  const std::string bytes(size, 'm');
  EXPECT_TRUE(write_all_at(file, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, 0).ok());
  return file;
}

TEST(ReadOnlyMapPrefault, FillsRangesOfTheMapAndRefusesOthers) {
  t::ScratchDir dir;
  // Three aligned blocks plus 100 bytes, so the last block is partial and the file end is
  // unaligned.
  const std::size_t size = 3 * kAlign + 100;
  FileDescriptor file = file_of(dir, size);
  auto map = map_readonly(file);
  ASSERT_TRUE(map.ok());
  advise_sequential(*map);
  struct Case {
    std::size_t offset;
    std::size_t length;
    bool ok;
  };
  // An unaligned start is refused, as is any range running past the end; a zero length passes at
  // offset 0 but fails at `size`.
  const Case cases[] = {
      {0, size, true},          {kAlign, 2 * kAlign, true}, {3 * kAlign, 100, true}, {size, 0, false},
      {0, 0, true},             {1, 10, false},             {kAlign, size, false},   {4 * kAlign, 1, false},
  };
  for (const auto& c : cases) {
    auto filled = prefault_readonly(*map, c.offset, c.length);
    EXPECT_EQ(filled.ok(), c.ok) << c.offset << "+" << c.length;
  }
  EXPECT_EQ(map->bytes()[size - 1], 'm');
}

// Touching a mapped page past the end of a file that shrank raises SIGBUS;
// the prefault reports it instead.
TEST(ReadOnlyMapPrefault, ReportsAFileThatShrankUnderTheMap) {
  t::ScratchDir dir;
  FileDescriptor file = file_of(dir, 4 * kAlign);
  auto map = map_readonly(file);
  ASSERT_TRUE(map.ok());
  // The map still spans four blocks, but only the first stays backed by the file.
  ASSERT_EQ(::ftruncate(file.get(), static_cast<off_t>(kAlign)), 0);
  EXPECT_TRUE(prefault_readonly(*map, 0, kAlign).ok());
  // Any range reaching past the new end fails, whether it starts there or covers the whole map.
  EXPECT_FALSE(prefault_readonly(*map, kAlign, kAlign).ok());
  EXPECT_FALSE(prefault_readonly(*map, 0, 4 * kAlign).ok());
}

}  // namespace
}  // namespace myrelbrook::platform
