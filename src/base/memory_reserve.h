// Memory held back for the moment an allocation fails, so that the work which ran out can unwind and be answered.
#pragma once

namespace zeph {

// Unwinding allocates too: nlohmann::json's destructor moves a container's members into a vector before freeing
// them, and an allocation that fails in a destructor ends the process. So a reserve of address space is held, and
// the first allocation that fails gives it back and throws std::bad_alloc: the failed work then unwinds with room.
// Takes the reserve again when none is held (after a failure has been answered); costs one atomic load otherwise.
void hold_memory_reserve() noexcept;

// For allocators of our own that do not go through operator new: gives the reserve back and throws std::bad_alloc.
[[noreturn]] void out_of_memory();

}  // namespace zeph
