// Candle download pieces: time texts, request checks, capped bodies, paging against the fake exchange, the
// candle file.
#include "data/klines.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "fakes/fake_exchange.h"
#include "test_support.h"

namespace zeph {
namespace {

using testing::FakeExchange;
using testing::TempDir;

// In milliseconds, the unit the exchange uses for open times and query parameters. Bars carry
// seconds, so expectations divide by 1000: 1704067200000 becomes 1704067200.
constexpr std::int64_t kStart = 1704067200000;  // 2024-01-01
// The candle spacing handed to the fakes. Candle i of a fake opens at kStart + i * kHour, and the
// expected URLs and timestamps below are worked out from that.
constexpr std::int64_t kHour = 3600000;
// The two ends of the time range, where adding or subtracting one millisecond, or multiplying
// seconds by 1000, would overflow.
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

// The fake answered in-process, as the network function would return it.
CappedBody capped_at(std::size_t cap) {
  // The cap has to be in place before the first append, because append measures what it keeps
  // against it.
  CappedBody b;
  b.cap = cap;
  return b;
}

// Sets nothing but the symbol, so a test that adds one odd value knows that the rest of the
// request is at its defaults, such as the 1h interval seen in the candle file test.
FetchDataRequest request(std::string symbol) {
  FetchDataRequest r;
  r.symbol = std::move(symbol);
  return r;
}

// The returned function holds the fake by reference, so the fake must outlive it. That reference
// is also what lets a test look at fx.targets() after the download to see which pages were asked
// for.
KlinesGet in_process(FakeExchange& fx) {
  return [&fx](const std::string& url, std::chrono::milliseconds) -> std::expected<HttpReply, std::string> {
    const auto path = url.find("/api/");
    auto r = fx.answer(url.substr(path));
    HttpReply reply;
    reply.status = r.status;
    // The body goes in through append rather than by assignment, so the default cap applies to the
    // fake's answers as well.
    reply.body.append(r.body);
    return reply;
  };
}

// Numbers and digit texts share one rule: up to 10000000000 they are seconds and are multiplied by
// 1000, above it they are already milliseconds. The pair 10000000000 and 10000000001 pins the
// border: the first becomes 10000000000000, the second stays as it is.
TEST(ParseTimeMs, Forms) {
  using nlohmann::json;
  // Dates mean midnight UTC, so the day before the epoch is -86400000. Month and day may have one
  // digit, and 29 February passes in a leap year. Negative numbers are seconds: -5 gives -5000.
  const std::vector<std::pair<json, std::int64_t>> ok = {
      {json("2024-01-01"), kStart},
      {json(1704067200), kStart},
      {json(1704067200000LL), kStart},
      {json("1704067200"), kStart},
      {json("+1704067200"), kStart},
      {json(10000000000LL), 10000000000000LL},
      {json(10000000001LL), 10000000001LL},
      {json("1969-12-31"), -86400000},
      {json(-5), -5000},
      {json(kI64Min), kI64Min},  // seconds saturate, never wrap
      {json("2024-2-29"), 1709164800000LL},
  };
  // The error is put in the message because a failed assertion here would otherwise not tell which
  // form was refused or why.
  for (const auto& [v, ms] : ok) {
    auto r = parse_time_ms(v);
    ASSERT_TRUE(r.has_value()) << v.dump() << ": " << r.error();
    EXPECT_EQ(*r, ms) << v.dump();
  }
  // There are two refusals. A value of the wrong kind gets this fixed text: a fraction, a boolean,
  // a list, an object, or an integer too large for 64 signed bits. A text that cannot be read gets
  // the other one, which quotes it.
  const std::string must = "Time must be 'YYYY-MM-DD' or a unix timestamp";
  // The twenty nines are a text of digits that does not fit 64 bits, so they are refused as an
  // unrecognized text and not saturated. 2023 has no 29 February, so the calendar is checked and
  // the day is not rolled over to 1 March.
  const std::vector<std::pair<json, std::string>> bad = {
      {json(1.5), must},
      {json(true), must},
      {json::array({1}), must},
      {json::object(), must},
      {json(std::numeric_limits<std::uint64_t>::max()), must},
      {json("2023-02-29"), "Unrecognized time '2023-02-29': use 'YYYY-MM-DD' or a unix timestamp"},
      {json("99999999999999999999"), "Unrecognized time '99999999999999999999': use 'YYYY-MM-DD' or a unix timestamp"},
      {json("yesterday"), "Unrecognized time 'yesterday': use 'YYYY-MM-DD' or a unix timestamp"},
      {json(""), "Unrecognized time '': use 'YYYY-MM-DD' or a unix timestamp"},
  };
  for (const auto& [v, text] : bad) {
    auto r = parse_time_ms(v);
    ASSERT_FALSE(r.has_value()) << v.dump();
    EXPECT_EQ(r.error(), text);
  }
}

TEST(FetchRequest, SymbolIntervalAndRecord) {
  // Normalizing drops whatever is not an ASCII letter or digit, raises the letters and keeps at
  // most 20 characters. The 23 characters of the last example lose XYZ, and the two bytes of an
  // accented letter vanish, which leaves an empty symbol for the caller to refuse.
  EXPECT_EQ(normalize_symbol("eth-usdt"), "ETHUSDT");
  EXPECT_EQ(normalize_symbol("btc/usdt"), "BTCUSDT");
  EXPECT_EQ(normalize_symbol("\xc3\xa9/-"), "");
  EXPECT_EQ(normalize_symbol("abcdefghij0123456789XYZ"), "ABCDEFGHIJ0123456789");
  // check_interval returns the complaint, so an empty optional means the interval is accepted.
  // Case matters because 1m and 1M are separate entries in the list, which is why 1H is not
  // quietly read as 1h. A leading space is refused too, not trimmed.
  EXPECT_FALSE(check_interval("1M").has_value());
  EXPECT_FALSE(check_interval("15m").has_value());
  EXPECT_EQ(check_interval("1H"),
            "Unsupported interval '1H'. Use one of: 1m 3m 5m 15m 30m 1h 2h 4h 6h 8h 12h 1d 3d 1w 1M");
  EXPECT_TRUE(check_interval(" 1h").has_value());

  // A null end reads the same as no end at all, while an empty indicators list stays a present,
  // empty list, so a caller can tell "none" from "not given".
  auto r = read_json<FetchDataRequest>(R"({"symbol":"x","start":"2024-01-01","end":null,"bars":5,"indicators":[]})");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_TRUE(r->start.has_value());
  EXPECT_FALSE(r->end.has_value());
  EXPECT_TRUE(r->indicators && r->indicators->empty());
  // A missing field can be known only once the object closes, so the position is that of the
  // closing brace, the tenth character.
  EXPECT_EQ(read_json<FetchDataRequest>(R"({"bars":1})").error().text(), "missing field `symbol` at line 1 column 10");
  // The bar count is a whole number that cannot be negative, and -1 or 1.5 fails the read instead
  // of being rounded or wrapped.
  EXPECT_FALSE(read_json<FetchDataRequest>(R"({"symbol":"x","bars":-1})").has_value());
  EXPECT_FALSE(read_json<FetchDataRequest>(R"({"symbol":"x","bars":1.5})").has_value());

  // The settings, read from the settings table, keep their places in the array form and are each given once.
  auto positional = read_json<FetchDataRequest>(R"(["x",null,null,null,null,25000,0.002,0.001,["rsi_14"]])");
  // In the array form the place decides the field: symbol first, the three settings at indexes 5,
  // 6 and 7, the indicators last at index 8. Moving a setting in the table would change the
  // meaning of arrays written earlier.
  ASSERT_TRUE(positional.has_value()) << positional.error().text();
  EXPECT_EQ(positional->settings["initial_capital"], 25000.0);
  EXPECT_EQ(positional->settings["commission"], 0.002);
  EXPECT_EQ(positional->settings["slippage"], 0.001);
  EXPECT_EQ(positional->indicators, std::vector<std::string>{"rsi_14"});
  // text_with_path puts the index of the offending element in front. The column is the end of the
  // wrong value: the closing quote of "1" is character 28.
  EXPECT_EQ(read_json<FetchDataRequest>(R"(["x",null,null,null,null,"1"])").error().text_with_path(),
            "[5]: invalid type: string \"1\", expected f64 at line 1 column 28");
  // A tenth element is refused even though it is null; the count is not trimmed to the nine known
  // places.
  EXPECT_EQ(read_json<FetchDataRequest>(R"(["x",null,null,null,null,1,0,0,null,null])").error().text(),
            "invalid length 10, expected struct FetchDataRequest with 9 elements at line 1 column 41");
  // The repeat is refused at the end of the second key, character 41, before its value is read, so
  // it does not matter that both values are equal.
  EXPECT_EQ(read_json<FetchDataRequest>(R"({"symbol":"x","commission":0,"commission":0})").error().text(),
            "duplicate field `commission` at line 1 column 41");
}

// Covers both halves of taking in a body: append, which stops at the cap, and read_body_capped,
// which turns the kept bytes into text and fails unless they are valid UTF-8.
TEST(ReadBodyCapped, CutAndUtf8) {
  CappedBody small = capped_at(5);
  EXPECT_TRUE(small.append("abc"));
  // With 3 of 5 bytes used, two of the four new bytes still fit. append keeps "de", marks the body
  // as cut and returns false so that the sender can stop.
  EXPECT_FALSE(small.append("defg"));
  EXPECT_TRUE(small.cut);
  EXPECT_EQ(read_body_capped(small).value(), "abcde");  // a cut body is text, not an error

  // The four bytes kept are a, b and both bytes of the first accented letter, so the remaining
  // text is valid and is returned without an error.
  CappedBody in_char = capped_at(4);
  in_char.append("ab\xc3\xa9\xc3\xa9");  // the cut falls inside the second character
  EXPECT_EQ(read_body_capped(in_char).value(), "ab\xc3\xa9");
  // With one byte less, the text ends on \xc3 without its second byte. That is not valid UTF-8, so
  // here the cut does turn into an error.
  CappedBody split = capped_at(3);
  split.append("ab\xc3\xa9");
  EXPECT_FALSE(read_body_capped(split).has_value());
  CappedBody whole;
  whole.append("[\"\xe2\x82\xac\"]");
  EXPECT_FALSE(whole.cut);
  // The default cap is 128 MiB: 128 * 1024 * 1024 = 134217728. The same number appears in the
  // message for an oversized candle page.
  EXPECT_EQ(whole.cap, 134217728u);
  EXPECT_EQ(read_body_capped(whole).value(), "[\"\xe2\x82\xac\"]");
}

// The status plays no part here: the text of a 404 is returned like any other. What fails is an
// answer that did not arrive, whose error passes through unchanged, or bytes that are not UTF-8,
// even under status 200.
TEST(ReadResponseBody, AnswerOrClientError) {
  EXPECT_EQ(read_response_body(OutgoingResponse{404, "gone"}).value(), "gone");
  EXPECT_EQ(read_response_body(std::unexpected(std::string("timed out"))).error(), "timed out");
  EXPECT_FALSE(read_response_body(OutgoingResponse{200, "\xff"}).has_value());
}

TEST(FetchKlines, PagesBackwardAndForward) {
  // Candles 0 to 2999 exist. Backward paging first gets 2000 to 2999, then 1000 to 1999, which is
  // 500 more than wanted; the oldest are dropped, so the result runs from 1500 to 2999.
  FakeExchange fx(kStart, kHour, 3000);
  auto get = in_process(fx);
  // Backward: the latest 1,500 in two pages, the older page first in the result.
  auto back = fetch_binance_klines(get, "http://x", "BTCUSDT", "1h", std::nullopt, std::nullopt, 1500);
  ASSERT_TRUE(back.has_value()) << back.error();
  ASSERT_EQ(back->size(), 1500u);
  EXPECT_EQ(back->front().timestamp, (kStart + 1500 * kHour) / 1000);
  EXPECT_EQ(back->back().timestamp, (kStart + 2999 * kHour) / 1000);
  // The fake derives prices from the candle's index: 100 + 2999 * 0.5 + 0.25 = 1599.75. A wrong
  // page order would show up here even if the count were right.
  EXPECT_EQ(back->back().close, 100.0 + 2999 * 0.5 + 0.25);
  auto t = fx.targets();
  ASSERT_EQ(t.size(), 2u);
  // Neither a start nor an end was given, so the first request names no time and the exchange
  // answers with its latest rows.
  EXPECT_EQ(t[0], "/api/v3/klines?symbol=BTCUSDT&interval=1h&limit=1000");
  // The end time is inclusive, so the next older page ends one millisecond before the oldest open
  // time seen; without the -1, candle 2000 would come twice. The limit stays 1000 although 500
  // rows would do.
  EXPECT_EQ(t[1],
            fmt::format("/api/v3/klines?symbol=BTCUSDT&interval=1h&limit=1000&endTime={}", kStart + 2000 * kHour - 1));

  // Forward from a date: a full page continues one millisecond after its last open time; a short page ends.
  FakeExchange fwd(kStart, kHour, 2500);
  // Pages hold 1000, 1000 and 500 rows. The third is shorter than the limit, which ends the
  // download long before the 200000 wanted bars.
  auto f = fetch_binance_klines(in_process(fwd), "http://x", "BTCUSDT", "1h", kStart, std::nullopt, 200000);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->size(), 2500u);
  EXPECT_EQ(f->front().timestamp, kStart / 1000);
  t = fwd.targets();
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[1],
            fmt::format("/api/v3/klines?symbol=BTCUSDT&interval=1h&limit=1000&startTime={}", kStart + 999 * kHour + 1));

