// The error value that travels up to the command or handler that reports it.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace zeph {

struct Error {
  // Message: the program's own text. The other kinds carry a library's or the system's text.
  enum class Kind { Message, Io, Csv, Number, Json };
  Kind kind = Kind::Message;
  std::string message;

  static Error msg(std::string m) { return {Kind::Message, std::move(m)}; }
  static Error io(std::string m) { return {Kind::Io, std::move(m)}; }
  static Error csv(std::string m) { return {Kind::Csv, std::move(m)}; }
  static Error number(std::string m) { return {Kind::Number, std::move(m)}; }
  static Error json(std::string m) { return {Kind::Json, std::move(m)}; }

  // What follows "Error: " on the command line: the quoted message for our own texts, a structured
  // description naming the kind for the others (Io("No such file or directory (os error 2)")).
  std::string describe() const;
};

// The error naming the file it is about: an I/O error from the system says what went wrong but not with which
// file, and a command reads several. Other kinds, and texts that already name the file, stay as they are.
Error about_file(Error e, std::string_view path);

// Whether `e` says the process ran out of memory: an allocation that failed, or a thread that could not be started
// (its stack is memory too; under an address-space cap that is how memory runs out first).
bool is_out_of_memory(const std::exception& e) noexcept;
// The one text a command that ran out of memory ends with.
Error out_of_memory_error();

}  // namespace zeph
