// Every function of src/ stays short enough to follow: none over 150 lines, and only a few over 100. Every source
// file of src/, tests/ and bench/ stays under 1,000 lines. No range-for loops over a part of a temporary.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "test_support.h"

namespace zeph {
namespace {

using testing::code_only;

constexpr std::size_t kMostLines = 150;  // beyond this a handler no longer reads as one sequence of named steps
constexpr std::size_t kLongLines = 100;  // a long function: allowed, but only a few of them
constexpr std::size_t kMostLong = 10;    // how many long functions src/ may hold at once
constexpr std::size_t kFileLines = 1000;  // a file this long holds more than one subject: split it

struct FunctionSpan {
  std::size_t lines = 0;
  std::string path;  // relative to the repository root
  std::size_t line = 0;
  std::string name;
};

std::string whole_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Bytes of multi-byte characters count as letters, as they would in an identifier.
bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80; }
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Runs of blanks become one space; leading and trailing blanks go.
std::string squeezed(const std::string& head) {
  std::string h;
  for (const char c : head) {
    if (!blank(c)) {
      h.push_back(c);
    } else if (!h.empty() && h.back() != ' ') {
      h.push_back(' ');
    }
  }
  if (!h.empty() && h.back() == ' ') h.pop_back();
  return h;
}

bool has_word_before(const std::string& h, std::size_t end, const std::string& word) {
  for (std::size_t at = h.find(word); at != std::string::npos && at + word.size() <= end; at = h.find(word, at + 1)) {
    const bool starts = at == 0 || !(word_char(h[at - 1]) || h[at - 1] == '_');
    const std::size_t after = at + word.size();
    const bool ends = after == h.size() || !(word_char(h[after]) || h[after] == '_');
    if (starts && ends) return true;
  }
  return false;
}

enum class Block { Namespace, Class, Function, Other, Inner };

Block block_of(const std::string& h) {
  const bool ns = h.rfind("namespace", 0) == 0 || h.rfind("inline namespace", 0) == 0;
  const std::size_t word_end = h.rfind("inline ", 0) == 0 ? 16 : 9;
  if ((ns && (h.size() == word_end || !(word_char(h[word_end]) || h[word_end] == '_'))) ||
      h.rfind("extern \"", 0) == 0) {
    return Block::Namespace;
  }
  const std::size_t before_params = std::min(h.find('('), h.size());
  const bool ends_in_params = !h.empty() && h.back() == ')';
  for (const char* word : {"class", "struct", "union", "enum"}) {
    if (has_word_before(h, before_params, word) && !ends_in_params) return Block::Class;
  }
  if (h.find(')') != std::string::npos && h.back() != '=') return Block::Function;
  return Block::Other;
}

// The name just before the head's last parameter list (at most one level of parentheses inside it); the head
// itself, cut short, when there is none.
std::string function_name(const std::string& h) {
  const std::string fallback = h.substr(0, 60);
  const std::size_t close = h.rfind(')');
  if (close == std::string::npos || h.find('(', close) != std::string::npos) return fallback;
  std::size_t open = close;
  for (int depth = 0;; --open) {
    depth += h[open] == ')' ? 1 : h[open] == '(' ? -1 : 0;
    if (depth > 2) return fallback;
    if (depth == 0) break;
    if (open == 0) return fallback;
  }
  std::size_t end = open;
  while (end > 0 && h[end - 1] == ' ') --end;
  std::size_t begin = end;
  auto name_char = [](char c) { return word_char(c) || c == '_' || c == '~' || c == ':' || c == '<' || c == '>'; };
  while (begin > 0 && name_char(h[begin - 1])) --begin;
  return begin == end ? fallback : h.substr(begin, end - begin);
}

// A brace whose head (the code since the last statement or block) ends in a parameter list opens a function;
// namespaces and class bodies are descended into; everything inside a function, lambdas too, counts as its own.
std::vector<FunctionSpan> function_spans(const std::string& source, const std::string& path) {
  const std::string text = code_only(source);
  std::vector<std::size_t> newlines;
  for (std::size_t k = 0; k < text.size(); ++k) {
    if (text[k] == '\n') newlines.push_back(k);
  }
  auto line_at = [&](std::size_t pos) {
    return static_cast<std::size_t>(std::lower_bound(newlines.begin(), newlines.end(), pos) - newlines.begin()) + 1;
  };
  struct Open {
    Block block;
    std::size_t line;
    std::string name;
  };
  std::vector<Open> stack;
  std::vector<FunctionSpan> spans;
  std::size_t head_start = 0;
  std::size_t code_blocks = 0;  // open Function and Other blocks: inside one, nothing starts a new head
  for (std::size_t pos = text.find_first_of("{};"); pos != std::string::npos;
       pos = text.find_first_of("{};", pos + 1)) {
    if (text[pos] == '{') {
      if (code_blocks > 0) {
        stack.push_back({Block::Inner, 0, {}});
        continue;
      }
      const std::string head = text.substr(head_start, pos - head_start);
      const std::string h = squeezed(head);
      const Block block = block_of(h);
      std::size_t lead = head_start;
      while (lead < pos && blank(text[lead])) ++lead;
      stack.push_back({block, line_at(lead), block == Block::Function ? function_name(h) : std::string()});
      if (block == Block::Function || block == Block::Other) ++code_blocks;
      head_start = pos + 1;
    } else if (text[pos] == '}') {
      if (stack.empty()) {
        head_start = pos + 1;
        continue;
      }
      const Open open = stack.back();
      stack.pop_back();
      if (open.block == Block::Function || open.block == Block::Other) --code_blocks;
      if (open.block == Block::Function) spans.push_back({line_at(pos) - open.line + 1, path, open.line, open.name});
      if (code_blocks == 0) head_start = pos + 1;
    } else if (code_blocks == 0) {
      head_start = pos + 1;
    }
  }
  return spans;
}

std::vector<FunctionSpan> spans_in_src() {
  const std::filesystem::path root = testing::source_dir();
  std::vector<FunctionSpan> spans;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root / "src")) {
    const std::string ext = entry.path().extension().string();
    if (ext != ".cpp" && ext != ".h" && ext != ".hpp" && ext != ".cc") continue;
    const std::string rel = entry.path().lexically_relative(root).generic_string();
    for (FunctionSpan& s : function_spans(whole_file(entry.path()), rel)) spans.push_back(std::move(s));
  }
  // Longest first.
  std::sort(spans.begin(), spans.end(), [](const FunctionSpan& a, const FunctionSpan& b) {
    return std::tie(a.lines, a.path, a.line, a.name) > std::tie(b.lines, b.path, b.line, b.name);
  });
  return spans;
}

