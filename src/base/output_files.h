// Where a command's output really goes, and the temporary files a command removes when it is interrupted.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace zeph {

// The regular file an output path names. Symbolic links are followed to the file they name, so the link stays a
// link and its target gets the new content (a dangling link creates its target). An existing path that is not a
// regular file (a FIFO, a device, a socket, a folder) is refused: outputs are renamed over their target once
// whole, which would replace the special file, and writing into it would give up "nothing partial on failure".
std::expected<std::filesystem::path, std::string> output_target(const std::filesystem::path& path);

// Temporary files a signal handler removes when the process is ended by SIGINT or SIGTERM. Registering is cheap
// and best effort (a fixed number of slots); the writers that make temporaries beside outputs register them
// for as long as they exist.
void register_temporary(const std::filesystem::path& temp);
void unregister_temporary(const std::filesystem::path& temp);
// Installs the handler (once): it unlinks the registered temporaries, then lets the signal end the process as
// it would have without the handler.
void remove_temporaries_on_termination();
// For the server: the first SIGINT or SIGTERM asks it to stop, making the returned descriptor readable; a second one
// ends the process at once, as remove_temporaries_on_termination's handler does (temporaries removed, the signal
// re-raised). -1 when the handler could not be set up (the signals then keep their default action).
int stop_requests_on_termination();

}  // namespace zeph
