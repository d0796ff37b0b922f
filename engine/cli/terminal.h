// The terminal chat of run: reads the user's lines on its own thread, sends each turn to the
// engine loop as a chat request and shows the reply as it arrives. It never touches the engine.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "base/channel.h"
#include "chat/chat.h"
#include "chat/conv.h"
#include "cli/reply.h"
#include "server/server.h"

namespace pelk {

// The chat until /bye, the end of input, or an engine loop that is gone; always sends the stop
// message before it returns. `chat` is the model's template (none without one): each turn's
// reply starts inside thinking when the rendered prompt opens it. `colour` says that standard
// output is a terminal.
void terminal_chat(Sender<EngineMsg> engine, const Chat* chat, SamplingDefaults defaults, uint8_t thinking,
                   bool colour, std::istream& input);

// The model's text as a terminal may show it: each control character but tab and line feed
// (C0, DEL, C1) written as an escape, \x1b or \u009b, so that none acts on the terminal.
std::string escape_controls(std::string_view text);

// Prints a reply's pieces: answer text to standard output (gathered in `answer`), thinking
// faint when `colour`, and "...done thinking." where the answer begins after shown thinking.
// With `colour` (a terminal) the text goes out through escape_controls.
void show_chat_pieces(bool colour, std::vector<ReplyPiece> pieces, std::string& answer, bool& thinking_shown);

}  // namespace pelk
