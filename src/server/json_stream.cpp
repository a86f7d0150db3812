/*
 * Runs a list of writer callbacks in order and yields the JSON text they produce, either in pieces
 * or whole. JsonSteps only collects the steps; JsonStepStream walks them with one writer and one
 * buffer, remembering the step and element it reached between calls. Rendering drives that same
 * stream to its end, so both ways give the same text. The success envelope is itself a list of
 * steps, with the data's steps placed between its opening and closing parts.
 */
#include "server/json_stream.h"

#include <utility>

#include "base/ids.h"

namespace zeph {

JsonSteps& JsonSteps::then(std::function<void(JsonWriter&)> part) {
  steps_.push_back(Step{std::move(part), {}, 0});
  return *this;
}

JsonSteps& JsonSteps::each(std::size_t count, std::function<void(JsonWriter&, std::size_t)> element) {
  if (count > 0) steps_.push_back(Step{{}, std::move(element), count});
  return *this;
}

JsonSteps& JsonSteps::append(JsonSteps more) {
  for (auto& s : more.steps_) steps_.push_back(std::move(s));
  return *this;
}

class JsonStepStream final : public BodyStream {
 public:
  JsonStepStream(JsonSteps steps, std::shared_ptr<const void> keep)
      : steps_(std::move(steps.steps_)), keep_(std::move(keep)) {}

  // `want` is checked between parts, so a piece may run over it by the part that crossed it. The
  // call that finishes the last step returns false with text still in `out`, so the caller must
  // use `out` before it stops.
  bool next(std::string& out, std::size_t want) override {
    while (step_ < steps_.size() && text_.size() < want) {
      JsonSteps::Step& s = steps_[step_];
      if (s.part) {
        s.part(w_);
        ++step_;
        continue;
      }
      while (index_ < s.count && text_.size() < want) s.element(w_, index_++);
      // With a count of 5 and room for three elements, index_ stays at 3 and the next call goes on
      // from there.
      if (index_ == s.count) {
        ++step_;
        index_ = 0;
      }
    }
    if (out.empty())
      out.swap(text_);  // the caller's spare buffer becomes ours for the next piece
    else
      out.append(text_);
    text_.clear();
    return step_ < steps_.size();
  }

 private:
  std::vector<JsonSteps::Step> steps_;
  std::shared_ptr<const void> keep_;
  std::string text_;
  // Only ever appends to text_, so the text can be taken out between steps while its state stays right.
  JsonWriter w_{text_};
  std::size_t step_ = 0;
  std::size_t index_ = 0;
};

std::string JsonSteps::render() && {
  std::string out;
  JsonStepStream s(std::move(*this), nullptr);
  // No text reaches this size, so the first call runs every step.
  while (s.next(out, std::size_t(-1))) {
  }
  return out;
}

std::shared_ptr<BodyStream> JsonSteps::stream(std::shared_ptr<const void> keep) && {
  return std::make_shared<JsonStepStream>(std::move(*this), std::move(keep));
}

HttpResponse streamed_envelope(JsonSteps data, std::shared_ptr<const void> keep) {
  JsonSteps all;
  all.then([](JsonWriter& w) {
    w.begin_object();
    w.field("status", "success");
    w.key("data");
  });
  all.append(std::move(data));
  all.then([](JsonWriter& w) {
    w.key("message");
    w.null();
    w.field("source", "zeph-cli");
    w.field("timestamp", unix_seconds_now());
    w.end_object();
  });
  HttpResponse res = json_response(200, {});
  res.stream = std::move(all).stream(std::move(keep));
  return res;
}

}  // namespace zeph