  // Exactly 1,000 rows at the edge of history: one more page comes back empty and ends the download.
  FakeExchange edge(kStart, kHour, 1000);
  // A full page does not tell whether more follows, so a second request is needed. An empty later
  // page is a normal end, not the "No klines" error, because rows were already collected.
  auto e = fetch_binance_klines(in_process(edge), "http://x", "BTCUSDT", "1h", kStart, std::nullopt, 5000);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->size(), 1000u);
  EXPECT_EQ(edge.targets().size(), 2u);
  // 999 rows: no second page; keeping the earliest ones when more came than wanted.
  FakeExchange short_page(kStart, kHour, 999);
  EXPECT_EQ(fetch_binance_klines(in_process(short_page), "http://x", "B", "1h", kStart, std::nullopt, 10)->size(), 10u);
  EXPECT_EQ(short_page.targets().size(), 1u);
  // The caller's end travels on every forward page.
  FakeExchange ended(kStart, kHour, 3000);
  // The end is inclusive: candles 0 to 1200 make 1201 rows, 1000 on the first page and 201 on the
  // second. If the end were sent with the first page alone, the second would run on past it.
  auto en = fetch_binance_klines(in_process(ended), "http://x", "B", "1h", kStart, kStart + 1200 * kHour, 5000);
  EXPECT_EQ(en->size(), 1201u);
  EXPECT_TRUE(ended.targets()[1].ends_with(fmt::format("&endTime={}", kStart + 1200 * kHour)));
}

