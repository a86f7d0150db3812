// The text that follows "Error: " when a command fails.
#include "base/error.h"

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

}  // namespace zeph