std::string described(const FunctionSpan& s) {
  std::string lines = std::to_string(s.lines);
  if (lines.size() < 5) lines.insert(0, 5 - lines.size(), ' ');
  return lines + " " + s.path + ":" + std::to_string(s.line) + " " + s.name;
}

TEST(FunctionLength, TheScanSeesOnlyCodeAndCountsWholeFunctions) {
  const std::string source =
      "#include <string>\n"                              // 1
      "#define OPEN {\n"                                 // 2
      "namespace a {\n"                                  // 3
      "struct S {\n"                                     // 4
      "  int get() const { return 1; }\n"                // 5
      "};\n"                                             // 6
      "// void commented() {\n"                          // 7
      "std::string text(int n)\n"                        // 8
      "{\n"                                              // 9
      "  auto f = [](char c) { return c == '{'; };\n"    // 10
      "  const char* r = R\"x({ \"}\" )x\";  /* } */\n"  // 11
      "  return std::string(1'000, '}') + \"{\";\n"      // 12
      "}\n"                                              // 13
      "const int table[] = {1, 2};\n"                    // 14
      "void S2::f() { if (true) { } }\n"                 // 15
      "}  // namespace a\n";                             // 16
  const std::vector<FunctionSpan> spans = function_spans(source, "x.cpp");
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(described(spans[0]), "    1 x.cpp:5 get");
  EXPECT_EQ(described(spans[1]), "    6 x.cpp:8 text");
  EXPECT_EQ(described(spans[2]), "    1 x.cpp:15 S2::f");
}

