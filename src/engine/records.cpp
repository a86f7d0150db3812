// JSON forms of the backtest records.
#include "engine/records.h"

#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <type_traits>

#include "base/json_writer.h"
#include "base/number_text.h"
#include "base/thread_start.h"

namespace zeph {

namespace {

struct ExitReasonNames {
  std::string_view name;
  std::string_view event_name;
};

// In the members' order.
constexpr std::array<ExitReasonNames, 12> kExitReasonNames = {{{"None", "none"},
                                                                 {"TakeProfit", "take_profit"},
                                                                 {"StopLoss", "stop_loss"},
                                                                 {"Signal", "signal"},
                                                                 {"EndOfData", "end_of_data"},
                                                                 {"StrategyExit", "strategy_exit"},
                                                                 {"MaxBarsReached", "max_bars_reached"},
                                                                 {"MaxTimeReached", "max_time_reached"},
                                                                 {"NightExit", "night_exit"},
                                                                 {"MaxDrawdown", "max_drawdown"},
                                                                 {"MinProfitReached", "min_profit_reached"},
                                                                 {"MaxHoldTime", "max_hold_time"}}};

const ExitReasonNames& names_of(ExitReason r) noexcept {
  const auto i = static_cast<std::size_t>(r);
  return i < kExitReasonNames.size() ? kExitReasonNames[i] : kExitReasonNames[0];
}

}  // namespace

std::string_view exit_reason_name(ExitReason r) noexcept { return names_of(r).name; }

std::string_view exit_reason_event_name(ExitReason r) noexcept { return names_of(r).event_name; }

void write_json(JsonWriter& w, ExitReason r) { w.value(exit_reason_name(r)); }

void write_json(JsonWriter& w, const Bar& b) {
  w.begin_object();
  w.field("timestamp", b.timestamp);
  w.field("open", b.open);
  w.field("high", b.high);
  w.field("low", b.low);
  w.field("close", b.close);
  w.field("volume", b.volume);
  w.end_object();
}

void write_json(JsonWriter& w, const TradeResult& t) {
  w.begin_object();
  w.field("entry_time", t.entry_time);
  w.field("exit_time", t.exit_time);
  w.field("entry_price", t.entry_price);
  w.field("exit_price", t.exit_price);
  w.field("side", t.side);
  w.field("pnl", t.pnl);
  w.field("returns", t.returns);
  w.key("exit_reason");
  write_json(w, t.exit_reason);
  w.field("contract_size", t.contract_size);
  w.field("quantity", t.quantity);
  w.field("commission_amount", t.commission_amount);
  w.field("take_profit", t.take_profit);
  w.field("stop_loss", t.stop_loss);
  w.end_object();
}

void write_json(JsonWriter& w, const DrawdownPoint& p) {
  w.begin_object();
  w.field("timestamp", p.timestamp);
  w.field("drawdown", p.drawdown);
  w.end_object();
}

void write_json(JsonWriter& w, const DailyReturn& d) {
  w.begin_object();
  w.field("date", d.date);
  w.field("return_pct", d.return_pct);
  w.end_object();
}

namespace {

// Calls the drain between two elements of a long list once the text has grown past a piece.
struct PieceDrain {
  std::string* text = nullptr;
  std::size_t piece = 0;
  const std::function<void()>* drain = nullptr;

