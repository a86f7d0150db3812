// The text that follows "Error: " when a command fails.
#include "base/error.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

#include "base/text.h"

namespace zeph {

std::string Error::describe() const {
  const char* name = nullptr;
  switch (kind) {
    case Kind::Message: return quote_message(message);
    case Kind::Io: name = "Io"; break;
    case Kind::Csv: name = "Csv"; break;
    // The number readers produce the float and the integer texts; name the one that failed.
    case Kind::Number: name = message.find("float") != std::string::npos ? "ParseFloat" : "ParseInt"; break;
    case Kind::Json: name = "Json"; break;
  }
  std::string out = name;
  out += '(';
  out += quote_message(message);
  out += ')';
  return out;
}

Error about_file(Error e, std::string_view path) {
  if (e.kind != Error::Kind::Io || path.empty() || e.message.find(path) != std::string::npos) return e;
  std::string message(path);
  message += ": ";
  message += e.message;
  e.message = std::move(message);
  return e;
}

bool is_out_of_memory(const std::exception& e) noexcept {
  if (dynamic_cast<const std::bad_alloc*>(&e)) return true;
  if (const auto* s = dynamic_cast<const std::system_error*>(&e))
    return s->code() == std::errc::resource_unavailable_try_again || s->code() == std::errc::not_enough_memory;
  // The thread pool reports a thread it could not start in its own words, the system's reason after them.
  const std::string_view what = e.what();
  return what.starts_with("pthread_create has failed") &&
         (what.ends_with(std::strerror(EAGAIN)) || what.ends_with(std::strerror(ENOMEM)));
}

Error out_of_memory_error() {
  return Error::msg("out of memory: the input is too large for this machine or malformed");
}

}  // namespace zeph
