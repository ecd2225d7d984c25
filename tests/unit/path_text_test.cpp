/*
 * Checks the text-only path helpers under both Windows and POSIX rules: component-wise equality,
 * prefix tests and rebasing under a root, absolute-path detection, last-component replacement, and
 * UTF-8 validation with lossy repair. No file system is touched, so every result depends only on
 * the strings and the chosen style.
 */
#include "shell/data/path_text.h"

#include <gtest/gtest.h>

using namespace myrelbrook::shell::path_text;

namespace {
constexpr Style W = Style::Windows;
constexpr Style P = Style::Posix;
}  // namespace

TEST(PathText, ComparesComponentWise) {
  struct Case {
    Style style;
    const char* a;
    const char* b;
    bool equal;
  };
  // Under Windows rules the drive letter ignores case but components do not, either slash
  // separates, and a UNC \\srv\share differs from a rooted \srv\share. Under POSIX rules repeated
  // slashes collapse and a backslash is an ordinary character. In both styles a lone . component
  // and a trailing separator are ignored, while .. is kept as a name rather than resolved.
  const Case cases[] = {
      {W, R"(C:\L)", R"(c:\L)", true},
      {W, R"(C:\L\)", R"(C:/L)", true},
      {W, R"(C:\.\L\.)", R"(C:\L)", true},
      {W, R"(C:\L)", R"(C:\l)", false},
      {W, R"(C:\L\..\M)", R"(C:\M)", false},
      {W, R"(C:\L)", R"(D:\L)", false},
      {W, R"(C:\L)", R"(\L)", false},
      {W, R"(\\srv\share\x)", R"(//srv/share/x/)", true},
      {W, R"(\\srv\share)", R"(\srv\share)", false},
      {P, "/a/b", "/a/b/", true},
      {P, "/a/./b", "//a//b", true},
      {P, "/a/b", "a/b", false},
      {P, "/a/B", "/a/b", false},
      {P, "/a/../b", "/b", false},
      {P, "/a\\b", "/a/b", false},
  };
  // Each pair is checked in both orders, so equals must be symmetric.
  for (const auto& c : cases) {
    EXPECT_EQ(equals(c.a, c.b, c.style), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(equals(c.b, c.a, c.style), c.equal) << c.b << " vs " << c.a;
  }
}

TEST(PathText, StartsWithAndRebase) {
  struct Case {
    Style style;
    const char* path;
    const char* old_root;
    const char* new_root;
    const char* expected;  // nullptr: not under old_root
  };
  // Matching is per component, so L2 is not under L. The remainder after old_root is appended to
  // new_root in the new root's form, with . components and trailing separators dropped and .. kept
  // as written. A path equal to old_root maps to new_root itself, and a UNC root rebases onto a
  // drive root.
  const Case cases[] = {
      {W, R"(C:\L\jre\bin\java.exe)", R"(C:\L)", R"(D:\P)", R"(D:\P\jre\bin\java.exe)"},
      {W, R"(C:\L2\jre\bin\java.exe)", R"(C:\L)", R"(D:\P)", nullptr},
      {W, R"(c:/L/jre/java.exe)", R"(C:\L\)", R"(D:\P\)", R"(D:\P\jre\java.exe)"},
      {W, R"(C:\L\.\jre)", R"(C:\.\L)", R"(D:\P)", R"(D:\P\jre)"},
      {W, R"(C:\L)", R"(C:\L)", R"(D:\P)", R"(D:\P)"},
      {W, R"(C:\l\jre)", R"(C:\L)", R"(D:\P)", nullptr},
      {W, R"(\\srv\share\L\x)", R"(\\srv\share\L)", R"(C:\)", R"(C:\x)"},
      {P, "/home/u/L/jre/bin/java", "/home/u/L", "/data/P", "/data/P/jre/bin/java"},
      {P, "/home/u/L2/java", "/home/u/L", "/data/P", nullptr},
      {P, "/home/u/L/./x/", "/home/u/L/", "/data/P/", "/data/P/x"},
      {P, "/home/u/L/../x", "/home/u/L", "/p", "/p/../x"},
      {P, "/x", "/", "/p", "/p/x"},
      {P, "home/u/L/x", "/home/u/L", "/p", nullptr},
  };
  for (const auto& c : cases) {
    auto rebased = rebase(c.path, c.old_root, c.new_root, c.style);
    // starts_with must agree with whether rebase produced a value.
    EXPECT_EQ(starts_with(c.path, c.old_root, c.style), c.expected != nullptr) << c.path;
    if (c.expected == nullptr) {
      EXPECT_FALSE(rebased) << c.path;
    } else {
      EXPECT_EQ(rebased.value_or("<none>"), c.expected) << c.path;
    }
  }
}

TEST(PathText, AbsolutePaths) {
  struct Case {
    Style style;
    const char* path;
    bool absolute;
  };
  // A Windows path is absolute only with a drive plus a separator or with a UNC prefix, so C:x and
  // \x are not absolute. POSIX rules need a leading slash and treat C:\x as relative.
  const Case cases[] = {
      {W, R"(C:\x)", true},  {W, "c:/x", true},         {W, R"(\\srv\share)", true}, {W, "//srv/share", true},
      {W, "C:x", false},     {W, R"(\x)", false},       {W, "x", false},             {W, "", false},
      {P, "/x", true},       {P, "/", true},            {P, "x/y", false},           {P, "./x", false},
      {P, R"(C:\x)", false}, {P, "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_absolute(c.path, c.style), c.absolute) << c.path;
}

TEST(PathText, ReplaceLastComponent) {
  // A trailing separator or . is skipped when finding the last component; a bare root has none, so
  // the result is empty.
  EXPECT_EQ(replace_last_component("/r/old.a", "old.b", P), "/r/old.b");
  EXPECT_EQ(replace_last_component("/r/old.a/", "old.b", P), "/r/old.b");
  EXPECT_EQ(replace_last_component("/r/old.a/.", "old.b", P), "/r/old.b");
  EXPECT_EQ(replace_last_component(R"(C:\R\old.a)", "old.b", W), R"(C:\R\old.b)");
  EXPECT_FALSE(replace_last_component("/", "x", P));
  EXPECT_FALSE(replace_last_component(R"(C:\)", "x", W));
}

TEST(PathText, Utf8) {
  EXPECT_TRUE(is_utf8("plain/путь/漢字/\xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_utf8("bad\xFF"));
  EXPECT_FALSE(is_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_utf8("\xE2\x82"));          // cut short
  // lossy_utf8 swaps the bad byte for the encoded replacement character and leaves the surrounding
  // bytes and valid text as they are.
  EXPECT_EQ(lossy_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(lossy_utf8("путь"), "путь");
}