  void check() const {
    if (drain != nullptr && text->size() >= piece) (*drain)();
  }
};

template <class T>
void list_field(JsonWriter& w, std::string_view key, const std::vector<T>& list, const PieceDrain& d) {
  w.key(key);
  w.begin_array();
  for (const T& e : list) {
    w.value(e);
    d.check();
  }
  w.end_array();
}

void append_element(std::string& text, double v, const std::string&) { append_json_float(text, v); }
void append_element(std::string& text, std::int64_t v, const std::string&) {
  char buf[24];
  text.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
}
// `frame`: the text around a point's two numbers, split at '\0' (see point_frame).
void append_element(std::string& text, const DrawdownPoint& p, const std::string& frame) {
  const std::size_t first = frame.find('\0'), second = frame.find('\0', first + 1);
  text.append(frame, 0, first);
  append_element(text, p.timestamp, frame);
  text.append(frame, first + 1, second - first - 1);
  append_json_float(text, p.drawdown);
  text.append(frame, second + 1, std::string::npos);
}

// What the writer puts around a drawdown point's two numbers at this depth, with '\0' where they go.
std::string point_frame(const JsonWriter& w) {
  const bool pretty = w.layout() == JsonLayout::Pretty;
  // Built by appending: g++ 12 warns, wrongly, on the inlined copies of `"\n" + std::string(n, ' ')`.
  std::string inner, outer;
  if (pretty) {
    inner.append(1, '\n').append((w.depth() + 1) * 2, ' ');
    outer.append(1, '\n').append(w.depth() * 2, ' ');
  }
  const char* colon = pretty ? ": " : ":";
  std::string frame = "{" + inner + "\"timestamp\"" + colon;
  frame += '\0';
  frame += "," + inner + "\"drawdown\"" + colon;
  frame += '\0';
  frame += outer + "}";
  return frame;
}

// The long lists of a result written a piece at a time: every element after the first is formatted straight into
// the text, with the separator the writer would put before it, instead of token by token through the writer.
template <class T>
void long_list_field(JsonWriter& w, std::string_view key, const std::vector<T>& list, const PieceDrain& d) {
  if (d.drain == nullptr || list.empty()) return list_field(w, key, list, d);
  w.key(key);
  w.begin_array();
  w.value(list.front());  // the writer now knows the list has a member
  std::string& text = *d.text;
  const std::string separator =
      w.layout() == JsonLayout::Pretty ? ",\n" + std::string(w.depth() * 2, ' ') : std::string(",");
  const std::string frame = point_frame(w);
  for (std::size_t i = 1; i < list.size(); ++i) {
    text.append(separator);
    append_element(text, list[i], frame);
    d.check();
  }
  w.end_array();
}

// The document's members in order; `list(key, vector)` writes each list member.
template <class ListField>
void write_result_members(JsonWriter& w, const BacktestResult& r, ListField&& list) {
  w.begin_object();
  w.field("initial_capital", r.initial_capital);
  w.field("final_capital", r.final_capital);
  w.field("total_return", r.total_return);
  w.field("total_trades", r.total_trades);
  w.field("winning_trades", r.winning_trades);
  w.field("losing_trades", r.losing_trades);
  list("equity_curve", r.equity_curve);
  list("equity_curve_timestamps", r.equity_curve_timestamps);
  list("trades", r.trades);
  w.field("metrics", r.metrics);
  w.field("trade_analysis", r.trade_analysis);
  w.field("total_commission", r.total_commission);
  list("drawdown_series", r.drawdown_series);
  list("daily_returns", r.daily_returns);
  w.end_object();
}

void write_result(JsonWriter& w, const BacktestResult& r, const PieceDrain& d) {
  write_result_members(w, r, [&](std::string_view key, const auto& list) {
    using T = typename std::decay_t<decltype(list)>::value_type;
    if constexpr (std::is_same_v<T, TradeResult> || std::is_same_v<T, DailyReturn>) {
      list_field(w, key, list, d);
    } else {
      long_list_field(w, key, list, d);
    }
  });
}

// ---- streamed, with the long lists formatted in parallel blocks ----

// The text a writer puts around the values of one list element after the first (its separator included), taken
// from the writer itself: an element is written with a marker in place of each value and cut at the markers.
struct ElementFrame {
  // Each piece is stored padded to whole 16-byte chunks, so that it is copied in chunks of a fixed size; the
  // bytes copied past its end land in room the next value overwrites (see kChunkSlack).
  std::vector<std::string> pieces;
  std::vector<std::size_t> lengths;
  std::size_t bytes = 0;
};

constexpr std::size_t kChunk = 16;
constexpr std::size_t kChunkSlack = kChunk;

template <class Shape>
ElementFrame element_frame(JsonLayout layout, std::size_t depth, Shape&& shape) {
  static constexpr char kMarker = '\x01';
  std::string text;
  JsonWriter w(text, layout);
  for (std::size_t k = 1; k < depth; ++k) {
    w.begin_object();
    w.key("k");
  }
  w.begin_array();
  w.raw("0");
  const std::size_t from = text.size();
  shape(w, std::string_view(&kMarker, 1));
  ElementFrame f;
  std::string_view rest = std::string_view(text).substr(from);
  for (;;) {
    const std::size_t at = rest.find(kMarker);
    std::string piece(rest.substr(0, at));
    f.lengths.push_back(piece.size());
    f.bytes += piece.size();
    piece.resize((piece.size() + kChunk - 1) / kChunk * kChunk, '\0');
    f.pieces.push_back(std::move(piece));
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 1);
  }
  return f;
}

// A block's text, written through a cursor: the elements are a few dozen bytes each, and appending them to a
// string piece by piece costs more than formatting their numbers.
struct TextBlock {
  std::unique_ptr<char[]> data;
  std::size_t capacity = 0;
  std::size_t size = 0;

