// JSON answers written piece by piece: a list of steps through one writer, each writing a bounded part, so an
// answer of millions of points is sent while it is written and never exists whole. Writing every step at once
// gives the same text.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "server/http.h"

namespace zeph {

class JsonSteps {
 public:
  // A part written whole (keep it small: it is never split).
  JsonSteps& then(std::function<void(JsonWriter&)> part);
  // `count` parts by index, as many per piece as the piece has room for (the elements of a list).
  JsonSteps& each(std::size_t count, std::function<void(JsonWriter&, std::size_t)> element);

  // Another list's steps after these.
  JsonSteps& append(JsonSteps more);

  // The whole text at once.
  std::string render() &&;
  // A body that writes the steps as the transport asks for pieces; `keep` holds what the steps read.
  std::shared_ptr<BodyStream> stream(std::shared_ptr<const void> keep) &&;

 private:
  friend class JsonStepStream;
  struct Step {
    std::function<void(JsonWriter&)> part;
    std::function<void(JsonWriter&, std::size_t)> element;
    std::size_t count = 0;
  };
  std::vector<Step> steps_;
};

// The success envelope ({"status":"success","data":…,"message":null,"source":"zeph-cli","timestamp":…}) around the
// steps that write `data`, as a "200 application/json" answer whose body is streamed.
HttpResponse streamed_envelope(JsonSteps data, std::shared_ptr<const void> keep);

}  // namespace zeph
