// A change written at once holds the run list's lock through the file's replacement, so nothing sees a state that
// is not on disk yet; a running pipeline's progress is written later by its task thread, newest state only. Either
// way the file always matches one state of the list; events go out after the lock is released.
#include "autopilot/run_store.h"

#include <fmt/format.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/ids.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/numeric.h"
#include "base/test_gate.h"
#include "reports/store_file.h"
#include "server/state.h"

namespace zeph {
namespace {

bool is_active(const ResearchRun& r) { return r.status == "queued" || r.status == "running"; }

void log_failed_write(const std::filesystem::path& file, const std::string& error);

// Under the list's lock: applies the change when allowed; false when the run was found already ended.
bool apply_change(std::vector<ResearchRun>& runs, std::string_view run_id, const RunChange& change, bool only_active,
                  bool* changed = nullptr) {
  for (ResearchRun& r : runs) {
    if (r.id != run_id) continue;
    if (only_active && !is_active(r)) return false;
    change(r);
    r.updated_at = unix_seconds_now();
    if (changed) *changed = true;
    return true;
  }
  return true;
}

bool change_run(AppStateCli& state, std::string_view run_id, const RunChange& change, bool only_active) {
  const auto file = research_runs_file_path(state.store);
  const auto file_lock = lock_store_file(file);
  std::lock_guard lock(state.research_runs.mu);
  refresh_research_runs_if_stale(state);
  auto& runs = state.research_runs.value;
  const bool applied = apply_change(runs, run_id, change, only_active);
  // Without the file's lock the change still goes through in memory, and the write it cannot make is said.
  if (!file_lock)
    log_failed_write(file, file_lock.error());
  else
    (void)persist_research_runs_logged(state, runs, run_id);
  return applied;
}

// Whether two values would be written as the same bytes. Stricter than ==, which takes 1 for 1.0 and 0.0 for -0.0,
// and never takes a NaN for itself.
bool same_text(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case nlohmann::json::value_t::object: {
      const auto& x = a.get_ref<const nlohmann::json::object_t&>();
      const auto& y = b.get_ref<const nlohmann::json::object_t&>();
      if (x.size() != y.size()) return false;
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
        if (i->first != j->first || !same_text(i->second, j->second)) return false;
      return true;
    }
    case nlohmann::json::value_t::array: {
      const auto& x = a.get_ref<const nlohmann::json::array_t&>();
      const auto& y = b.get_ref<const nlohmann::json::array_t&>();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!same_text(x[i], y[i])) return false;
      return true;
    }
    case nlohmann::json::value_t::number_float:
      return std::bit_cast<std::uint64_t>(a.get<double>()) == std::bit_cast<std::uint64_t>(b.get<double>());
    default:
      return a == b;
  }
}
template <class T>
bool same_text(const T& a, const T& b) {
  return a == b;
}
template <class T>
bool same_text(const std::optional<T>& a, const std::optional<T>& b) {
  return a.has_value() == b.has_value() && (!a || same_text(*a, *b));
}
template <class T>
bool same_text(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!same_text(a[i], b[i])) return false;
  return true;
}
// Every member the record's description names: write_json writes those and nothing else.
bool same_text(const ResearchRun& a, const ResearchRun& b) {
  return std::apply([&](const auto&... f) { return (same_text(a.*(f.member), b.*(f.member)) && ...); },
                    JsonRecord<ResearchRun>::fields);
}

// A run as it stands in the list's text: from its line break to its closing brace, without the comma between.
void write_run_text(std::string& out, const ResearchRun& run) {
  out.clear();
  JsonWriter w(out, JsonLayout::Pretty);
  w.begin_array();
  w.value(run);
  out.erase(0, 1);  // the "[" that put the run at its depth in the list
}