  // Room for `n` more bytes; returns where they go.
  char* room(std::size_t n) {
    if (capacity - size < n) {
      const std::size_t grown = std::max(capacity * 2, size + n);
      auto bigger = std::make_unique_for_overwrite<char[]>(grown);
      if (size != 0) std::memcpy(bigger.get(), data.get(), size);
      data = std::move(bigger);
      capacity = grown;
    }
    return data.get() + size;
  }
  void used_to(const char* end) { size = static_cast<std::size_t>(end - data.get()); }
  std::string_view view() const { return {data.get(), size}; }
};

char* put_piece(char* o, const ElementFrame& f, std::size_t i) {
  const char* p = f.pieces[i].data();
  const std::size_t n = f.lengths[i];
  for (std::size_t k = 0; k < n; k += kChunk) std::memcpy(o + k, p + k, kChunk);
  return o + n;
}

constexpr std::size_t kIntegerMaxChars = 20;

char* put_value(char* o, std::int64_t v) { return std::to_chars(o, o + kIntegerMaxChars, v).ptr; }

// The text of the last value written at one place of an element. A curve stays flat while no position is open,
// so most of its points repeat the one before; their text is copied instead of formatted again.
struct FloatMemo {
  std::uint64_t bits = 0;
  std::uint8_t size = 0;  // 0: nothing yet
  char text[kJsonFloatMaxChars];

  char* put(char* o, double v) {
    const auto b = std::bit_cast<std::uint64_t>(v);
    if (size == 0 || b != bits) {
      size = static_cast<std::uint8_t>(write_json_float(text, v) - text);
      bits = b;
    }
    std::memcpy(o, text, kJsonFloatMaxChars);
    return o + size;
  }
};

char* put_value(char* o, double v, FloatMemo& m) { return m.put(o, v); }
char* put_value(char* o, const std::optional<double>& v, FloatMemo& m) {
  if (v) return m.put(o, *v);
  std::memcpy(o, "null", 4);
  return o + 4;
}
// Scratch text of each thread, reused by every record it writes.
struct EscapedScratch {
  std::string text;
};
struct ElementScratch {
  std::string text;
};
[[maybe_unused]] const bool touched_at_thread_start =
    on_thread_start([] {
      (void)thread_own<EscapedScratch>();
      (void)thread_own<ElementScratch>();
    });

// Room a string may need: an escape is at most six bytes for one.
std::size_t string_bound(std::string_view s) { return s.size() * 6 + 2; }
char* put_value(char* o, std::string_view s) {
  const bool plain = std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
  });
  if (!plain) {
    std::string& escaped = thread_own<EscapedScratch>().text;
    escaped.clear();
    append_json_string(escaped, s);
    std::memcpy(o, escaped.data(), escaped.size());
    return o + escaped.size();
  }
  *o++ = '"';
  std::memcpy(o, s.data(), s.size());
  o += s.size();
  *o++ = '"';
  return o;
}

// Per element type: the shape of its JSON (what write_json writes, with markers for values), a bound on the
// bytes of its values, and the element written into a frame.
template <class T>
struct ElementForm;

// An object element: its keys in the order write_json writes them, each with a marker for its value.
void object_shape(JsonWriter& w, std::string_view m, std::initializer_list<std::string_view> keys) {
  w.begin_object();
  for (std::string_view k : keys) {
    w.key(k);
    w.raw(m);
  }
  w.end_object();
}

template <class T>
  requires(std::is_same_v<T, double> || std::is_same_v<T, std::int64_t>)
struct ElementForm<T> {
  static void shape(JsonWriter& w, std::string_view m) { w.raw(m); }
  static std::size_t bound(T) { return std::is_same_v<T, double> ? kJsonFloatMaxChars : kIntegerMaxChars; }
  struct Memo {
    FloatMemo value;
  };
  static char* put(char* o, T v, const ElementFrame& f, Memo& m) {
    o = put_piece(o, f, 0);
    if constexpr (std::is_same_v<T, double>) {
      o = put_value(o, v, m.value);
    } else {
      o = put_value(o, v);
    }
    return put_piece(o, f, 1);
  }
};

template <>
struct ElementForm<DrawdownPoint> {
  static void shape(JsonWriter& w, std::string_view m) { object_shape(w, m, {"timestamp", "drawdown"}); }
  static std::size_t bound(const DrawdownPoint&) { return kIntegerMaxChars + kJsonFloatMaxChars; }
  struct Memo {
    FloatMemo drawdown;
  };
  static char* put(char* o, const DrawdownPoint& p, const ElementFrame& f, Memo& m) {
    o = put_value(put_piece(o, f, 0), p.timestamp);
    return put_piece(put_value(put_piece(o, f, 1), p.drawdown, m.drawdown), f, 2);
  }
};

