// The crypto library (random bytes, SHA-256) made ready once, as the program starts.
#pragma once

namespace zeph {

// Sets up the crypto library's shared state; false when that could not be had (memory ran out inside it). The
// library does not recover from a setup that failed half way: its next use would read through what was never made.
// So it is done before any work, where running out ends the command with the out-of-memory line, and no later call
// (a server's secret, an agent session's id, a pattern's id) is the first. Test-only: the fault line
// "setup crypto ENOMEM" (files.h) makes every allocation of the library fail, as a memory cap met here does.
bool set_up_crypto() noexcept;

}  // namespace zeph