// The text of a store file is built in buffers kept from write to write and used only under the file's lock: a
// list of a hundred runs is megabytes, and fresh pages for it would cost more than writing them. Each run's text is
// kept with a copy of the run it was written from. A write takes the kept text of every run but the one it was
// asked for (the run that just changed), and checks that those runs are unchanged while the disk syncs the file:
// most of the list is runs long finished, and the write of a run's end would otherwise wait for all of them to be
// written again. A run found changed has the list written again, whole and afresh, before anything is replaced.
struct FileText {
  struct Piece {
    ResearchRun run;  // what `text` was written from, when `known`
    std::string text;
    std::size_t depth = 0;  // json_nesting_depth(text)
    bool known = false;
    bool twin = false;       // a second run of an id in the list: written every time, never kept
    std::uint64_t used = 0;  // the last build that took it
  };
  std::string text;
  std::size_t depth = 0;  // json_nesting_depth(text)
  std::unordered_map<std::string, Piece> pieces;  // by run id
  std::vector<Piece*> slots;                      // of the list last built, run by run
  std::vector<std::uint8_t> fresh;                // run by run: written by the last build
  std::vector<std::size_t> todo;
  std::vector<std::unique_ptr<Piece>> twins;
  std::uint64_t builds = 0;

  // `changed`: a run written afresh in any case. `afresh`: every run.
  void build(const std::vector<ResearchRun>& list, std::string_view changed, bool afresh) {
    ++builds;
    twins.clear();
    slots.assign(list.size(), nullptr);
    fresh.assign(list.size(), 0);
    todo.clear();
    for (std::size_t i = 0; i < list.size(); ++i) {
      Piece* p = &pieces[list[i].id];
      if (p->used == builds) {
        twins.push_back(std::make_unique<Piece>());
        p = twins.back().get();
        p->twin = true;
      }
      p->used = builds;
      slots[i] = p;
      if (afresh || p->twin || !p->known || list[i].id == changed) {
        p->known = false;
        fresh[i] = 1;
        todo.push_back(i);
      }
    }
    std::erase_if(pieces, [&](const auto& entry) { return entry.second.used != builds; });
    const auto write_piece = [&](std::size_t i) {
      write_run_text(slots[i]->text, list[i]);
      slots[i]->depth = json_nesting_depth(slots[i]->text);
    };
    if (todo.size() == 1) {
      write_piece(todo[0]);
    } else if (!todo.empty()) {
      // Isolated: while it waits, this thread (holding the list's and the file's locks) runs none of the pool's
      // other work, such as another request's sweep.
      tbb::this_task_arena::isolate([&] {
        tbb::parallel_for(
            tbb::blocked_range<std::size_t>(0, todo.size(), 1),
            [&](const tbb::blocked_range<std::size_t>& range) {
              for (std::size_t k = range.begin(); k != range.end(); ++k) write_piece(todo[k]);
            },
            tbb::simple_partitioner());
      });
    }
    std::size_t size = 4 + list.size();
    depth = 1;  // the list's own brackets; each piece is whole within them
    for (const Piece* p : slots) {
      size += p->text.size();
      depth = std::max(depth, 1 + p->depth);
    }
    text.clear();
    text.reserve(size);
    text.push_back('[');
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (i > 0) text.push_back(',');
      text.append(slots[i]->text);
    }
    text.append(list.empty() ? "]" : "\n]");
  }

  // After build, with `list` unchanged since: whether every kept text it took still holds its run as the list has
  // it now. The runs it wrote are kept beside their texts for the next build.
  bool settle(const std::vector<ResearchRun>& list) {
    std::atomic<bool> same{true};
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, slots.size(), 1),
        [&](const tbb::blocked_range<std::size_t>& range) {
          for (std::size_t i = range.begin(); i != range.end(); ++i) {
            Piece& p = *slots[i];
            if (!fresh[i]) {
              if (!same_text(p.run, list[i])) {
                p.known = false;
                same.store(false, std::memory_order_relaxed);
              }
            } else if (!p.twin) {
              try {
                p.run = list[i];
                p.known = true;
              } catch (const std::bad_alloc&) {
                // Only the next write's saving is lost: it writes this run afresh.
              }
            }
          }
        },
        tbb::simple_partitioner());
    return same.load(std::memory_order_relaxed);
  }

  std::expected<void, std::string> write(const std::filesystem::path& file, const BeforeReplace& before_replace) const {
    return persist_research_runs_text(text, file, depth, before_replace);
  }

  // Under the list's lock, held until it returns: builds the text and writes it, the kept texts checked beside the
  // disk's sync and the list written afresh when one no longer holds its run.
  std::expected<void, std::string> write_list(const std::vector<ResearchRun>& list, std::string_view changed,
                                              const std::filesystem::path& file) {
    build(list, changed, false);
    bool stale = false;
    auto written = tbb::this_task_arena::isolate([&] {
      bool same = true;
      tbb::task_group settling;
      settling.run([&] { same = settle(list); });
      auto w = write(file, [&]() -> std::expected<void, std::string> {
        settling.wait();
        if (same) return {};
        stale = true;
        return std::unexpected(std::string("a run changed since its text was kept"));
      });
      settling.wait();
      return w;
    });
    if (!stale) return written;
    settle_afresh(list, changed);
    return write(file, {});
  }

  // Builds the text with nothing left unchecked, for a write made after the list's lock is released.
  void build_checked(const std::vector<ResearchRun>& list, std::string_view changed) {
    build(list, changed, false);
    if (!tbb::this_task_arena::isolate([&] { return settle(list); })) settle_afresh(list, changed);
  }

 private:
  void settle_afresh(const std::vector<ResearchRun>& list, std::string_view changed) {
    build(list, changed, true);
    tbb::this_task_arena::isolate([&] { settle(list); });
  }
};