template <>
struct ElementForm<DailyReturn> {
  static void shape(JsonWriter& w, std::string_view m) { object_shape(w, m, {"date", "return_pct"}); }
  static std::size_t bound(const DailyReturn& d) { return string_bound(d.date) + kJsonFloatMaxChars; }
  struct Memo {
    FloatMemo return_pct;
  };
  static char* put(char* o, const DailyReturn& d, const ElementFrame& f, Memo& m) {
    o = put_value(put_piece(o, f, 0), d.date);
    return put_piece(put_value(put_piece(o, f, 1), d.return_pct, m.return_pct), f, 2);
  }
};

template <>
struct ElementForm<TradeResult> {
  static void shape(JsonWriter& w, std::string_view m) {
    object_shape(w, m,
                 {"entry_time", "exit_time", "entry_price", "exit_price", "side", "pnl", "returns", "exit_reason",
                  "contract_size", "quantity", "commission_amount", "take_profit", "stop_loss"});
  }
  static std::size_t bound(const TradeResult& t) {
    return 2 * kIntegerMaxChars + 10 * kJsonFloatMaxChars + string_bound(t.side) +
           string_bound(exit_reason_name(t.exit_reason));
  }
  // The sizes and costs of a run's trades are often the same from one trade to the next.
  struct Memo {
    FloatMemo entry_price, exit_price, pnl, returns, contract_size, quantity, commission, take_profit, stop_loss;
  };
  static char* put(char* o, const TradeResult& t, const ElementFrame& f, Memo& m) {
    o = put_value(put_piece(o, f, 0), t.entry_time);
    o = put_value(put_piece(o, f, 1), t.exit_time);
    o = put_value(put_piece(o, f, 2), t.entry_price, m.entry_price);
    o = put_value(put_piece(o, f, 3), t.exit_price, m.exit_price);
    o = put_value(put_piece(o, f, 4), std::string_view(t.side));
    o = put_value(put_piece(o, f, 5), t.pnl, m.pnl);
    o = put_value(put_piece(o, f, 6), t.returns, m.returns);
    o = put_value(put_piece(o, f, 7), exit_reason_name(t.exit_reason));
    o = put_value(put_piece(o, f, 8), t.contract_size, m.contract_size);
    o = put_value(put_piece(o, f, 9), t.quantity, m.quantity);
    o = put_value(put_piece(o, f, 10), t.commission_amount, m.commission);
    o = put_value(put_piece(o, f, 11), t.take_profit, m.take_profit);
    o = put_value(put_piece(o, f, 12), t.stop_loss, m.stop_loss);
    return put_piece(o, f, 13);
  }
};

// How a list's later elements are formatted: through the frame, or, should the frame ever not give what the
// writer gives, by a writer of their own at the list's depth (the same bytes, only slower).
template <class T>
struct ListForm {
  ElementFrame frame;
  bool framed = true;
  JsonLayout layout = JsonLayout::Compact;
  std::size_t depth = 0;

  void format(TextBlock& out, const std::vector<T>& list, std::size_t a, std::size_t b) const {
    out.size = 0;
    if (framed) {
      // Room for the whole block at once, judged by its first element; an element that needs more grows it.
      if (a < b) out.room((b - a) * (frame.bytes + ElementForm<T>::bound(list[a]) + kChunkSlack));
      typename ElementForm<T>::Memo memo;
      for (std::size_t i = a; i < b; ++i) {
        char* o = out.room(frame.bytes + ElementForm<T>::bound(list[i]) + kChunkSlack);
        out.used_to(ElementForm<T>::put(o, list[i], frame, memo));
      }
      return;
    }
    std::string& text = thread_own<ElementScratch>().text;
    text.clear();
    JsonWriter w(text, layout);
    for (std::size_t k = 1; k < depth; ++k) {
      w.begin_object();
      w.key("k");
    }
    w.begin_array();
    const std::size_t start = text.size() - 1;
    for (std::size_t i = a; i < b; ++i) w.value(list[i]);
    // The writer separates the later elements itself; the first one needs the comma that follows element a - 1.
    text[start] = ',';
    std::memcpy(out.room(text.size() - start), text.data() + start, text.size() - start);
    out.size = text.size() - start;
  }
};