TEST(FetchKlines, Failures) {
  FakeExchange fx(kStart, kHour, 50);
  auto get = in_process(fx);
  // The fake picks its answer by symbol, so each failure below is chosen by name. The start is
  // optional for the one case that needs a range without candles.
  auto run = [&](std::string_view symbol, std::optional<std::int64_t> start = std::nullopt) {
    return fetch_binance_klines(get, "http://x", symbol, "1h", start, std::nullopt, 10);
  };
  EXPECT_EQ(run("BADSYMBOL").error(), "Market data API HTTP 400: Invalid symbol.");
  EXPECT_EQ(run("PLAINERROR").error(), "Market data API HTTP 500: upstream exploded");
  // A redirect status counts as a failure just like 400 and 500. With no text to report, the
  // message ends after the colon and the space.
  EXPECT_EQ(run("MOVED").error(), "Market data API HTTP 302: ");
  EXPECT_TRUE(run("NOTALIST").error().starts_with("Bad klines response: invalid type: map")) << run("NOTALIST").error();
  EXPECT_EQ(run("NUMBERS").error(), "No klines returned for NUMBERS 1h \u2014 check the symbol and date range.");
  // The fake has 50 candles, so a start 1000 hours in lies past the last one. An empty first page
  // is an error, unlike an empty later page.
  EXPECT_EQ(run("BTCUSDT", kStart + 1000 * kHour).error(),
            "No klines returned for BTCUSDT 1h \u2014 check the symbol and date range.");

  // Sets the bytes and the cut flag directly instead of calling append, so a cut body can be shown
  // without producing 128 MiB. The returned function owns its copy of the text.
  auto refuse = [](std::string_view body, bool cut) {
    return [body = std::string(body), cut](const std::string&,
                                           std::chrono::milliseconds) -> std::expected<HttpReply, std::string> {
      HttpReply r{200, {}};
      r.body.bytes = body;
      r.body.cut = cut;
      return r;
    };
  };
  // The text also lacks its closing bracket and would fail as JSON. The cut is reported first, so
  // the message names the size limit and not a misleading syntax error.
  auto cut = fetch_binance_klines(refuse("[[1,\"1\",\"1\",\"1\",\"1\",\"1\"]", true), "h", "S", "1h", {}, {}, 5);
  EXPECT_EQ(cut.error(), "Bad klines response: body exceeds 134217728 bytes");
  auto junk = fetch_binance_klines(refuse("[1,", false), "h", "S", "1h", {}, {}, 5);
  EXPECT_TRUE(junk.error().starts_with("Bad klines response: ")) << junk.error();
  // Here there is no reply at all, so there is no status to name. The transport's own error text
  // follows the "unreachable" prefix.
  KlinesGet down = [](const std::string&, std::chrono::milliseconds) -> std::expected<HttpReply, std::string> {
    return std::unexpected("Couldn't connect to server");
  };
  EXPECT_EQ(fetch_binance_klines(down, "h", "S", "1h", {}, {}, 5).error(),
            "Market data API unreachable: Couldn't connect to server");
}

