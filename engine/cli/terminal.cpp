/*
 * Runs a chat turn by turn: a typed line is either a command handled on the spot or a message
 * added to the conversation, a copy of which goes to the engine with a fresh reply channel and
 * cancel flag. Reply text passes through a ThinkSplitter into show_chat_pieces, which prints it
 * and gathers the answer. A turn that fails or brings no answer has its user message taken out
 * again, so the next request does not carry it. Ctrl-C reaches the turn through g_stop_asked,
 * which the receive loop turns into the cancel flag.
 */
#include "cli/terminal.h"

#include <chrono>
#include <cstdio>

#include "base/timed_channel.h"
#include "base/utf8.h"
#include "cli/chat.h"
#include "tokenizer/unicode.h"
#include "ui/status_line.h"

namespace pelk {

namespace {

constexpr std::string_view kHelp =
    "  /bye           leave (or Ctrl-D)\n"
    "  /clear         start a new chat\n"
    "  /think         turn the model's thinking on or off\n"
    "  \"\"\"            start and end a message of several lines\n";

// Flushed on each call, so that a piece without a line feed shows as soon as it arrives.
void out(std::string_view text) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), stdout);  // a failed write is ignored
  std::fflush(stdout);
}

void err_line(std::string_view text) { write_stderr(false, std::string(text) + "\n"); }

// The message of a block opened with three double quotes; nothing at the end of input.
std::optional<std::string> read_block(std::istream& input) {
  // Lines keep their own spacing and each gets a line feed back, the last one included. Input that
  // ends before the closing quotes gives nothing, and the text read so far is dropped.
  std::string text, line;
  while (std::getline(input, line)) {
    if (trim_unicode_space(line) == "\"\"\"") return text;
    text += line;
    text += '\n';
  }
  return std::nullopt;
}

enum class Ended { kDone, kError, kClosed };

// What a failed turn's error tells the user; a message that does not fit the window alone gets
// advice of its own, as starting a new chat would not help it, and a longer window is offered
// only where the model takes one.
std::string turn_error_text(const ChatError& error) {
  // A reply needs at least one token, so a message that exactly fills the window is already too
  // long: with a window of 4096, 4096 tokens are 1 too many and 4100 are 5. The comparison also
  // keeps the unsigned subtraction below from wrapping.
  if (error.overflow && error.overflow->alone_tokens >= error.overflow->context) {
    const PromptOverflow& o = *error.overflow;
    return "This message alone does not fit the model's window of " + std::to_string(o.context) +
           " tokens: it comes to " + std::to_string(o.alone_tokens) + ", " +
           std::to_string(o.alone_tokens - o.context + 1) + " more than fit with room for a reply. " +
           (o.longest > o.context ? "Shorten it, or start the model with a longer window: --context N."
                                  : "Shorten it.");
  }
  if (error.text.find("maximum context length") != std::string::npos)
    return "This conversation is longer than the model's window. Start a new chat with /clear.";
  return error.text;
}

}  // namespace

std::string escape_controls(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    size_t start = pos;
    // next_char moves pos past one character; anything but a control is then copied as the bytes
    // it spanned, not encoded anew.
    char32_t c = next_char(text, pos);
    char code[8];
    if (is_terminal_control(c)) {
      std::snprintf(code, sizeof code, c < 0x80 ? "\\x%02x" : "\\u%04x", unsigned(c));
      shown += code;
    } else {
      shown.append(text.substr(start, pos - start));
    }
  }
  return shown;
}

void show_chat_pieces(bool colour, std::vector<ReplyPiece> pieces, std::string& answer, bool& thinking_shown) {
  for (ReplyPiece& piece : pieces) {
    if (piece.kind == PieceKind::kAnswer) {
      // The caller keeps thinking_shown between calls, so the closing line appears once even when
      // thinking and answer arrive in different calls.
      if (thinking_shown) {
        out(colour ? "\n\x1b[2m...done thinking.\x1b[0m\n" : "\n...done thinking.\n");
        thinking_shown = false;
      }
      // The answer is gathered unescaped: escapes are for the terminal, and the conversation must
      // hold the model's own text.
      answer += piece.text;
      out(colour ? escape_controls(piece.text) : piece.text);
    } else {
      thinking_shown = true;
      // Only the piece is escaped, before the colour codes are added, as escaping the joined
      // string would disable those codes too.
      out(colour ? "\x1b[2m" + escape_controls(piece.text) + "\x1b[0m" : piece.text);
    }
  }
}

