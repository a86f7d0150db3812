// Where a command's output really goes, and the temporary files a command removes when it is interrupted.
#pragma once

#include <signal.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/files.h"

namespace zeph {

// Where an output goes, fixed once: the folder opened (O_PATH), its real path, and the entry in it, which is a
// regular file or not there yet (links already followed). Writers create their temporary in that folder and rename
// it over the entry through the descriptor, so a link planted on the way afterwards changes nothing.
struct OutputPlace {
  UniqueFd dir;
  std::filesystem::path dir_path;  // real: no link, no "..", no "."
  std::string name;
  std::filesystem::path path() const { return dir_path / name; }
};

// The place an output path names. Symbolic links are followed to the file they name, so the link stays a link and
// its target gets the new content (a dangling link creates its target). An existing path that is not a regular file
// (a FIFO, a device, a socket, a folder) is refused with non_regular_output_refusal's text: outputs are renamed over
// their target once whole, which would replace the special file, and writing into it would give up "nothing partial
// on failure". The system's text when a folder on the way is missing or unreachable.
// `check`, when given, judges the place the links led to (whatever is there: a new file, a regular file or a special
// one) before anything else is said of it; its refusal is the answer.
using OutputPlaceCheck = std::function<std::optional<std::string>(const OutputPlace&)>;
std::expected<OutputPlace, std::string> output_place(const std::filesystem::path& path,
                                                     const OutputPlaceCheck& check = {});

// A new temporary file in the folder `dir_fd` (the descriptor of an opened folder; O_PATH will do; `dir_path` its real
// path), made for a writer that fills it and renames it over its output, and registered for removal on termination
// (register_temporary) from the moment it exists: the writer unregisters it once it is renamed or removed. Its name
// is short and of the same shape whatever the output is called (".zeph.tmp-<pid>-<n>"): one made from the output's
// name would push an output whose name is as long as the folder allows past that limit. Created exclusively (never
// through a link left at the name), 0666 less the umask. The error is the system's number.
struct TemporaryFile {
  UniqueFd fd;
  std::string name;
};
std::expected<TemporaryFile, int> create_temporary_at(int dir_fd, const std::filesystem::path& dir_path);
// Whether an entry's name is such a temporary file, someone's write in progress.
bool is_temporary_name(std::string_view name);

// Temporary files a signal handler removes when the process is ended by SIGINT or SIGTERM. Registering is cheap
// and best effort (a fixed number of slots); the writers that make temporaries beside outputs register them
// for as long as they exist. What is left unregistered, and whatever a kill -9 or a crash leaves, is a dead writer's
// ".zeph.tmp-<pid>-<n>": the next features pair replacement in its folder removes it, and the server's start-up
// sweep does in its data folder (remove_stale_temporaries), unless a stopped replacement's record names it.
void register_temporary(const std::filesystem::path& temp);
void unregister_temporary(const std::filesystem::path& temp);
// Installs the handler (once): it unlinks the registered temporaries, then lets the signal end the process as
// it would have without the handler; inside a TerminationHold, once the hold goes.
void remove_temporaries_on_termination();
// Holds SIGINT and SIGTERM off while it lives, so that a few steps that must not be cut apart (the renames that
// replace a pair of files) run to their end; a signal that came meanwhile then ends the process as it would have
// (temporaries removed) once the last hold goes. Holds nest (an inner one never waits) and may live on several
// threads at once. The server's second signal does not wait (stop_requests_on_termination). A writer's
// temporaries are its own to remove inside a hold: one may hold the only copy of a file there.
class TerminationHold {
 public:
  TerminationHold();
  ~TerminationHold();
  TerminationHold(const TerminationHold&) = delete;
  TerminationHold& operator=(const TerminationHold&) = delete;

 private:
  sigset_t saved_;
};

// Ends the process with `status` the way a signal does, between holds: waits up to `bound` for the holds alive on
// other threads to go (no new one starts), removes the registered temporaries and exits. A hold still alive then
// is cut short as a kill would cut it (a pair replacement's record lets the next reader settle it). `notice` goes to
// stderr once no new hold can start. For a stop that cannot wait for work.
[[noreturn]] void end_process_between_holds(int status, std::chrono::milliseconds bound, std::string_view notice);

// For the server: the first SIGINT or SIGTERM asks it to stop, making the returned descriptor readable; a second one
// ends the process at once, inside a TerminationHold too: the registered temporaries are removed and the signal
// re-raised. A pair replacement past its record has unregistered its own, which that record names: they stay for the
// next reader to settle the pair with. -1 when the handler could not be set up (the signals then keep their default
// action).
int stop_requests_on_termination();

}  // namespace zeph