// Elements per block: about a quarter of a MiB of pretty text. The blocks in flight are fresh memory, which the
// first touch makes cost as much as formatting into it, so they stay small; a block still holds thousands of
// values, so handing it over costs nothing that matters.
template <class T>
constexpr std::size_t block_elements() {
  if constexpr (std::is_same_v<T, TradeResult>) return 512;
  else if constexpr (std::is_same_v<T, DrawdownPoint> || std::is_same_v<T, DailyReturn>) return 4096;
  else return 12288;
}

struct Stream {
  const std::function<bool(std::string_view)>* sink = nullptr;
  std::string text;  // what the document's own writer has written since the last hand-over
  std::atomic<bool> ok{true};
  // One buffer per block in flight; block k uses blocks[k % size], which the pipeline's token count keeps free.
  std::vector<TextBlock> blocks;

  void hand_over(std::string_view piece) {
    if (ok.load(std::memory_order_relaxed) && !piece.empty()) ok.store((*sink)(piece), std::memory_order_relaxed);
  }
  void hand_over() {
    hand_over(text);
    text.clear();
  }
};

template <class T>
void streamed_list_field(JsonWriter& w, Stream& st, std::string_view key, const std::vector<T>& list) {
  w.key(key);
  w.begin_array();
  if (list.empty()) return w.end_array();
  const std::size_t first_at = st.text.size();
  w.value(list.front());  // the writer now knows the list has a member

  ListForm<T> form;
  form.layout = w.layout();
  form.depth = w.depth();
  form.frame = element_frame(form.layout, form.depth, ElementForm<T>::shape);
  {
    // The first element through the frame must be what the writer wrote, after the separator the later ones
    // carry; otherwise the writer formats them too.
    TextBlock probe;
    form.format(probe, list, 0, 1);
    const std::string_view by_writer = std::string_view(st.text).substr(first_at);
    form.framed = !probe.view().empty() && probe.view()[0] == ',' && probe.view().substr(1) == by_writer;
  }
  st.hand_over();

  const std::size_t n = list.size();
  const std::size_t per_block = block_elements<T>();
  const std::size_t blocks = (n - 1 + per_block - 1) / per_block;
  auto range = [&](std::size_t k) { return std::pair{1 + k * per_block, std::min(n, 1 + (k + 1) * per_block)}; };
  if (blocks <= 1) {
    for (std::size_t k = 0; k < blocks; ++k) {
      const auto [a, b] = range(k);
      form.format(st.blocks[0], list, a, b);
      st.hand_over(st.blocks[0].view());
    }
    return w.end_array();
  }
  const std::size_t tokens = st.blocks.size();
  std::size_t next = 0;
  tbb::parallel_pipeline(
      tokens,
      tbb::make_filter<void, std::size_t>(tbb::filter_mode::serial_in_order,
                                          [&](tbb::flow_control& fc) -> std::size_t {
                                            if (next == blocks || !st.ok.load(std::memory_order_relaxed)) {
                                              fc.stop();
                                              return 0;
                                            }
                                            return next++;
                                          }) &
          tbb::make_filter<std::size_t, std::size_t>(tbb::filter_mode::parallel,
                                                     [&](std::size_t k) {
                                                       const auto [a, b] = range(k);
                                                       form.format(st.blocks[k % tokens], list, a, b);
                                                       return k;
                                                     }) &
          tbb::make_filter<std::size_t, void>(tbb::filter_mode::serial_in_order,
                                              [&](std::size_t k) { st.hand_over(st.blocks[k % tokens].view()); }));
  w.end_array();
}

}  // namespace

void write_json(JsonWriter& w, const BacktestResult& r) { write_result(w, r, PieceDrain{}); }

void write_json_in_pieces(JsonWriter& w, std::string& text, const BacktestResult& r, std::size_t piece,
                          const std::function<void()>& drain) {
  write_result(w, r, PieceDrain{&text, piece, &drain});
}

void write_json_streamed(const BacktestResult& r, JsonLayout layout,
                         const std::function<bool(std::string_view)>& sink) {
  // A few threads format faster than the one that hands the blocks over can write them; more would only wait,
  // and on a busy machine take turns with the writer.
  tbb::task_arena arena(std::min(4, tbb::this_task_arena::max_concurrency()));
  arena.execute([&] {
    Stream st;
    st.sink = &sink;
    st.blocks.resize(static_cast<std::size_t>(std::max(2, arena.max_concurrency() * 2)));
    JsonWriter w(st.text, layout);
    write_result_members(w, r,
                         [&](std::string_view key, const auto& list) { streamed_list_field(w, st, key, list); });
    st.hand_over();
  });
}

}  // namespace zeph
