/*
 * Turns version text into three unsigned numbers plus lists of pre-release and build identifiers,
 * writes a version back as text, and orders two versions by precedence. parse cuts off build
 * metadata at the first '+', then the pre-release at the first '-' of what remains, and requires
 * exactly three dot-separated numbers in the rest. The helpers validate numbers and identifiers.
 * compare_precedence compares the three numbers, then the pre-release identifiers, and never reads
 * build.
 */
#include "update/semver.h"

namespace myrelbrook::update {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool numeric(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

bool parse_number(std::string_view s, std::uint64_t& out) {
  // numeric already refuses empty text, so "1..2" fails. This adds the no-leading-zero rule: "0"
  // passes, "01" fails.
  if (!numeric(s) || (s.size() > 1 && s[0] == '0')) return false;
  out = 0;
  for (char c : s) {
    // A value past the uint64 range fails instead of wrapping: 18446744073709551615 parses,
    // 18446744073709551616 fails.
    if (__builtin_mul_overflow(out, std::uint64_t{10}, &out) ||
        __builtin_add_overflow(out, static_cast<std::uint64_t>(c - '0'), &out)) {
      return false;
    }
  }
  return true;
}

bool split_identifiers(std::string_view s, bool pre, std::vector<std::string>& out) {
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // A leading, trailing or doubled dot yields an empty identifier, as does nothing after '-' or
    // '+'; each of these fails the whole parse.
    if (id.empty()) return false;
    for (char c : id) {
      if (!identifier_char(c)) return false;
    }
    // Only pre-release identifiers forbid leading zeros, and only when they are all digits: "01"
    // fails here but is kept in build, and "0a" passes in both.
    if (pre && numeric(id) && id.size() > 1 && id[0] == '0') return false;
    out.emplace_back(id);
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
  auto invalid = [&] { return make_error("invalid semantic version: " + std::string(text)); };
  SemVer v;
  std::string_view core = text;
  std::string_view build;
  std::string_view pre;
  bool has_build = false, has_pre = false;
  // Build is cut first, so a '-' after '+' stays in build: "1.0.0+x-y" has no pre-release and
  // build "x-y".
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  // The first dash ends the core, so "1.0.0-rc-1" has the pre-release identifier "rc-1", which
  // identifier_char accepts.
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre = true;
  }
  std::size_t d1 = core.find('.');
  if (d1 == std::string_view::npos) return invalid();
  std::size_t d2 = core.find('.', d1 + 1);
  if (d2 == std::string_view::npos || core.find('.', d2 + 1) != std::string_view::npos) return invalid();
  if (!parse_number(core.substr(0, d1), v.major) || !parse_number(core.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !parse_number(core.substr(d2 + 1), v.patch)) {
    return invalid();
  }
  if (has_pre && !split_identifiers(pre, true, v.pre)) return invalid();
  if (has_build && !split_identifiers(build, false, v.build)) return invalid();
  return v;
}

std::string SemVer::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  // Identifiers are stored verbatim, so a parsed version prints back as its input text.
  for (std::size_t k = 0; k < pre.size(); ++k) out += (k == 0 ? "-" : ".") + pre[k];
  for (std::size_t k = 0; k < build.size(); ++k) out += (k == 0 ? "+" : ".") + build[k];
  return out;
}

std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A pre-release has lower precedence than the release itself.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();
  // Reached only when both versions have pre-release identifiers; pairs are compared up to the
  // shorter list.
  for (std::size_t k = 0; k < a.pre.size() && k < b.pre.size(); ++k) {
    const std::string& x = a.pre[k];
    const std::string& y = b.pre[k];
    const bool nx = numeric(x), ny = numeric(y);
    if (nx && ny) {
      // With no leading zeros, which parse guarantees, a shorter digit string is the smaller
      // number: "9" < "10". Equal lengths then compare as text, with no overflow for long numbers.
      if (x.size() != y.size()) return x.size() <=> y.size();
      if (auto c = x <=> y; c != 0) return c;
    } else if (nx != ny) {
      // A numeric identifier ranks below an alphanumeric one: "1" < "alpha".
      return nx ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x <=> y; c != 0) {
      return c;
    }
  }
  // Equal up to the shorter list, the longer list wins: "alpha" < "alpha.1".
  return a.pre.size() <=> b.pre.size();
}

}  // namespace myrelbrook::update
