// How run and serve end on a signal. serve (and run's chat beside its HTTP server) ends in order:
// a launcher watching the status file never sees a server that has ended as ready, and the
// replies in flight end with an error and their end marker instead of a cut connection. run
// answering one prompt keeps what the reply wrote, whatever stopped it.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>

#include "base/channel.h"
#include "core/requests.h"

namespace pelk {

// Installs the handlers of `signals` (SIGHUP stays ignored when it was ignored at start). On the
// first signal: "stopping" in the status file, `stopping` set (the loops cut the reply they are
// generating at the next token) and a stop message on the engine channel; every reply in flight
// ends with "the server is stopping". The open connections then get a few seconds to write that
// and close; then "stopped" in the status file, and the process ends with 128 and the signal's
// number (130 for Ctrl-C, 143 for SIGTERM, 129 for SIGHUP). A second signal ends it at once.
void stop_serving_on_signals(Sender<EngineMsg> engine, std::shared_ptr<std::atomic<bool>> stopping,
                             std::shared_ptr<const std::atomic<uint64_t>> connections,
                             std::initializer_list<int> signals);

// run's end on `signals` (SIGHUP stays ignored when it was ignored at start). While a reply runs
// (ReplyRunning), the first signal asks it to stop (g_stop_asked): the reply ends at its next
// piece and the run with it, or, when no piece comes within a second (the first pass over a long
// prompt), the process ends then with what was written flushed; a second signal ends it at once.
// With no reply running the process ends at once, with a line feed on standard error. The exit
// status is 128 and the first signal's number.
void stop_run_on_signals(std::initializer_list<int> signals);

// The exit status of a reply stopped on a signal: 128 and the number of the signal that asked
// (130 when none did, as for Ctrl-C).
uint32_t stopped_reply_status();

}  // namespace pelk
