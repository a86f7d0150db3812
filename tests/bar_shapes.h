// Bar files as people bring them (exports of Yahoo, yfinance, exchanges and TradingView, files without a header,
// other encodings and delimiters), for the tests that read each through every entry point.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zeph::testing::bar_shapes {

// Three daily bars; each accepted shape below must give exactly these.
constexpr std::int64_t kFirst = 1704153600, kLast = 1704326400;
// Open, close and volume of the first bar only. Open (187.15) and close (185.64) differ, so a
// reader that took one column for the other shows up as soon as either value is compared.
constexpr double kOpen = 187.15, kClose = 185.64, kVolume = 82488700;

// One file and what a reader must make of it. Members are filled by position, so an entry states
// only as much as it needs: two values for an accepted file, a third for a refusal of the file as
// a whole, a fourth when the refusal names a data row. An accepted file with other timestamps must
// spell out nullptr and 0 to reach the last two members.
struct Shape {
  // Labels the shape; it is a bare pointer, so it must point at text that outlives the vector, as
  // the string literals below do.
  const char* name;
  // The whole content of the file, byte for byte. It is a std::string because the UTF-16 shape
  // holds zero bytes, at which a C string would end.
  std::string text;
  // Accepted: three bars as above. Refused: the words every refusal carries (besides the file's name), and the
  // data row it names (0: none).
  const char* refusal = nullptr;
  // Counted from 1 without the header line: the 'null' of the second row below a header is row 2,
  // and the empty cell in the first line of a file without a header is row 1.
  int row = 0;
  // Accepted shapes whose bars lie elsewhere in time (the same prices): their first and last timestamps.
  std::int64_t first = kFirst, last = kLast;
};

// Three bars of one day at 14:30, 15:30 and 16:30 UTC: a reader that dropped the time of day would give three equal
// timestamps.
constexpr std::int64_t kIntradayFirst = 1704205800, kIntradayLast = 1704213000;

// The first bar without its timestamp, ending in a newline. A shape puts its own timestamp and a
// comma in front; one that needs more cells after the volume first cuts the newline with substr(0,
// size() - 1), or the extra cells would start a new row.
inline const std::string kRows2 = "187.15,188.44,183.89,185.64,82488700\n";

