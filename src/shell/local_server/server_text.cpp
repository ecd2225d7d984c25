/*
 * Text helpers for the server's output: UTF-8-aware trimming, readiness-line parsing, secret
 * masking, cut points for held tails, the exit report, the shutdown line and game-marker state.
 * scan checks one UTF-8 sequence; sequence_length and decode build on it so trim_unicode_blanks
 * steps over whole blank characters at both ends. parse_ready_line and game_action_for_line
 * compare the trimmed text.
 */
#include "shell/local_server/server_text.h"

#include <nlohmann/json.hpp>

namespace myrelbrook::shell {

namespace {

constexpr std::string_view kReadyPrefix = "MYRELBROOK_READY ";

struct Scan {
  std::size_t length;  // of the sequence, or of its maximal bad prefix
  bool valid;
};

// The UTF-8 sequence at `i`: well-formed (shortest form, no surrogates, at
// most U+10FFFF) or the bytes that one replacement character stands for.
Scan scan(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return {1, true};
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0, C1 and F5 to FF never start a sequence. For E0, ED, F0 and F4 the second byte's range is
  // narrowed to rule out overlong forms, surrogates and code points above U+10FFFF; for example,
  // ED A0 is rejected at its second byte.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {1, false};
  }
  // A bad second byte gives length 1; a bad later byte gives the bytes so far, so E2 82 followed
  // by 'A' gives {2, false}.
  if (i + 1 >= s.size() || b(i + 1) < lo || b(i + 1) > hi) return {1, false};
  for (std::size_t k = 2; k < n; ++k) {
    if (i + k >= s.size() || (b(i + k) & 0xC0) != 0x80) return {k, false};
  }
  return {n, true};
}

std::size_t sequence_length(std::string_view s, std::size_t i) {
  Scan r = scan(s, i);
  // Zero means the bytes at i are not one well-formed character.
  return r.valid ? r.length : 0;
}

// The code point of a well-formed sequence.
char32_t decode(std::string_view s, std::size_t i, std::size_t n) {
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (n) {
    case 1: return b(0);
    // For example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool is_blank(char32_t c) {
  // The set is the Unicode White_Space characters.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trim_unicode_blanks(std::string_view text) {
  // Leading: step over whole blank characters.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t n = sequence_length(text, start);
    // A malformed byte ends the leading trim, as a non-blank would.
    if (n == 0 || !is_blank(decode(text, start, n))) break;
    start += n;
  }
  // Trailing: find the start of each last character.
  std::size_t end = text.size();
  while (end > start) {
    std::size_t begin = end - 1;
    while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80 && end - begin < 4) --begin;
    std::size_t n = sequence_length(text, begin);
    if (n != end - begin || !is_blank(decode(text, begin, n))) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

std::optional<std::uint16_t> parse_ready_line(std::string_view text) {
  std::string_view t = trim_unicode_blanks(text);
  // The prefix has exactly one space and is matched after trimming, so blanks around the line are
  // allowed.
  if (t.substr(0, kReadyPrefix.size()) != kReadyPrefix) return std::nullopt;
  t.remove_prefix(kReadyPrefix.size());
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    // Saturate above the range: any number of digits, no overflow.
    value = value > 65535 ? value : value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::string redact_secret(std::string_view text, std::string_view secret) {
  // An empty secret would match at every position, so the text is returned unchanged.
  if (secret.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    std::size_t found = text.find(secret, pos);
    if (found == std::string_view::npos) break;
    out.append(text.substr(pos, found - pos));
    out.append("[redacted]");
    // The search resumes after the match, so overlapping occurrences are not replaced twice.
    pos = found + secret.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::size_t hold_back_point(std::string_view text, std::size_t hold) {
  // A text no longer than hold gives 0, and all of it is held.
  if (text.size() <= hold) return 0;
  std::size_t cut = text.size() - hold;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

std::string format_exit_report(std::optional<int> code, std::optional<int> signal) {
  auto show = [](std::optional<int> v) { return v ? "Some(" + std::to_string(*v) + ")" : std::string("None"); };
  return "Launcher server exited: code=" + show(code) + ", signal=" + show(signal);
}

std::string shutdown_line(std::string_view instance_id) {
  // Keys in sorted order: instanceId, type.
  nlohmann::ordered_json line;
  line["instanceId"] = std::string(instance_id);
  line["type"] = "shutdown";
  // ordered_json keeps the insertion order. The compact dump replaces invalid UTF-8 in the id
  // instead of throwing, then a line break ends the line.
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

GameAction game_action_for_line(bool& in_game, std::string_view text) {
  std::string_view t = trim_unicode_blanks(text);
  // Each marker acts only on a change of state; a second start marker during a game gives None.
  if (t == "MYRELBROOK_GAME_START" && !in_game) {
    in_game = true;
    return GameAction::Minimize;
  }
  if (t == "MYRELBROOK_GAME_EXIT" && in_game) {
    in_game = false;
    return GameAction::Restore;
  }
  return GameAction::None;
}

}  // namespace myrelbrook::shell
