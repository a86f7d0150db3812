// The crypto library (random bytes, SHA-256), made ready once, before its first use, by the paths that use it.
#pragma once

#include <span>

namespace zeph {

// Sets up the crypto library's shared state on the first call, each step checked; every later call answers what the
// first one found, without touching the library again. False when the setup could not be had (memory ran out
// inside it). The library does not recover from a setup that failed half way: its next use would read through what
// was never made. So the server sets it up before anything else it does (its dataset's digest, its secrets, its
// agents' ids), where running out ends the start with the out-of-memory line, and every use asks here first
// (require_crypto). Commands that never use it (convert, backtest, info…) never set it up: it reads the system's
// configuration file and draws from the kernel's random source, a cost every start would otherwise pay.
bool set_up_crypto() noexcept;

// For a use of the library: sets it up if nothing did yet, and throws std::bad_alloc when that failed (the use then
// fails as running out of memory does, never reaching a half-made library).
void require_crypto();

// Random bytes of the library's generator (secrets and ids), the library set up first as require_crypto does: false
// when the generator gave none.
bool random_bytes(std::span<unsigned char> out);

// Test-only, called as the program starts: with the fault line "setup crypto ENOMEM" (files.h) every allocation the
// library makes from then on is refused, wherever it is first used, as a memory cap met there refuses it. The lines
// "setup crypto-init ENOMEM", "setup crypto-context ENOMEM", "setup crypto-random ENOMEM" and "setup crypto-sha256
// ENOMEM" fail that one step of the setup as running out of memory there fails it: the library itself cannot be
// made to fail each step alone (its base setup allocates nothing; a random draw that failed fails the digest fetch
// after it too). Inert without a fault file.
void install_crypto_faults() noexcept;

}  // namespace zeph