// A page answered with a fixed body, whatever the URL.
KlinesGet answering(std::string body) {
  // The function owns the body and builds a new reply on each call, so it can be asked repeatedly
  // and gives the same page every time.
  return
      [body = std::move(body)](const std::string&, std::chrono::milliseconds) -> std::expected<HttpReply, std::string> {
        HttpReply r{200, {}};
        r.body.append(body);
        return r;
      };
}

// A page is read row by row, never as a tree of the whole: its refusals stay those of reading it whole, word for
// word (a syntax error anywhere first, then a top level that is no list, then the first number out of range).
TEST(FetchKlines, BadPagesAreRefusedAsAWholeReadRefusesThem) {
  // One good candle row of 25 characters. With the opening bracket and a comma the next row starts
  // at column 28, which is where the expected columns below come from.
  const std::string row = "[1,\"1\",\"2\",\"0.5\",\"1\",\"3\"]";
  struct Case {
    std::string body;
    std::string message;
  };
  // In the first case, 1e999 fills columns 47 to 51 and is reported at its end. In the second, the
  // same number comes earlier, yet the stray brace at column 41 wins because syntax errors go
  // first. A top-level map is refused for its type before the 1e999 inside it. The invalid byte is
  // counted from zero and across the line break, giving 30.
  const std::vector<Case> cases = {
      {"[" + row + ",[2,\"1\",\"1\",\"1\",\"1\",1e999]]",
       "Bad klines response: [1][5]: invalid value: number out of range, expected f64 at line 1 column 51"},
      {"[" + row + ",[2,1e999],[1,}", "Bad klines response: expected value at line 1 column 41"},
      {"[" + row + ",[2,{\"a\":1,\"a\":2}],[3,1e999]]", "Bad klines response: duplicate field `a` at line 1 column 40"},
      {"[" + row + ",\n[\"\xff\"]]", "Bad klines response: invalid utf-8 sequence at byte 30"},
      {"{\"rows\":[1e999]}", "Bad klines response: invalid type: map, expected a sequence at line 1 column 0"},
      {"42", "Bad klines response: invalid type: integer `42`, expected a sequence at line 1 column 2"},
      {"[" + row + ",", "Bad klines response: EOF while parsing a value at line 1 column 27"},
      {std::string(200, '[') + std::string(200, ']'),
       "Bad klines response: recursion limit exceeded at line 1 column 129"},
  };
  for (const Case& c : cases) {
    auto r = fetch_binance_klines(answering(c.body), "h", "S", "1h", {}, {}, 5);
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_EQ(r.error(), c.message) << c.body;
  }
}

