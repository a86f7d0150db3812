// Console texts shared by every command: the elapsed-time form and the quoting of the error line.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

namespace zeph {

// Largest of s, ms, µs, ns with a non-zero whole part, then the remainder's digits without trailing zeros:
// 1.5s, 12.034567ms, 850µs, 0ns.
std::string format_elapsed(std::chrono::nanoseconds d);

// The message in double quotes, with \" \\ and control characters escaped (\n, \r, \t, \0, else \u{1b}).
std::string quote_message(std::string_view message);

// Writes `text` (one or more whole lines, ending in a newline) to the stream in one system call after flushing what
// the stream buffered, so lines of concurrent requests never interleave in a log file or a pipe.
void write_log_lines(std::FILE* stream, std::string_view text);

}  // namespace zeph
