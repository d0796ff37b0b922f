// serve's orderly end on SIGTERM or Ctrl-C: a launcher watching the status file never sees a
// server that has ended as ready, and the replies in flight end with an error and their end
// marker instead of a cut connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/channel.h"
#include "core/requests.h"

namespace pelk {

// Installs the handlers of SIGTERM and SIGINT. On the first signal: "stopping" in the status
// file, `stopping` set (the loops cut the reply they are generating at the next token) and a
// stop message on the engine channel; every reply in flight ends with "the server is stopping".
// The open connections then get a few seconds to write that and close; then "stopped" in the
// status file, and the process ends with 128 and the signal's number (130 for Ctrl-C, 143 for
// SIGTERM). A second signal ends it at once.
void stop_serving_on_signals(Sender<EngineMsg> engine, std::shared_ptr<std::atomic<bool>> stopping,
                             std::shared_ptr<const std::atomic<uint64_t>> connections);

}  // namespace pelk
