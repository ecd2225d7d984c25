/*
 * Checks the text helpers from shell/local_server. These cover parsing the ready line into a port,
 * tracking game start and exit markers, redacting a secret, choosing where to hold back the tail
 * of a text, formatting the exit report and shutdown line, and lossy UTF-8 conversion. Each test
 * runs a table of inputs through one function and compares exact outputs, so a new case is a new
 * row.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/data/data_root.h"
#include "shell/local_server/server_text.h"

using namespace myrelbrook::shell;

// Accepted rows allow surrounding whitespace (including both multi-byte spaces), a trailing
// carriage return, one plus sign and any number of leading zeros. Refused rows require exactly one
// ASCII space after the keyword, a case-exact keyword at the start of the trimmed line, and ASCII
// digits only. The number must lie in 1 to 65535 without wrapping past 64 bits.
TEST(ReadyLine, AcceptedAndRefused) {
  const std::string nbsp = "\xC2\xA0";
  const std::string ideographic = "\xE3\x80\x80";
  struct Case {
    std::string line;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"MYRELBROOK_READY 8080", 8080},
      {"   MYRELBROOK_READY 8080  ", 8080},
      {"MYRELBROOK_READY 8080\r", 8080},
      {"\tMYRELBROOK_READY 8080\r\n", 8080},
      {nbsp + "MYRELBROOK_READY 8080" + nbsp, 8080},
      {ideographic + "MYRELBROOK_READY 8080" + ideographic, 8080},
      {"MYRELBROOK_READY +8080", 8080},
      {"MYRELBROOK_READY 08080", 8080},
      {"MYRELBROOK_READY " + std::string(26, '0') + "8080", 8080},  // 30 digits
      {"MYRELBROOK_READY 1", 1},
      {"MYRELBROOK_READY 65535", 65535},
      // refused
      {"MYRELBROOK_READY 0", std::nullopt},
      {"MYRELBROOK_READY 000", std::nullopt},
      {"MYRELBROOK_READY 65536", std::nullopt},
      {"MYRELBROOK_READY -8080", std::nullopt},
      {"MYRELBROOK_READY +", std::nullopt},
      {"MYRELBROOK_READY ++8080", std::nullopt},
      {"MYRELBROOK_READY  8080", std::nullopt},
      {"MYRELBROOK_READY\t8080", std::nullopt},
      {"MYRELBROOK_READY" + nbsp + "8080", std::nullopt},
      {"MYRELBROOK_READY 8080 now", std::nullopt},
      {"MYRELBROOK_READY 80 80", std::nullopt},
      {"MYRELBROOK_READY8080", std::nullopt},
      {"MYRELBROOK_READY", std::nullopt},
      {"MYRELBROOK_READY ", std::nullopt},
      {"myrelbrook_ready 8080", std::nullopt},
      {"XMYRELBROOK_READY 8080", std::nullopt},
      {"MYRELBROOK_READY 18446744073709551617", std::nullopt},  // past 64 bits
      {"MYRELBROOK_READY 18446744073709559080", std::nullopt},  // wraps to 8080 mod 2^64
      {"MYRELBROOK_READY 99999999999999999999999999999999999999", std::nullopt},
      {"MYRELBROOK_READY \xEF\xBC\x98\xEF\xBC\x90", std::nullopt},  // full-width digits
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ready_line(c.line), c.port) << c.line;
}

// game_action_for_line updates in_game through its reference. It returns Minimize only for a start
// while not in a game, Restore only for an exit while in one, and None otherwise. Lines are
// trimmed of surrounding whitespace but must otherwise match exactly.
TEST(GameMarkers, SequencesGiveActionsAndFlag) {
  using A = GameAction;
  struct Case {
    std::vector<std::string> lines;
    std::vector<A> actions;
    bool in_game;
  };
  const Case cases[] = {
      {{"MYRELBROOK_GAME_START"}, {A::Minimize}, true},
      {{"MYRELBROOK_GAME_START", "MYRELBROOK_GAME_START"}, {A::Minimize, A::None}, true},
      {{"MYRELBROOK_GAME_START", "MYRELBROOK_GAME_EXIT", "MYRELBROOK_GAME_EXIT"}, {A::Minimize, A::Restore, A::None}, false},
      {{"MYRELBROOK_GAME_EXIT"}, {A::None}, false},
      {{"  MYRELBROOK_GAME_START\r"}, {A::Minimize}, true},
      {{"MYRELBROOK_GAME_START now"}, {A::None}, false},
      {{"myrelbrook_game_start"}, {A::None}, false},
      {{"MYRELBROOK_GAME_START", "noise", "\xC2\xA0MYRELBROOK_GAME_EXIT"}, {A::Minimize, A::None, A::Restore}, false},
  };
  for (const auto& c : cases) {
    // in_game starts false for every case, so each sequence is judged from outside a game.
    bool in_game = false;
    std::vector<A> got;
    for (const auto& l : c.lines) got.push_back(game_action_for_line(in_game, l));
    EXPECT_EQ(got, c.actions) << c.lines.front();
    EXPECT_EQ(in_game, c.in_game) << c.lines.front();
  }
}

// Matches are replaced left to right without overlapping, so aaa with secret aa keeps its last a.
// Adjacent copies are each replaced. An empty text stays empty, and an empty secret leaves the
// text unchanged.
TEST(RedactSecret, ReplacesEveryOccurrence) {
  const std::string t(32, 'a');
  struct Case {
    std::string text;
    std::string secret;
    std::string expected;
  };
  const Case cases[] = {
      {"token=" + t, t, "token=[redacted]"},
      {t + " and " + t, t, "[redacted] and [redacted]"},
      {t + t, t, "[redacted][redacted]"},
      {"aaa", "aa", "[redacted]a"},
      {"nothing here", t, "nothing here"},
      {"", t, ""},
      {"x", "", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secret(c.text, c.secret), c.expected) << c.text;
}

// A 5-byte text gives 0, and a 40-byte text gives 9 (40 minus 31). In the third text the 2-byte é
// occupies bytes 8 and 9, so starting at 9 would split it and the point moves back to 8.
TEST(RedactSecret, HoldBackEndsOnACharacterBoundary) {
  EXPECT_EQ(hold_back_point("short"), 0u);
  EXPECT_EQ(hold_back_point(std::string(40, 'x')), 9u);
  // "é" (2 bytes) straddling the 31-byte mark: the hold starts before it.
  std::string text = std::string(8, 'x') + "\xC3\xA9" + std::string(30, 'y');
  EXPECT_EQ(text.size(), 40u);
  EXPECT_EQ(hold_back_point(text), 8u);
}

// The exit report prints each optional as Some(n) or None. The shutdown line is compact JSON with
// instanceId before type, ending in a newline.
TEST(ServerTexts, ExitReportAndShutdownLine) {
  EXPECT_EQ(format_exit_report(1, std::nullopt), "Launcher server exited: code=Some(1), signal=None");
  EXPECT_EQ(format_exit_report(std::nullopt, 9), "Launcher server exited: code=None, signal=Some(9)");
  EXPECT_EQ(format_exit_report(std::nullopt, std::nullopt), "Launcher server exited: code=None, signal=None");
  const std::string id = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(shutdown_line(id), "{\"instanceId\":\"0123456789abcdef0123456789abcdef\",\"type\":\"shutdown\"}\n");
}

// Valid UTF-8, including multi-byte characters, passes unchanged. The rows fix the count of r per
// fault: one for a stray byte or a truncated sequence, and one per byte for an encoded surrogate
// or an overlong form.
TEST(ServerTexts, LossyConversionReplacesInvalidSequences) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE2\x82", r},                  // truncated sequence: one replacement
      {"\xED\xA0\x80", r + r + r},      // encoded surrogate
      {"\xC0\xAF", r + r},              // overlong
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out);
}