FileText& file_text(const std::filesystem::path& file) {
  struct Buffers {
    std::mutex mu;
    std::map<std::string, FileText> by_file;
  };
  static auto* buffers = new Buffers;  // never destroyed: a run's thread may still write during exit
  // Named as the file's lock is, so one buffer never serves two locks.
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(file, ec);
  std::string key = (ec ? file : absolute).lexically_normal().string();
  std::lock_guard lock(buffers->mu);
  return buffers->by_file[std::move(key)];
}

void log_failed_write(const std::filesystem::path& file, const std::string& error) {
  std::fputs(fmt::format("⚠️ failed to persist Research Autopilot runs to {}: {}\n", file.string(), error).c_str(),
             stderr);
}

}  // namespace

// Lock order, everywhere: the file's lock (lock_store_file), then the list's. A wait for another process's hold
// of the file thus never keeps a reader of the list waiting; holding the file's lock until the list's is released
// keeps the writes in the order of the states they were serialised from.
std::expected<void, std::string> persist_research_runs_logged(AppStateCli& state, const std::vector<ResearchRun>& runs,
                                                              std::string_view changed) {
  const auto file = research_runs_file_path(state.store);
  auto file_lock = lock_store_file(file);
  if (!file_lock) {
    log_failed_write(file, file_lock.error());
    return std::unexpected(store_save_error(file, file_lock.error()));
  }
  if (auto written = file_text(file).write_list(runs, changed, file); !written) {
    log_failed_write(file, written.error());
    return std::unexpected(store_save_error(file, written.error()));
  }
  return {};
}

namespace {

// A held gate for tests: the list has been read, and the marks of its runs in progress elsewhere are to be looked at.
void before_looking_at_marks(const std::vector<ResearchRun>& runs, const std::filesystem::path& file) {
  if (std::any_of(runs.begin(), runs.end(),
                  [&](const ResearchRun& r) { return is_active(r) && !in_progress_here(file, r.id); }))
    test_gate("research_run_marks");
}

}  // namespace

