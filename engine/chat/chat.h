// A model's chat template with its tokenizer settings, loaded once per model and rendered per
// request. Every road from a conversation to prompt tokens goes through Chat::render.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "jinja/chat_functions.h"
#include "jinja/jinja.h"
#include "packer/json.h"

namespace pelk {

using jinja::civil_from_unix;
using jinja::Clock;
using jinja::local_now;
using jinja::LocalDateTime;

// What a caller passes with each render.
struct RenderOptions {
    // Further template variables, in order; a later one may replace any variable set before.
    std::vector<std::pair<std::string, JsonValue>> extra;
    // The tool definitions as the template should see them; absent when the request has none.
    std::optional<std::vector<JsonValue>> tools;
    bool add_generation_prompt = false;
};

struct Chat {
    std::string template_text;
    // bos_token, eos_token, pad_token, unk_token, in that order, those with a usable entry.
    std::vector<std::pair<std::string, std::string>> special_tokens;
    // The engine environment holding the compiled template "chat"; shared, read only.
    std::shared_ptr<const jinja::Environment> env;

    // The model directory's chat template: a Chat, nothing when it has no usable template, or an
    // error text. strftime_now reads the local clock.
    static Result<std::optional<Chat>, std::string> load(const std::string& model_dir);
    static Result<std::optional<Chat>, std::string> with_clock(const std::string& model_dir, Clock clock);
    // A Chat of the template text alone (no special tokens), or the compile error.
    static Result<Chat, std::string> from_template(std::string template_text, Clock clock);

    // The prompt text for `messages` (the template's output as it stands), or an error text
    // beginning "the chat template: ". Safe to call from any number of threads at once.
    Result<std::string, std::string> render(const JsonValue& messages, const RenderOptions& options) const;
};

// A JSON value as templates see it: integers where the text is a plain integer that fits 64 bits,
// floats otherwise, maps in member order (a repeated key replaces the earlier value in place).
jinja::Value json_to_template_value(const JsonValue& value);

}  // namespace pelk