// Rows that are no candle (numbers for prices, too few cells) are skipped but still count toward a full page, and
// the page's last row gives the next page's start when its first cell is a time, candle or not.
TEST(FetchKlines, RowsThatAreNoCandleAreSkippedAndStillPage) {
  std::vector<std::string> asked;
  // Answers by call count: the first request gets a full page of 1000 rows, any later one a single
  // row. The URLs are recorded by reference so that the paging can be checked afterwards.
  const KlinesGet get = [&asked](const std::string& url,
                                 std::chrono::milliseconds) -> std::expected<HttpReply, std::string> {
    asked.push_back(url);
    std::string body = "[";
    if (asked.size() == 1) {
      for (int i = 0; i < 998; ++i)
        body += fmt::format("[{},\"{}\",\"{}\",\"{}\",\"{}\",\"1\"],", 1000 * i, i, i + 2, i, i + 1);
      // These two rows bring the page to exactly 1000. The first has plain numbers where prices
      // must be texts, the second has two cells. If skipped rows were not counted, the page would
      // look short and the download would stop here.
      body += "[998000,1,2,0.5,1,3],[5000000,\"short\"]";
    } else {
      // A row with more cells than the six a candle needs is still a candle. The extra cells are
      // not looked at, whatever their types.
      body += "[6000000,\"7\",\"9\",\"6\",\"8\",\"2\",6059999,\"0\",1,\"0\",\"0\",\"0\"]";
    }
    HttpReply r{200, {}};
    r.body.append(body + "]");
    return r;
  };
  auto bars = fetch_binance_klines(get, "h", "S", "1h", 0, {}, 5000);
  ASSERT_TRUE(bars.has_value()) << bars.error();
  // 998 candles from the first page and one from the second. Index 997 is thus the last good row
  // of page one, with a high of 997 + 2 = 999.
  ASSERT_EQ(bars->size(), 999u);
  EXPECT_EQ(bars->at(997).timestamp, 997);
  EXPECT_EQ(bars->at(997).high, 999.0);
  EXPECT_EQ(bars->back().timestamp, 6000);
  EXPECT_EQ(bars->back().close, 8.0);
  ASSERT_EQ(asked.size(), 2u);
  // The next start is the short row's time plus one, 5000000 + 1, and not 997001 from the last
  // real candle, which would ask for rows already seen.
  EXPECT_TRUE(asked[1].ends_with("&startTime=5000001")) << asked[1];
}