void refresh_research_runs_if_stale(AppStateCli& state) {
  const auto file = research_runs_file_path(state.store);
  // A process writes its run's end before it lets the run's mark go. A mark found gone after the list was read may
  // thus be a run's that ended meanwhile, its end not in the list: the file then changed since it was read, and the
  // runs are judged again on the file read after that look, which holds the end (or, when its process died without
  // one, the run unfinished again, its mark gone). A second read settles every run whose mark the first look found
  // gone; the bound only keeps runs of peers that end one after another, each within a read, from holding the list.
  constexpr int kLooks = 4;
  for (int look = 1;; ++look) {
    // A file not there now matters only when this process saw it: then it was deleted, and the store is empty.
    if (const FileStamp now = file_stamp(file), seen = seen_stamp(file); now.present ? now == seen : !seen.present) {
      // The process that works on a run shown in progress may have died since the file was read: its runs read back
      // failed now, not once somebody writes the file.
      auto& runs = state.research_runs.value;
      before_looking_at_marks(runs, file);
      const std::vector<std::size_t> abandoned = abandoned_research_runs(runs, file);
      if (abandoned.empty()) return;
      if (look < kLooks && file_stamp(file) != now) continue;
      fail_abandoned_research_runs(runs, abandoned, unix_seconds_now());
      return;
    }
    // Read without the file's lock, which a writer may hold for long (a script's hold): a rename replaces the file
    // whole, so what is read is some writer's whole list. Our own write read back before its stamp is remembered is
    // the list as we wrote it, its runs in progress kept from memory below.
    auto read = reread_changed_store(
        file, "research runs", [](std::string_view text) -> std::expected<std::vector<ResearchRun>, std::string> {
          auto runs = read_research_runs(text);
          if (!runs) return std::unexpected(runs.error().text_with_path());
          return std::move(*runs);
        });
    if (!read) return;
    std::vector<ResearchRun> runs = std::move(*read);
    // Unfinished runs of the file that no live process works on are repaired as after a restart.
    before_looking_at_marks(runs, file);
    const std::vector<std::size_t> abandoned = abandoned_research_runs(runs, file);
    const bool again = !abandoned.empty() && look < kLooks && file_stamp(file) != seen_stamp(file);
    if (!again) fail_abandoned_research_runs(runs, abandoned, unix_seconds_now());
    for (ResearchRun& mine : state.research_runs.value) {
      if (!is_active(mine) || !in_progress_here(file, mine.id)) continue;
      auto same = std::find_if(runs.begin(), runs.end(), [&](const ResearchRun& r) { return r.id == mine.id; });
      if (same != runs.end())
        *same = std::move(mine);
      else
        runs.insert(runs.begin(), std::move(mine));
    }
    state.research_runs.value = std::move(runs);
    if (!again) return;
  }
}

void mark_research_run_failed(ResearchRun& run, std::string_view message) {
  run.status = "failed";
  run.error = std::string(message);
  run.completed_at = unix_seconds_now();
  run.progress = nlohmann::json{{"message", message}, {"percent", 100}, {"phase", "failed"}};
}

std::expected<bool, std::string> end_active_research_run(AppStateCli& state, std::string_view run_id,
                                                         const RunChange& end) {
  const auto file = research_runs_file_path(state.store);
  const auto file_lock = lock_store_file(file);
  std::lock_guard lock(state.research_runs.mu);
  refresh_research_runs_if_stale(state);
  auto& runs = state.research_runs.value;
  const auto it = std::find_if(runs.begin(), runs.end(), [&](const ResearchRun& r) { return r.id == run_id; });
  if (it == runs.end() || !is_active(*it)) return false;
  const auto index = static_cast<std::size_t>(it - runs.begin());
  ResearchRun before = *it;
  end(*it);
  it->updated_at = unix_seconds_now();
  // Without the file's lock nothing is written, and nothing waits for it again while the list is held.
  std::expected<void, std::string> saved;
  if (file_lock) {
    saved = persist_research_runs_logged(state, runs, run_id);
  } else {
    log_failed_write(file, file_lock.error());
    saved = std::unexpected(store_save_error(file, file_lock.error()));
  }
  if (saved) return true;

  // A failure keeps its own message; a verdict that could not be kept fails the run for that reason.
  const std::string message = runs[index].status == "failed" && runs[index].error
                                  ? *runs[index].error
                                  : fmt::format("Research run could not be saved: {}", saved.error());
  ResearchRun failed = std::move(before);
  if (auto text = read_store_text(file))
    if (auto on_disk = read_research_runs(text->text))
      for (ResearchRun& r : *on_disk)
        if (r.id == run_id) {
          failed = std::move(r);
          break;
        }
  mark_research_run_failed(failed, message);
  failed.updated_at = unix_seconds_now();
  runs[index] = std::move(failed);
  if (file_lock) (void)persist_research_runs_logged(state, runs, run_id);
  return std::unexpected(message);
}