TEST(FunctionLength, NoFunctionInSrcIsTooLongToFollow) {
  const std::vector<FunctionSpan> spans = spans_in_src();
  ASSERT_GT(spans.size(), 1000u) << "the scan of src/ found too few functions";
  std::string long_ones;
  std::size_t over_most = 0;
  std::size_t long_count = 0;
  for (const FunctionSpan& s : spans) {
    if (s.lines > kMostLines) {
      ++over_most;
      ADD_FAILURE() << s.path << ":" << s.line << " " << s.name << " is " << s.lines << " lines long, over "
                    << kMostLines;
    }
    if (s.lines > kLongLines) {
      ++long_count;
      long_ones += described(s) + "\n";
    }
  }
  EXPECT_LE(long_count, kMostLong) << long_count << " functions are over " << kLongLines << " lines, at most "
                                   << kMostLong << " may be:\n"
                                   << long_ones << "functions: " << spans.size() << "  >" << kMostLines << ": "
                                   << over_most << "  >" << kLongLines << ": " << long_count;
}

// Calls `visit` with the repository-relative path and the text of every file of `dirs` whose extension is one of
// `exts` (installed packages of the client tests are not ours); gives how many there were.
std::size_t for_each_source(std::initializer_list<const char*> dirs, std::initializer_list<std::string_view> exts,
                            const std::function<void(const std::string&, const std::string&)>& visit) {
  const std::filesystem::path root = testing::source_dir();
  std::size_t files = 0;
  for (const char* dir : dirs) {
    auto it = std::filesystem::recursive_directory_iterator(root / dir);
    for (; it != std::filesystem::recursive_directory_iterator(); ++it) {
      if (it->is_directory() && it->path().filename() == "node_modules") {
        it.disable_recursion_pending();
        continue;
      }
      const std::string ext = it->path().extension().string();
      if (std::find(exts.begin(), exts.end(), ext) == exts.end()) continue;
      ++files;
      visit(it->path().lexically_relative(root).generic_string(), whole_file(it->path()));
    }
  }
  return files;
}

TEST(FileLength, NoSourceFileReachesAThousandLines) {
  const std::size_t files = for_each_source({"src", "tests", "bench"}, {".cpp", ".h", ".hpp", ".cc", ".mjs", ".sh"},
                                            [](const std::string& path, const std::string& text) {
                                              const auto lines =
                                                  static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) +
                                                  (text.empty() || text.back() == '\n' ? 0 : 1);
                                              EXPECT_LT(lines, kFileLines) << path << " is " << lines << " lines long";
                                            });
  ASSERT_GT(files, 300u) << "the scan found too few source files";
}

