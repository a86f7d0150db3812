// The stored form of a trained Q network: sizes, flat row-major weight lists, the observation window and the
// reward it was trained with. Reinforcement-learning reports carry it; evaluation and live signals rebuild from it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace zeph {

struct RlModel {
  std::uint64_t n_in = 0;
  std::uint64_t n_h = 0;
  std::uint64_t n_out = 0;
  std::vector<double> w1;  // n_h x n_in, w1[j * n_in + i]
  std::vector<double> b1;  // n_h
  std::vector<double> w2;  // n_out x n_h, w2[k * n_h + j]
  std::vector<double> b2;  // n_out
  std::uint64_t window_size = 0;
  std::string reward_type;  // free text; interpreted only when a model is evaluated

  RlModel clone() const { return *this; }

  // A hand-edited store can hold lists that disagree with the sizes; such a model must not be evaluated.
  bool sizes_match() const {
    std::uint64_t a = 0, b = 0;
    if (__builtin_mul_overflow(n_h, n_in, &a) || __builtin_mul_overflow(n_out, n_h, &b)) return false;
    return w1.size() == a && b1.size() == n_h && w2.size() == b && b2.size() == n_out;
  }

  bool operator==(const RlModel&) const = default;
};

// A weight written as null (it was not finite) reads back as NaN, so the report that carries the model stays
// readable; sizes_match and the evaluation decide what such a model is good for.
template <>
struct JsonRecord<RlModel> {
  static constexpr std::string_view name = "RlModel";
  static constexpr auto fields = std::make_tuple(
      json_field("n_in", &RlModel::n_in), json_field("n_h", &RlModel::n_h), json_field("n_out", &RlModel::n_out),
      json_field("w1", &RlModel::w1, JsonNullAsNaN), json_field("b1", &RlModel::b1, JsonNullAsNaN),
      json_field("w2", &RlModel::w2, JsonNullAsNaN), json_field("b2", &RlModel::b2, JsonNullAsNaN),
      json_field("window_size", &RlModel::window_size), json_field("reward_type", &RlModel::reward_type));
  static constexpr JsonForms forms = JsonForms::ObjectOrArray;
};

inline void write_json(JsonWriter& w, const RlModel& m) {
  w.begin_object();
  w.field("n_in", m.n_in);
  w.field("n_h", m.n_h);
  w.field("n_out", m.n_out);
  w.field("w1", m.w1);
  w.field("b1", m.b1);
  w.field("w2", m.w2);
  w.field("b2", m.b2);
  w.field("window_size", m.window_size);
  w.field("reward_type", m.reward_type);
  w.end_object();
}

}  // namespace zeph