void write_newest_research_runs(AppStateCli& state, std::string_view run_id) {
  const auto file = research_runs_file_path(state.store);
  // Held from the refresh to the write: the list written is the file's list with this process's changes.
  auto file_lock = lock_store_file(file);
  if (!file_lock) {
    log_failed_write(file, file_lock.error());
    return;
  }
  std::unique_lock runs_lock(state.research_runs.mu);
  refresh_research_runs_if_stale(state);
  const auto& runs = state.research_runs.value;
  if (std::none_of(runs.begin(), runs.end(), [&](const ResearchRun& r) { return r.id == run_id && is_active(r); }))
    return;
  FileText& text = file_text(file);
  text.build_checked(runs, run_id);
  runs_lock.unlock();
  if (auto written = text.write(file, {}); !written) log_failed_write(file, written.error());
}

void mutate_research_run(AppStateCli& state, std::string_view run_id, const RunChange& change) {
  change_run(state, run_id, change, false);
}

bool mutate_active_research_run(AppStateCli& state, std::string_view run_id, const RunChange& change) {
  return change_run(state, run_id, change, true);
}

bool change_active_research_run_in_memory(AppStateCli& state, std::string_view run_id, const RunChange& change) {
  std::lock_guard lock(state.research_runs.mu);
  refresh_research_runs_if_stale(state);
  bool changed = false;
  apply_change(state.research_runs.value, run_id, change, true, &changed);
  return changed;
}

nlohmann::json autopilot_progress(std::string_view phase, std::string_view message, std::uint64_t completed,
                                  std::uint64_t total) {
  const std::uint64_t product = saturating_mul_u64(completed, 100);
  const std::uint64_t percent = total == 0 ? 0 : product / total;
  return nlohmann::json{
      {"completed", completed}, {"message", message}, {"percent", percent}, {"phase", phase}, {"total", total}};
}

void set_autopilot_progress(AppStateCli& state, std::string_view run_id, std::string_view phase,
                            std::string_view message, std::uint64_t completed, std::uint64_t total) {
  nlohmann::json progress = autopilot_progress(phase, message, completed, total);
  mutate_active_research_run(state, run_id, [&](ResearchRun& r) { r.progress = progress; });
}

void autopilot_event(AppStateCli& state, std::string_view run_id, std::string_view event_type, std::string_view title,
                     std::string_view summary, std::string_view status, std::optional<nlohmann::json> metrics) {
  nlohmann::json event = {{"event_type", event_type}, {"run_id", run_id},
                          {"source", "autopilot"},    {"status", status},
                          {"summary", summary},       {"timestamp", unix_millis_now()},
                          {"title", title},           {"type", "AGENT_RESEARCH_EVENT"}};
  if (metrics) event["metrics"] = std::move(*metrics);
  state.events_tx.send(to_json(event));
}

bool autopilot_event_while_active(AppStateCli& state, std::string_view run_id, std::string_view event_type,
                                  std::string_view title, std::string_view summary, std::string_view status,
                                  std::optional<nlohmann::json> metrics) {
  std::lock_guard lock(state.research_runs.mu);
  const auto& runs = state.research_runs.value;
  if (std::none_of(runs.begin(), runs.end(), [&](const ResearchRun& r) { return r.id == run_id && is_active(r); }))
    return false;
  autopilot_event(state, run_id, event_type, title, summary, status, std::move(metrics));
  return true;
}

}  // namespace zeph
