/*
 * Unit tests for the install-folder rule, UTF-8 repair, data-root selection and environment
 * overrides, written mostly as tables of rows. Each table test builds a fake environment from a
 * map through env_of, so the code under test never reads the real process environment.
 * SCOPED_TRACE tags every row with its name so a failed expectation reports which case broke.
 */
#include <gtest/gtest.h>

#include <map>

#include "shell/data/data_root.h"
#include "shell/startup/environment_overrides.h"

using namespace myrelbrook;
using shell::DataRoot;

namespace {

// The map is moved into the lambda, so the returned lookup owns its data and outlives the caller's
// map. A missing name yields nullopt, which keeps "unset" distinct from a variable set to "".
shell::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace

// The rows show that only ASCII letters fold case, that a separator must follow the prefix (so the
// folder itself and longer sibling names fail), that an empty variable still takes part as the
// prefix "\\", and that ill-formed bytes on both sides match because each becomes U+FFFD.
TEST(ProgramFilesRule, WindowsStyleFolders) {
  struct Row {
    const char* name;
    const char* folder;
    std::map<std::string, std::string> env;
    bool under;
  };
  const std::vector<Row> rows = {
      {"ASCII case is ignored", "C:\\PROGRAM FILES\\Launcher", {{"ProgramFiles", "C:\\Program Files"}}, true},
      {"the folder itself is not under it", "C:\\Program Files", {{"ProgramFiles", "C:\\Program Files"}}, false},
      {"a longer sibling name does not match", "C:\\Program Files Extra\\L", {{"ProgramFiles", "C:\\Program Files"}},
       false},
      {"an empty variable gives the prefix \\", "\\\\server\\share\\L", {{"ProgramFiles", ""}}, true},
      {"an empty variable does not match a drive path", "C:\\L", {{"ProgramFiles", ""}}, false},
      {"unset variables are skipped", "D:\\Apps\\L", {{"ProgramW6432", "D:\\Apps"}}, true},
      {"the x86 folder is tried second",
       "C:\\Program Files (x86)\\L",
       {{"ProgramFiles", "C:\\Program Files"}, {"ProgramFiles(x86)", "C:\\Program Files (x86)"}},
       true},
      {"no variable set", "C:\\Program Files\\L", {}, false},
      {"no case folding beyond ASCII", "C:\\ПРОГРАММЫ\\L", {{"ProgramFiles", "C:\\программы"}}, false},
      {"exact non-ASCII matches", "C:\\Программы\\L", {{"ProgramFiles", "C:\\Программы"}}, true},
      {"ill-formed bytes compare as U+FFFD", "C:\\\xFF\\L", {{"ProgramFiles", "C:\\\xFE"}}, true},
      {"variable names are exact", "C:\\Program Files\\L", {{"PROGRAMFILES", "C:\\Program Files"}}, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(shell::lies_under_program_files(r.folder, env_of(r.env)), r.under);
  }
}

TEST(ProgramFilesRule, VariablesAreReadInOrderAndUnsetOnesSkipped) {
  std::vector<std::string> asked;
  // The lookup records every name it is asked for and answers unset each time. That lets the test
  // check that all three variables are queried in this order, even though none of them is set.
  auto env = [&](const std::string& name) -> std::optional<std::string> {
    asked.push_back(name);
    return std::nullopt;
  };
  EXPECT_FALSE(shell::lies_under_program_files("C:\\x", env));
  EXPECT_EQ(asked, (std::vector<std::string>{"ProgramFiles", "ProgramFiles(x86)", "ProgramW6432"}));
}

// An encoded surrogate gives one U+FFFD per byte, so three bytes become three replacements. A
// truncated two-byte prefix of a three-byte sequence gives a single replacement.
TEST(LossyUtf8, ReplacesIllFormedParts) {
  EXPECT_EQ(shell::lossy_utf8("abc"), "abc");
  EXPECT_EQ(shell::lossy_utf8("é"), "é");
  // The literal is split after \xFF because "\xFFb" would otherwise be read as one longer hex
  // escape.
  EXPECT_EQ(shell::lossy_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(shell::lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // encoded surrogate
  EXPECT_EQ(shell::lossy_utf8("\xE2\x82"), "\xEF\xBF\xBD");                            // cut short
}

// These paths are POSIX paths, so each backslash is an ordinary character and the parent folder
// ends at the last '/'. For example, "/srv/C:\\Program Files\\L/launcher" has the parent
// "/srv/C:\\Program Files\\L".
TEST(DataRoot, Decisions) {
  using P = std::filesystem::path;
  const Result<P> roaming = P("/home/u/.local/share");
  const Result<P> no_roaming = make_error("no home folder");
  const std::map<std::string, std::string> pf = {{"ProgramFiles", "/srv/C:\\Program Files"}};
  struct Row {
    const char* name;
    Result<P> exe;
    const char* kind;
    std::map<std::string, std::string> env;
    Result<P> roaming;
    std::string data_dir;  // path, or "!" + error text
    bool portable;
  };
  // Only MSI under Program Files counts as installed and gets the roaming folder joined with the
  // id; NSIS and unknown stay portable there. With ProgramFiles set to "/opt", the prefix "/opt\\"
  // does not match "/opt/apps". An executable with a relative parent or no parent gives
  // kInstallFolderNotFound, while "/launcher" gives "/".
  const std::vector<Row> rows = {
      {"NSIS under program files is portable", P("/srv/C:\\Program Files\\L/launcher"), "NSIS", pf, roaming,
       "/srv/C:\\Program Files\\L", true},
      {"unknown under program files is portable", P("/srv/C:\\Program Files\\L/launcher"), "unknown", pf, roaming,
       "/srv/C:\\Program Files\\L", true},
      {"MSI under program files is installed", P("/srv/C:\\PROGRAM FILES\\L/launcher"), "MSI", pf, roaming,
       "/home/u/.local/share/app.myrelbrook.launcher", false},
      {"MSI elsewhere is portable", P("/opt/launcher/launcher"), "MSI", pf, roaming, "/opt/launcher", true},
      {"MSI in the program-files folder itself is portable", P("/srv/C:\\Program Files/launcher"), "MSI", pf,
       roaming, "/srv/C:\\Program Files", true},
      {"a Linux folder never gets the backslash", P("/opt/apps/launcher"), "MSI", {{"ProgramFiles", "/opt"}},
       roaming, "/opt/apps", true},
      {"installed without a roaming folder", P("/srv/C:\\Program Files\\L/launcher"), "MSI", pf, no_roaming,
       "!no home folder", false},
      {"executable path unknown", make_error("No such file or directory"), "NSIS", {}, roaming,
       "!No such file or directory", false},
      {"relative parent", P("bin/launcher"), "NSIS", {}, roaming,
       std::string("!") + shell::kInstallFolderNotFound, false},
      {"no parent", P("launcher"), "NSIS", {}, roaming, std::string("!") + shell::kInstallFolderNotFound, false},
      {"root folder", P("/launcher"), "NSIS", {}, roaming, "/", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    DataRoot d = shell::decide_data_root(r.exe, r.kind, env_of(r.env), r.roaming, "app.myrelbrook.launcher");
    EXPECT_EQ(d.portable, r.portable);
    // A leading "!" marks an expected error, and substr(1) strips it. Both folders must then carry
    // the same error text.
    if (r.data_dir.starts_with("!")) {
      ASSERT_FALSE(d.data_dir.ok());
      ASSERT_FALSE(d.cache_dir.ok());
      EXPECT_EQ(d.data_dir.error(), r.data_dir.substr(1));
      EXPECT_EQ(d.cache_dir.error(), r.data_dir.substr(1));
    } else {
      ASSERT_TRUE(d.data_dir.ok());
      ASSERT_TRUE(d.cache_dir.ok());
      EXPECT_EQ(d.data_dir->native(), r.data_dir);
      // On success, the cache folder is always the data folder plus "cache".
      EXPECT_EQ(*d.cache_dir, P(r.data_dir) / "cache");
    }
  }
}

// The rows show that values are kept verbatim, including empty and padded ones. Only invalid UTF-8
// (a bad byte, the overlong C0 80, or an encoded surrogate) drops a value: the URL falls back to
// the default and the manager becomes nullopt. An empty manager stays an engaged empty string.
TEST(EnvironmentOverrides, Values) {
  const std::string fallback = std::string("https://") + MYRELBROOK_UPDATES_HOST;
  struct Row {
    const char* name;
    std::map<std::string, std::string> env;
    std::string url;
    std::optional<std::string> manager;
  };
  const std::vector<Row> rows = {
      {"unset", {}, fallback, std::nullopt},
      {"empty is kept",
       {{"MYRELBROOK_UPDATES_URL", ""}, {"MYRELBROOK_PACKAGE_MANAGER", ""}},
       "",
       std::string()},
      {"blank padding is kept",
       {{"MYRELBROOK_UPDATES_URL", "  https://u.example/ "}, {"MYRELBROOK_PACKAGE_MANAGER", " pacman "}},
       "  https://u.example/ ",
       " pacman "},
      {"not a URL is kept", {{"MYRELBROOK_UPDATES_URL", "nonsense"}}, "nonsense", std::nullopt},
      {"invalid UTF-8 is dropped",
       {{"MYRELBROOK_UPDATES_URL", "https://\xFF"}, {"MYRELBROOK_PACKAGE_MANAGER", "pac\xC0\x80"}},
       fallback,
       std::nullopt},
      {"an encoded surrogate is dropped",
       {{"MYRELBROOK_UPDATES_URL", "https://\xED\xA0\x80"}, {"MYRELBROOK_PACKAGE_MANAGER", "\xED\xBF\xBF"}},
       fallback,
       std::nullopt},
      {"non-ASCII is kept", {{"MYRELBROOK_PACKAGE_MANAGER", "пакман"}}, fallback, std::string("пакман")},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto o = shell::read_environment_overrides(env_of(r.env));
    EXPECT_EQ(o.updates_url, r.url);
    EXPECT_EQ(o.package_manager, r.manager);
  }
  EXPECT_FALSE(fallback.ends_with("/"));
  EXPECT_EQ(fallback.find('/', 8), std::string::npos);
}
