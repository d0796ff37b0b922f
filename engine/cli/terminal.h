// The terminal chat of run: reads the user's lines on its own thread, sends each turn to the
// engine loop as a chat request and shows the reply as it arrives. It never touches the engine.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "base/channel.h"
#include "chat/conv.h"
#include "cli/reply.h"
#include "server/server.h"

namespace pelk {

// The chat until /bye, the end of input, or an engine loop that is gone; always sends the stop
// message before it returns.
void terminal_chat(Sender<EngineMsg> engine, SamplingDefaults defaults, uint8_t thinking, bool colour,
                   std::istream& input);

// Prints a reply's pieces: answer text to standard output (gathered in `answer`), thinking
// faint when `colour`, and "...done thinking." where the answer begins after shown thinking.
void show_chat_pieces(bool colour, std::vector<ReplyPiece> pieces, std::string& answer, bool& thinking_shown);

}  // namespace pelk
