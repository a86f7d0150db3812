// The research stores' readers: any text either reads as the store's records or is refused with a message. What
// reads must write back (pretty as the store files, compact as the answers) to text that reads again and writes
// the same, and the generic conversions must hold every record: a store that cannot read what it wrote loses the
// user's research at the next start.
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_list_reader.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "notebook/notebook.h"
#include "reports/report.h"
#include "reports/report_tools.h"

namespace {

[[noreturn]] void fail(const char* store, const char* what) {
  std::fprintf(stderr, "store fuzz (%s): %s\n", store, what);
  std::abort();
}

template <class T, class Read>
void round_trip(const char* store, const T& value, Read read) {
  for (auto layout : {zeph::JsonLayout::Pretty, zeph::JsonLayout::Compact}) {
    const std::string once = zeph::to_json(value, layout);
    auto back = read(once);
    if (!back) {
      std::fprintf(stderr, "%s\n", back.error().text_with_path().c_str());
      fail(store, "written text does not read back");
    }
    if (zeph::to_json(*back, layout) != once) fail(store, "written text changes on a second round");
  }
}

template <class T, class Read, class Generic>
void check(const char* store, std::string_view text, Read read, Generic generic) {
  auto value = read(text);
  if (!value) {
    if (value.error().message.empty()) fail(store, "refusal without a message");
    return;
  }
  round_trip(store, *value, read);
  if (!generic(*value)) fail(store, "generic conversion lost records");
}

// The reports file is written by the store's own writer, which marks a run archive's drawdown as percent points so
// the reader never takes it for an earlier writer's fraction; the answers' form carries no mark and is read by the
// record reader, as a client holding it would.
void reports_round_trip(const std::vector<zeph::Report>& reports) {
  constexpr zeph::JsonReadOptions options{.max_depth = zeph::kStoreJsonMaxDepth};
  const std::string stored = zeph::stored_reports_text(reports);
  auto back = zeph::read_reports(stored);
  if (!back) {
    std::fprintf(stderr, "%s\n", back.error().text_with_path().c_str());
    fail("reports", "the store file does not read back");
  }
  if (zeph::stored_reports_text(*back) != stored) fail("reports", "the store file changes on a second round");
  round_trip("reports", reports,
             [&](std::string_view t) { return zeph::read_json<std::vector<zeph::Report>>(t, options); });
}

// A record the server accepts as a request body is kept in its store's list, so the store must read it back.
template <class T, class ReadList>
void accepted_reads_back(const char* store, std::string_view text, ReadList read_list) {
  auto accepted = zeph::read_json<T>(text);  // as a request body is read
  if (!accepted) return;
  auto back = read_list(zeph::to_json(std::vector<T>{*accepted}, zeph::JsonLayout::Pretty));
  if (back) return;
  std::fprintf(stderr, "%s\n", back.error().text_with_path().c_str());
  fail(store, "an accepted record does not read back from its store");
}

// The inventory splices its views as pre-written text: the answer must be exactly one JSON document, whatever the
// list, and a single report among them (one block, into a buffer that still has room).
void inventory_is_json(const std::vector<zeph::Report>& reports) {
  for (std::size_t n : {reports.size(), std::min<std::size_t>(reports.size(), 1)}) {
    const std::vector<zeph::Report> some(reports.begin(), reports.begin() + static_cast<std::ptrdiff_t>(n));
    std::string out;
    zeph::write_reports_inventory(out, some, zeph::ReportLinks());
    if (out.find('\0') != std::string::npos) fail("inventory", "NUL bytes in the answer");
    if (!nlohmann::json::accept(out)) fail("inventory", "the answer is not one JSON document");
  }
}

// The store lists are read element by element; that must give what reading the whole tree gives, records or
// refusal alike.
template <class T>
void list_reader_agrees(const char* store, std::string_view text) {
  constexpr zeph::JsonReadOptions options{.max_depth = zeph::kStoreJsonMaxDepth};
  auto whole = zeph::read_json<std::vector<T>>(text, options);
  auto listed = zeph::read_json_list<T>(text, options);
  if (whole.has_value() != listed.has_value()) fail(store, "the list reader and the whole-tree reader disagree");
  if (whole ? zeph::to_json(*whole) != zeph::to_json(*listed)
            : whole.error().text_with_path() != listed.error().text_with_path())
    fail(store, "the list reader and the whole-tree reader give different answers");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using zeph::Report;
  if (auto reports = zeph::read_reports(text)) {
    reports_round_trip(*reports);
    const auto g = zeph::reports_to_generic(*reports);
    if (!g.is_array() || g.size() != reports->size()) fail("reports", "generic conversion lost records");
    for (const auto& r : *reports)
      if (!zeph::report_to_generic(r).is_object()) fail("reports", "generic conversion lost records");
  } else if (reports.error().message.empty()) {
    fail("reports", "refusal without a message");
  }
  check<Report>(
      "report", text, [](std::string_view t) { return zeph::read_report(t); },
      [](const Report& r) { return zeph::report_to_generic(r).is_object(); });
  check<std::vector<zeph::Hypothesis>>(
      "hypotheses", text, [](std::string_view t) { return zeph::read_hypotheses(t); },
      [](const std::vector<zeph::Hypothesis>& v) {
        for (const auto& h : v)
          if (!zeph::hypothesis_to_generic(h).is_object()) return false;
        return true;
      });
  check<std::vector<zeph::CanvasNote>>(
      "canvas notes", text, [](std::string_view t) { return zeph::read_canvas_notes(t); },
      [](const std::vector<zeph::CanvasNote>& v) {
        for (const auto& n : v)
          if (!zeph::canvas_note_to_generic(n).is_object()) return false;
        return true;
      });
  check<zeph::CanvasSettings>(
      "canvas settings", text, [](std::string_view t) { return zeph::read_canvas_settings(t); },
      [](const zeph::CanvasSettings& s) { return zeph::canvas_settings_to_generic(s).is_object(); });
  list_reader_agrees<Report>("reports", text);
  list_reader_agrees<zeph::Hypothesis>("hypotheses", text);
  if (auto reports = zeph::read_reports(text)) inventory_is_json(*reports);
  accepted_reads_back<Report>("reports", text, [](std::string_view t) { return zeph::read_reports(t); });
  accepted_reads_back<zeph::Hypothesis>("hypotheses", text,
                                        [](std::string_view t) { return zeph::read_hypotheses(t); });
  accepted_reads_back<zeph::CanvasNote>("canvas notes", text,
                                        [](std::string_view t) { return zeph::read_canvas_notes(t); });
  return 0;
}