TEST(FetchKlines, EdgesSaturate) {
  // A full page whose last open time is the largest value cannot continue past it; one at the smallest cannot
  // go before it. Either ends the download instead of wrapping around.
  auto page_at = [](std::int64_t open) {
    // The same page is returned for every request, so a download that went on after the first page
    // would show as more than 1000 rows.
    return [open](const std::string&, std::chrono::milliseconds) -> std::expected<HttpReply, std::string> {
      std::string body = "[";
      for (int i = 0; i < 1000; ++i) body += fmt::format("{}[{},\"1\",\"2\",\"0.5\",\"1\",\"3\"]", i ? "," : "", open);
      HttpReply r{200, {}};
      r.body.append(body + "]");
      return r;
    };
  };
  // 5000 bars are wanted and the page is full, so the time limit is the one reason left to stop
  // after 1000. The rows share one open time and are all kept: equal times are not merged.
  auto hi = fetch_binance_klines(page_at(kI64Max), "h", "S", "1h", kI64Max, {}, 5000);
  ASSERT_TRUE(hi.has_value());
  EXPECT_EQ(hi->size(), 1000u);
  EXPECT_EQ(hi->front().timestamp, kI64Max / 1000);
  // With an end and no start the download runs backward, so this is the mirror case: one
  // millisecond before the smallest value does not exist.
  auto lo = fetch_binance_klines(page_at(kI64Min), "h", "S", "1h", {}, kI64Min, 5000);
  ASSERT_TRUE(lo.has_value());
  EXPECT_EQ(lo->front().timestamp, kI64Min / 1000);
}