// A range-for keeps alive only the object its range expression gives, and before C++23 not the temporaries that
// expression made on the way: `for (auto& x : f().items())` or `for (auto& x : json::parse(s)["data"])` walks a
// temporary that g++ 12 has already destroyed, while clang 19 keeps it alive. So a range expression never applies
// `.`, `->` or `[]` to what a call or a braced construction gave, nor `*` to a call: the result is named first.
// Gives the offending range expressions of a source text, as "line: expression".
std::vector<std::string> loops_over_part_of_a_temporary(const std::string& source) {
  const std::string code = code_only(source);
  const std::size_t n = code.size();
  auto line_at = [&](std::size_t pos) { return 1 + std::count(code.begin(), code.begin() + pos, '\n'); };
  auto closing = [&](std::size_t open) {
    const char o = code[open];
    const char c = o == '(' ? ')' : o == '[' ? ']' : '}';
    int depth = 0;
    for (std::size_t k = open; k < n; ++k) {
      if (code[k] == o) ++depth;
      if (code[k] == c && --depth == 0) return k;
    }
    return n;
  };
  auto next_solid = [&](std::size_t from, std::size_t end) {
    while (from < end && blank(code[from])) ++from;
    return from;
  };
  std::vector<std::string> found;
  for (std::size_t at = code.find("for"); at != std::string::npos; at = code.find("for", at + 3)) {
    if ((at > 0 && (word_char(code[at - 1]) || code[at - 1] == '_')) || at + 3 >= n) continue;
    const std::size_t open = next_solid(at + 3, n);
    if (open >= n || code[open] != '(') continue;
    const std::size_t close = closing(open);
    // The range's colon: the first one at the loop head's own level that is not part of `::`.
    std::size_t colon = std::string::npos;
    int depth = 0;
    for (std::size_t k = open + 1; k < close && colon == std::string::npos; ++k) {
      const char c = code[k];
      if (c == '(' || c == '[' || c == '{') ++depth;
      if (c == ')' || c == ']' || c == '}') --depth;
      if (c == ';' && depth == 0) break;
      if (c == ':' && depth == 0) {
        if (code[k + 1] == ':' || code[k - 1] == ':') continue;
        colon = k;
      }
    }
    if (colon == std::string::npos) continue;
    bool faulty = false;
    const std::size_t begin = next_solid(colon + 1, close);
    depth = 0;
    for (std::size_t k = begin; k < close && !faulty; ++k) {
      const char c = code[k];
      if (c != '(' && c != '{') continue;
      // A call or a braced construction, not a grouping parenthesis: a name, a template's `>` or a call's result
      // stands before it.
      std::size_t before = k;
      while (before > begin && blank(code[before - 1])) --before;
      const char prev = before > begin ? code[before - 1] : ' ';
      if (!(word_char(prev) || prev == '_' || prev == '>' || prev == ')' || prev == ']')) continue;
      const std::size_t end = closing(k);
      const std::size_t after = next_solid(end + 1, close);
      if (after < close && (code[after] == '.' || code[after] == '[' || code.compare(after, 2, "->") == 0))
        faulty = true;
      // `*f()`: the object a temporary owns or points into.
      const std::string head = code.substr(begin + 1, k - begin - 1);
      if (code[begin] == '*' && after >= close && head.find('.') == std::string::npos &&
          head.find("->") == std::string::npos)
        faulty = true;
      k = end;
    }
    if (faulty) {
      std::string expr = squeezed(code.substr(begin, close - begin));
      found.push_back(std::to_string(line_at(at)) + ": " + expr);
    }
  }
  return found;
}

TEST(RangeFor, TheScanFindsLoopsOverAPartOfATemporary) {
  const std::string source =
      "void f() {\n"
      "  for (auto& [k, v] : row_figures(ref).items()) use(k);\n"       // 2
      "  for (const json& r : json::parse(body)[\"data\"]) use(r);\n"   // 3
      "  for (int x : *make_list()) use(x);\n"                          // 4
      "  for (auto& o : Holder{}.items) use(o);\n"                      // 5
      "  for (auto& c : pool->clusters.at(0).occurrences) use(c);\n"    // 6
      "  for (auto& [k, v] : named.items()) use(k);\n"                  // 7
      "  for (auto& x : make_list()) use(x);\n"                         // 8
      "  for (auto& x : (*r)[16].values) use(x);\n"                     // 9
      "  for (std::size_t i = 0; i < v.size(); ++i) use(v.at(i).x);\n"  // 10
      "  for (auto& x : std::vector<int>{1, 2}) use(x);\n"              // 11
      "  // for (auto& x : f().items())\n"                              // 12
      "  for (const auto& [a, b] : {std::pair{p, q}}) use(a);\n"        // 13
      "}\n";
  EXPECT_EQ(loops_over_part_of_a_temporary(source),
            (std::vector<std::string>{"2: row_figures(ref).items()", "3: json::parse(body)[\" \"]", "4: *make_list()",
                                      "5: Holder{}.items", "6: pool->clusters.at(0).occurrences"}));
}

TEST(RangeFor, NoLoopWalksAPartOfATemporary) {
  const std::size_t files = for_each_source(
      {"src", "tests", "bench", "fuzz"}, {".cpp", ".h"}, [](const std::string& path, const std::string& text) {
        for (const std::string& loop : loops_over_part_of_a_temporary(text))
          ADD_FAILURE() << path << ":" << loop << ": name the temporary before the loop";
      });
  ASSERT_GT(files, 300u) << "the scan found too few source files";
}

}  // namespace
}  // namespace zeph