// Builds the list anew on each call. Accepted and refused shapes are mixed, so a caller has to
// look at refusal before it expects bars: null means the three bars between first and last,
// anything else is text to look for in the error.
inline std::vector<Shape> shapes() {
  // The three bars in the order timestamp, open, high, low, close, volume, one day (86400 seconds)
  // apart: 1704153600 + 2 * 86400 = 1704326400, which is kLast. The other accepted shapes must
  // keep to these numbers when one of them changes.
  const std::string canonical_rows = "1704153600,187.15,188.44,183.89,185.64,82488700\n"
                                     "1704240000,184.22,185.88,183.43,184.25,58414500\n"
                                     "1704326400,182.15,183.09,180.88,181.91,71983600\n";
  // Here close comes first and open fourth, so the first row starts with 185.64 and has 187.15
  // before the volume. Reading it by position instead of by header would swap the two prices.
  const std::string yf_rows = "2024-01-02,185.64,188.44,183.89,187.15,82488700\n"
                              "2024-01-03,184.25,185.88,183.43,184.22,58414500\n"
                              "2024-01-04,181.91,183.09,180.88,182.15,71983600\n";
  // The adjusted close stands between close and volume. A reader that counted columns would take
  // 184.29 as the first volume instead of 82488700.
  const std::string yahoo_rows = "2024-01-02,187.15,188.44,183.89,185.64,184.29,82488700\n"
                                 "2024-01-03,184.22,185.88,183.43,184.25,182.91,58414500\n"
                                 "2024-01-04,182.15,183.09,180.88,181.91,180.59,71983600\n";
  // Starts with the three bytes of the UTF-8 byte order mark; a reader that kept them would not
  // recognise the first column's name. The header already ends in a carriage return and newline,
  // while the rows still end in a bare newline.
  std::string crlf = "\xEF\xBB\xBFtimestamp,open,high,low,close,volume\r\n" + canonical_rows;
  // Starts behind the header's line end so that it is not doubled. Each replacement puts two
  // characters at the found place, so the search goes on at + 2; from at + 1 it would find the
  // newline just written and never finish.
  for (std::size_t at = crlf.find('\n', crlf.find("\r\n") + 2); at != std::string::npos; at = crlf.find('\n', at + 2))
    crlf.replace(at, 1, "\r\n");
  // The UTF-16 text is built with its length, 12 bytes, because without it the string would end at
  // the first zero byte, after three. Column numbers in the refusals count from 1 over the whole
  // header: in the shape with f and sig, close is column 5 and again column 9. The shapes in finer
  // units hold the first bar's time multiplied by 1000, 1000000 and 1000000000. Adding a column to
  // a shape therefore means counting again in its refusal.
  return {
      {"canonical", "timestamp,open,high,low,close,volume\n" + canonical_rows},
      {"yfinance to_csv", "Date,Close,High,Low,Open,Volume\n" + yf_rows},
      {"yahoo with adj close", "Date,Open,High,Low,Close,Adj Close,Volume\n" + yahoo_rows},
      {"exchange klines in seconds",
       "open_time,open,high,low,close,volume,close_time,quote_volume,count\n"
       "1704153600,187.15,188.44,183.89,185.64,82488700,1704239999,1,1\n"
       "1704240000,184.22,185.88,183.43,184.25,58414500,1704326399,1,1\n"
       "1704326400,182.15,183.09,180.88,181.91,71983600,1704412799,1,1\n"},
      {"tradingview", "time,open,high,low,close,Volume\n" + canonical_rows},
      {"no header", canonical_rows},
      {"bom and crlf", crlf},
      {"quoted numbers", "timestamp,open,high,low,close,volume\n"
                         "\"1704153600\",\"187.15\",\"188.44\",\"183.89\",\"185.64\",\"82488700\"\n"
                         "1704240000,184.22,185.88,183.43,184.25,58414500\n"
                         "1704326400,182.15,183.09,180.88,181.91,71983600\n"},
      {"header naming no bar column", "a,b,c,d,e,f\n" + canonical_rows},
      {"exchange klines in milliseconds",
       "open_time,open,high,low,close,volume\n1704153600000," + kRows2 + "1704240000000," + kRows2,
       "looks like milliseconds", 1},
      {"microseconds without header", "1704153600000000," + kRows2 + "1704240000000000," + kRows2,
       "looks like microseconds", 1},
      {"nanoseconds", "timestamp,open,high,low,close,volume\n1704153600000000000," + kRows2,
       "divide them by 1000000000", 1},
      {"thousands separators", "Date,Open,High,Low,Close,Volume\n2024-01-02,187.15,188.44,183.89,185.64,\"82,488,700\"\n",
       "column 6 (volume): '82,488,700' is not a number (write numbers without thousands separators)", 1},
      {"null cell", "Date,Open,High,Low,Close,Volume\n"
                        "2024-01-02,187.15,188.44,183.89,185.64,82488700\n2024-01-03,null,185.88,183.43,184.25,5\n",
       "column 2 (open): 'null' is not a number (null marks a missing value", 2},
      {"empty cell", "timestamp,open,high,low,close,volume\n1704153600,187.15,188.44,183.89,,82488700\n",
       "column 5 (close): '' is not a number (the cell is empty", 1},
      // Spaces and tabs around a number are skipped, as pandas skips them.
      {"padded numbers", "timestamp,open,high,low,close,volume\n"
                         " 1704153600, 187.15,\t188.44,183.89 ,185.64\t,\"82488700 \"\n"
                         "1704240000,184.22,185.88,183.43,184.25,58414500\n"
                         "1704326400,182.15,183.09,180.88,181.91,71983600\n"},
      {"a cell of spaces", "timestamp,open,high,low,close,volume\n1704153600,187.15,188.44,183.89,  ,82488700\n",
       "column 5 (close): '  ' is not a number (the cell is empty", 1},
      // The fields after the bar columns of a file without a header have no names: no reader takes them.
      {"no header and more fields", "1704153600,187.15,188.44,183.89,185.64,82488700,0.7,x\n"
                                    "1704240000,184.22,185.88,183.43,184.25,58414500,0.2,y\n"
                                    "1704326400,182.15,183.09,180.88,181.91,71983600,0.9,z\n"},
      {"a bar column named twice", "timestamp,open,high,low,close,volume,f,sig,close\n1704153600," +
                                       kRows2.substr(0, kRows2.size() - 1) + ",1,0,371.28\n",
       "the header names the column 'close' twice (columns 5 and 9); give every column its own name"},
      {"a bar column named twice in two spellings", "Timestamp,Open,High,Low,Close,Volume,close\n1704153600," +
                                                        kRows2.substr(0, kRows2.size() - 1) + ",371.28\n",
       "the header names the bar column close twice ('Close' in column 5 and 'close' in column 7); give every column "
       "its own name"},
      {"semicolons", "timestamp;open;high;low;close;volume\n1704153600;187.15;188.44;183.89;185.64;82488700\n",
       "the file looks semicolon-delimited"},
      {"utf-16", std::string("\xFF\xFEt\0i\0m\0e\0\n\0", 12), "save it as UTF-8"},
      {"latin-1 header", "timestamp,open,high,low,close,volume,b\xF6rse\n1704153600," + kRows2.substr(0, kRows2.size() - 1) + ",x\n",
       "save it as UTF-8"},
      {"some bar columns named", "Date,Close,Volume,a,b,c\n2024-01-02,1,2,3,4,5\n",
       "names the bar columns timestamp, close, volume but not open, high, low"},
      {"date and time columns",
       "Date,Time,Open,High,Low,Close,Volume\n"
       "2024-01-02,14:30:00,187.15,188.44,183.89,185.64,82488700\n"
       "2024-01-02,15:30:00,184.22,185.88,183.43,184.25,58414500\n"
       "2024-01-02,16:30:00,182.15,183.09,180.88,181.91,71983600\n",
       nullptr, 0, kIntradayFirst, kIntradayLast},
      {"time column before date column",
       "time,date,open,high,low,close,volume\n"
       "14:30:00,2024-01-02,187.15,188.44,183.89,185.64,82488700\n"
       "15:30:00,2024-01-02,184.22,185.88,183.43,184.25,58414500\n"
       "16:30:00,2024-01-02,182.15,183.09,180.88,181.91,71983600\n",
       nullptr, 0, kIntradayFirst, kIntradayLast},
      {"date column before timestamp column", "date,timestamp,open,high,low,close,volume\n2024-01-02,1704153600," + kRows2,
       "the header names 2 time columns, 'date' (column 1) and 'timestamp' (column 2)"},
      {"date and time that are no date and time",
       "Date,Time,Open,High,Low,Close,Volume\n2024-01-02,1704205800," + kRows2,
       "data row 1, columns 1 and 2 (date and time): '2024-01-02 1704205800' is not a timestamp", 1},
      {"tabs", "timestamp\topen\thigh\tlow\tclose\tvolume\n1704153600\t187.15\t188.44\t183.89\t185.64\t82488700\n",
       "the file looks tab-delimited"},
      {"no header and an empty cell in the first row", "1704153600,187.15,188.44,,185.64,82488700\n" + canonical_rows,
       "column 4 (low): '' is not a number (the cell is empty; every bar needs all six values)", 1},
      {"date and time columns without a header", "2024-01-02,14:30:00," + kRows2 + "2024-01-02,15:30:00," + kRows2,
       "the first row is a bar whose time is split in a date and a time of day ('2024-01-02' and '14:30:00'), and a "
       "file without a header is read by position"},
      {"a web address above the header",
       "https://www.CryptoDataDownload.com\nunix,date,symbol,open,high,low,close,Volume BTC,Volume USDT,tradecount\n",
       "that first line is a web address, not a header: delete it"},
      {"a repeated feature name", "timestamp,open,high,low,close,volume,sma,sma\n1704153600," +
                                      kRows2.substr(0, kRows2.size() - 1) + ",1,2\n",
       "the header names the column 'sma' twice (columns 7 and 8); give every column its own name"},
      {"empty file", "",
       "the file holds no bars (it is empty or has a header but no data rows); a bar file needs at least one row of "
       "timestamp, open, high, low, close, volume"},
      {"header only", "Date,Open,High,Low,Close,Volume\n",
       "the file holds no bars (it is empty or has a header but no data rows); a bar file needs at least one row of "
       "timestamp, open, high, low, close, volume"},
  };
}

}  // namespace zeph::testing::bar_shapes