TEST(FetchKlines, UrlEncodesQueryValues) {
  // The space and the ampersand must be encoded, or "B&c" would split into a second query
  // parameter. Negative times are written as they are, with the start ahead of the end.
  EXPECT_EQ(klines_page_url("https://h", "A B&c", "1h", 5, -7),
            "https://h/api/v3/klines?symbol=A%20B%26c&interval=1h&limit=1000&startTime=5&endTime=-7");
}

TEST(CandleFile, TextAndDownload) {
  // The values show how numbers are written: whole numbers without a fraction, small ones in full
  // decimals and not as 1e-7, and large ones without an exponent.
  std::vector<Bar> candles{{1704067200, 42000, 42000.5, 0.5, 1e-7, 123456789012}};
  EXPECT_EQ(candles_csv_text(candles),
            "timestamp,open,high,low,close,volume\n1704067200,42000,42000.5,0.5,0.0000001,123456789012\n");

  FakeExchange fx(kStart, kHour, 20);
  TempDir dir;
  FetchDataRequest req = request("btc-usdt");
  req.bars = 0;
  // Neither "store" nor "datasets" exists yet in the new temporary folder, so the download has to
  // create the whole chain before writing.
  auto d = download_candles(req, in_process(fx), "http://x", dir / "store" / "datasets", WriteFolders{dir.path()});
  ASSERT_TRUE(d.has_value()) << d.error();
  EXPECT_EQ(d->symbol, "BTCUSDT");
  EXPECT_EQ(d->interval, "1h");
  EXPECT_EQ(d->rows, 1u);  // bars 0 is read as 1: the most recent candle
  // The file name is made of the normalized symbol, the interval and a candle time in seconds. One
  // bar is kept, the last of the 20, so that time is candle 19's.
  const std::string name = fmt::format("BTCUSDT_1h_{}.csv", (kStart + 19 * kHour) / 1000);
  EXPECT_EQ(d->path, (dir / "store" / "datasets" / name).string());
  EXPECT_EQ(testing::slurp(d->path), fmt::format("timestamp,open,high,low,close,volume\n{},109.5,110.5,108.5,"
                                                 "109.75,29\n",
                                                 (kStart + 19 * kHour) / 1000));

  // Four copies of a request that would succeed; each is then spoiled in a single field, so the
  // message can come from nothing else.
  std::vector<std::pair<FetchDataRequest, std::string>> refused(4, {request("b"), ""});
  refused[0] = {request("/-"), "`symbol` is required, e.g. 'BTCUSDT'."};
  refused[1].first.interval = "1H";
  refused[1].second = "Unsupported interval '1H'. Use one of: 1m 3m 5m 15m 30m 1h 2h 4h 6h 8h 12h 1d 3d 1w 1M";
  refused[2].first.start = nlohmann::json(1.5);
  refused[2].second = "Time must be 'YYYY-MM-DD' or a unix timestamp";
  refused[3].first.end = nlohmann::json("x");
  refused[3].second = "Unrecognized time 'x': use 'YYYY-MM-DD' or a unix timestamp";
  for (const auto& [r, text] : refused) {
    auto out = download_candles(r, in_process(fx), "http://x", dir / "never", WriteFolders{dir.path()});
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), text);
  }
  // The refusals come before the folder is created, so a bad request leaves nothing behind on
  // disk.
  EXPECT_FALSE(std::filesystem::exists(dir / "never"));

  // A regular file stands where a parent folder is needed, so creating "datasets" below it must
  // fail. The system's reason after the colon is left unchecked because its wording varies.
  testing::write_text(dir / "file", "x");
  auto blocked =
      download_candles(request("b"), in_process(fx), "http://x", dir / "file" / "datasets", WriteFolders{dir.path()});
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().starts_with("Cannot create " + (dir / "file" / "datasets").string() + ": "));
}

}  // namespace
}  // namespace zeph
