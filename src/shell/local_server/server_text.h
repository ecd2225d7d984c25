#pragma once
// Texts exchanged with the local server's process: its readiness line, game
// markers, masked log lines, the exit report and the shutdown line.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace myrelbrook::shell {

// Without leading and trailing Unicode blanks (White_Space: tab, line
// breaks, the ordinary blank, NBSP, the other space characters).
std::string_view trim_unicode_blanks(std::string_view text);

// "MYRELBROOK_READY" + one blank + optional "+" + decimal digits of 1..65535
// (leading zeros allowed), after trimming; anything else is no port.
std::optional<std::uint16_t> parse_ready_line(std::string_view text);

// Every occurrence of `secret`, left to right without overlaps, becomes
// "[redacted]". An empty secret changes nothing.
std::string redact_secret(std::string_view text, std::string_view secret);

// How much of a masked piece may be logged now when the rest of its line
// follows: the last `hold` bytes (or more, back to a character boundary)
// wait for the next piece, so a secret cut in two is still masked.
std::size_t hold_back_point(std::string_view text, std::size_t hold = 31);

// "Launcher server exited: code=Some(1), signal=None"
std::string format_exit_report(std::optional<int> code, std::optional<int> signal);

// {"instanceId":"<id>","type":"shutdown"} and a line feed.
std::string shutdown_line(std::string_view instance_id);

enum class GameAction { None, Minimize, Restore };

// The game markers: a start marker while not in game minimises, an exit
// marker while in game restores; anything else does nothing.
GameAction game_action_for_line(bool& in_game, std::string_view text);

}  // namespace myrelbrook::shell