void terminal_chat(Sender<EngineMsg> engine, const Chat* chat, SamplingDefaults defaults, uint8_t thinking,
                   bool colour, std::istream& input) {
  std::vector<Message> conversation;
  for (;;) {
    write_stderr(false, "> ");
    std::string line;
    if (!std::getline(input, line)) break;
    std::string_view trimmed = trim_unicode_space(line);
    if (trimmed.empty()) continue;
    std::string message;
    if (trimmed == "/bye") break;
    if (trimmed == "/help") {
      write_stderr(false, kHelp);
      continue;
    }
    if (trimmed == "/clear") {
      conversation.clear();
      err_line("(a new chat)");
      continue;
    }
    if (trimmed == "/think") {
      // Any value other than off counts as on. Switching back gives kThinkUnset, not the value the
      // chat was started with.
      thinking = thinking == kThinkOff ? kThinkUnset : kThinkOff;
      err_line(thinking == kThinkOff ? "thinking off" : "thinking on");
      continue;
    }
    if (trimmed == "\"\"\"") {
      auto block = read_block(input);
      if (!block) break;
      if (trim_unicode_space(*block).empty()) continue;
      message = std::move(*block);
    } else {
      message = std::string(trimmed);
    }
    // Told here, in bytes of what was typed: the tokenizer would count them in the whole prompt.
    if (size_t bad = tok::first_invalid_utf8(message); bad != std::string::npos) {
      err_line("This message is not valid UTF-8 (at byte " + std::to_string(bad) +
               " of what was typed): it was not sent.");
      continue;
    }
    conversation.push_back(Message{"user", message});

    auto [reply_tx, reply_rx] = make_timed_channel<ChatEvent>();
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    // Clears a stop left over from before this turn, which would otherwise cancel the new reply at
    // once.
    g_stop_asked.store(false);
    // Running from the request to the turn's last line: a Ctrl-C pressed to stop a reply that was
    // just ending must not end the chat without that line.
    ReplyRunning running;
    // The settings are built anew each turn, so a /think typed in between takes effect here. The
    // splitter must see them before they are moved into the request.
    RequestSettings settings = turn_settings(defaults, thinking);
    ThinkSplitter splitter(reply_starts_in_thinking(chat, conversation, settings));
    auto request =
        std::make_shared<TerminalJob>(TerminalJob{conversation, std::move(settings), cancel, std::move(reply_tx)});
    // A failed send means the engine loop is gone, so the chat ends.
    if (!engine.send(EngineMsg(std::in_place_index<2>, std::move(request)))) break;
    const auto start = std::chrono::steady_clock::now();

    std::string answer;
    bool thinking_shown = false;
    Ended ended = Ended::kClosed;
    ChatError failure;
    ChatReply done;
    for (;;) {
      std::optional<ChatEvent> event;
      RecvStatus st = reply_rx.recv_for(std::chrono::milliseconds(100), event);
      // The 100 ms limit lets a Ctrl-C through even while no text arrives. Cancelling does not
      // leave the loop: the reply is read on until the engine reports its end or closes the
      // channel.
      if (g_stop_asked.exchange(false)) cancel->store(true);
      if (st == RecvStatus::kTimeout) continue;
      if (st == RecvStatus::kClosed) break;
      if (auto* t = std::get_if<ChatText>(&*event)) {
        show_chat_pieces(colour, splitter.push(t->text), answer, thinking_shown);
      } else if (auto* d = std::get_if<ChatDone>(&*event)) {
        done = std::move(d->reply);
        ended = Ended::kDone;
        break;
      } else if (auto* e = std::get_if<ChatError>(&*event)) {
        failure = std::move(*e);
        ended = Ended::kError;
        break;
      }
    }
    // Prints what the splitter still held back, also after an error or a closed channel, so that
    // no received text is lost.
    show_chat_pieces(colour, splitter.finish(), answer, thinking_shown);
    out("\n");

    // The channel closed without a final event, so no further turn can be expected from the
    // engine.
    if (ended == Ended::kClosed) break;
    if (ended == Ended::kError) {
      err_line(turn_error_text(failure));
      conversation.pop_back();
      continue;
    }
    // The clock started when the request was sent, so the wait for the first token counts too: 120
    // tokens in 4 seconds show as 30.0 tokens/s.
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char stats[128];
    std::snprintf(stats, sizeof stats, "(%llu tokens, %.1f tokens/s%s)", static_cast<unsigned long long>(done.generated),
                  seconds > 0 ? static_cast<double>(done.generated) / seconds : 0.0, cancel->load() ? ", stopped" : "");
    err_line(stats);
    // Only the trimmed answer enters the conversation; thinking is shown but not sent back in
    // later turns.
    std::string_view kept = trim_unicode_space(answer);
    if (!kept.empty()) {
      conversation.push_back(Message{"assistant", std::string(kept)});
    } else {
      conversation.pop_back();
      err_line(done.reason == kFinishLength
                   ? "The model was still thinking when it ran out of room: turn thinking off with /think, or start "
                     "a new chat with /clear"
                   : "The model sent no answer");
    }
  }
  // Each way out of the loop leads here, so the engine is told to stop even when the input simply
  // ended.
  engine.send(EngineMsg(std::in_place_index<4>, StopMsg{}));
}

}  // namespace pelk
