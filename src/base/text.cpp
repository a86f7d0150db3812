// The elapsed-time form of the console lines and the quoting of the error line.
#include "base/text.h"

#include <fmt/format.h>

#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/unicode.h"

namespace zeph {

std::string format_elapsed(std::chrono::nanoseconds d) {
  // A monotonic clock never runs backwards; a negative span can only come from a caller's mix-up.
  const std::uint64_t total = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
  std::uint64_t whole, rest;
  const char* unit;
  int width;
  if (total >= 1'000'000'000) {
    whole = total / 1'000'000'000, rest = total % 1'000'000'000, width = 9, unit = "s";
  } else if (total >= 1'000'000) {
    whole = total / 1'000'000, rest = total % 1'000'000, width = 6, unit = "ms";
  } else if (total >= 1'000) {
    whole = total / 1'000, rest = total % 1'000, width = 3, unit = "\u00b5s";
  } else {
    whole = total, rest = 0, width = 0, unit = "ns";
  }
  std::string out = fmt::format("{}", whole);
  if (rest != 0) {
    std::string frac = fmt::format("{:0{}}", rest, width);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += unit;
  return out;
}

namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i, or returns -1 and advances one
// byte for a malformed sequence.
std::int32_t decode_utf8(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  const std::size_t len = utf8_sequence_length(s, i);
  if (len == 0) {
    ++i;
    return -1;
  }
  // The lead byte keeps 7 - len payload bits; each continuation byte adds six.
  std::int32_t cp = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

// Characters that would be invisible or would change the terminal's rendering: controls, separators other
// than the plain space, format characters, combining marks and variation selectors, private use and
// noncharacters. They are written as \u{..} so that the line shows exactly what the message holds.
bool needs_unicode_escape(std::int32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0xA0) || cp == 0xAD) return true;
  if (cp >= 0x300 && cp <= 0x36F) return true;                                      // combining diacritics
  if (cp == 0x61C || cp == 0x180E || cp == 0x1680) return true;                      // format, ogham space
  if (cp >= 0x1AB0 && cp <= 0x1AFF) return true;                                     // combining extended
  if (cp >= 0x1DC0 && cp <= 0x1DFF) return true;                                     // combining supplement
  if (cp >= 0x2000 && cp <= 0x200F) return true;                                     // spaces, zero widths, marks
  if (cp >= 0x2028 && cp <= 0x202F) return true;                                     // separators, embeddings
  if (cp >= 0x205F && cp <= 0x206F) return true;                                     // math space, invisibles
  if (cp >= 0x20D0 && cp <= 0x20FF) return true;                                     // combining for symbols
  if (cp == 0x3000 || cp == 0xFEFF) return true;                                     // ideographic space, BOM
  if (cp >= 0xE000 && cp <= 0xF8FF) return true;                                     // private use
  if (cp >= 0xFE00 && cp <= 0xFE0F) return true;                                     // variation selectors
  if (cp >= 0xFE20 && cp <= 0xFE2F) return true;                                     // combining half marks
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return true;                                     // annotation controls
  if ((cp & 0xFFFE) == 0xFFFE || (cp >= 0xFDD0 && cp <= 0xFDEF)) return true;        // noncharacters
  if (cp >= 0xE0000 && cp <= 0xE01EF) return true;                                   // tags, selectors supplement
  if (cp >= 0xF0000) return true;                                                    // supplementary private use
  return false;
}

}  // namespace

std::string quote_message(std::string_view message) {
  std::string out;
  out.reserve(message.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < message.size()) {
    const std::size_t start = i;
    const std::int32_t cp = decode_utf8(message, i);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (cp < 0) {
      // A byte that is not UTF-8 is shown as the replacement character, as a lossy text conversion would.
      out += "\uFFFD";
    } else if (needs_unicode_escape(cp)) {
      out += fmt::format("\\u{{{:x}}}", cp);
    } else {
      out.append(message.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

void write_log_lines(std::FILE* stream, std::string_view text) {
  // The stream's lock keeps other writers of the same stream (std::cout shares it) out between the flush and the
  // write; a pipe takes up to PIPE_BUF bytes atomically, a file any length, so one write keeps the lines whole.
  ::flockfile(stream);
  std::fflush(stream);
  const int fd = ::fileno(stream);
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a closed or full log loses its line rather than stopping the server
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  ::funlockfile(stream);
}

}  // namespace zeph
