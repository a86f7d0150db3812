// Test-only holding points in long work, so a test can keep a job, a run or a write in progress for as long as it
// needs, whatever the machine's speed.
#pragma once

#include <atomic>
#include <stop_token>
#include <string_view>

namespace zeph {

// Inert unless the environment variable ZEPH_TEST_GATE_DIR names a folder when the process starts: the folder is
// read once, and no request can name or reach it. While a file called `gate` exists in that folder, work that
// arrives here appends one line to "<gate>.reached" in it (so a test can wait for the work to be held, and count
// the arrivals), then waits until the file is removed, or until `stop` (the work's own cancel flag) is set, as a
// cancel or a time limit would end slow work.
void test_gate(std::string_view gate, const std::atomic<bool>* stop = nullptr);
void test_gate(std::string_view gate, const std::stop_token& stop);

// For work that must not block where it asks (it is asked again later instead): true while the gate is closed,
// appending one line to "<gate>.reached" at each asking. Inert like test_gate.
bool test_gate_closed(std::string_view gate);

}  // namespace zeph
