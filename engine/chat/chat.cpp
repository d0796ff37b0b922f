/*
 * Turns a model directory's chat template into something that can render conversations as prompt
 * text. Loading reads the tokenizer settings and the template text, has from_template compile that
 * text into an environment, and then adds the special tokens from the settings. Rendering converts
 * the JSON input through json_to_template_value and fills one variable map in which a later entry
 * replaces an earlier one of the same name. Failures travel back as error text, while a directory
 * without a template gives an empty optional.
 */
#include "chat/chat.h"

#include <filesystem>

#include "base/fs.h"
#include "base/utf8.h"

namespace pelk {

namespace {

// A file's text when it can be read and is UTF-8.
std::optional<std::string> read_utf8(const std::string& path) {
    // An unreadable file and one with invalid UTF-8 both give nothing, so the loader treats either
    // as if it were absent.
    auto data = read_file(path);
    if (!data.ok() || !is_valid_utf8(*data)) return std::nullopt;
    return std::move(*data);
}

bool plain_integer_text(const std::string& text) {
    size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
    // Reached with no digit left to read, which refuses "", "+" and "-"; the loop alone would
    // accept them.
    if (i == text.size()) return false;
    for (; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

}  // namespace

jinja::Value json_to_template_value(const JsonValue& value) {
    using jinja::Value;
    switch (value.kind) {
    case JsonKind::Null: return Value::none();
    case JsonKind::Bool: return Value::boolean(value.boolean);
    case JsonKind::Number: {
        // The source text decides the type, not the value: 1 becomes an integer and 1.0 a float.
        // An integer too large for 64 bits, such as 9223372036854775808, falls through to the
        // float reading.
        if (plain_integer_text(value.text)) {
            if (auto i = json_as_i64(value)) return Value::integer(*i);
        }
        if (auto f = json_as_f64(value)) return Value::floating(*f);
        // A number that neither reading accepts keeps its source text as a string, so the value is
        // not lost.
        return Value::string(value.text);
    }
    case JsonKind::String: return Value::string(value.text);
    case JsonKind::Array: {
        std::vector<Value> items;
        items.reserve(value.items.size());
        for (auto& item : value.items) items.push_back(json_to_template_value(item));
        return Value::list(std::move(items));
    }
    case JsonKind::Object: {
        jinja::MapObject map;
        map.items.reserve(value.pairs.size());
        for (auto& member : value.pairs) map.set(Value::string(member.key), json_to_template_value(member.value));
        return Value::map(std::move(map));
    }
    }
    return Value::none();
}

Result<std::optional<Chat>, std::string> Chat::load(const std::string& model_dir) {
    return with_clock(model_dir, [] { return local_now(); });
}

Result<std::optional<Chat>, std::string> Chat::with_clock(const std::string& model_dir, Clock clock) {
    namespace fs = std::filesystem;
    std::string config_path = (fs::path(model_dir) / "tokenizer_config.json").string();
    std::optional<JsonValue> config;
    if (auto text = read_utf8(config_path)) {
        JsonParse parsed = parse_json(*text);
        // A config that is present but does not parse is an error even when chat_template.jinja
        // could supply the template; a missing config is not.
        if (!parsed.ok()) return err(config_path + ": " + parsed.error);
        config = std::move(parsed.value);
    }

    std::optional<std::string> template_text = read_utf8((fs::path(model_dir) / "chat_template.jinja").string());
    // The separate template file wins; the config's member is looked at only without it, and
    // counts only when it is a string.
    if (!template_text && config && config->is_object()) {
        if (const JsonValue* member = json_get(*config, "chat_template"); member && member->is_string())
            template_text = member->text;
    }
    if (!template_text) return std::optional<Chat>();

    auto made = from_template(std::move(*template_text), std::move(clock));
    if (!made) return err(std::move(made).error());
    Chat chat = std::move(*made);
    if (config && config->is_object()) {
        // The order of this list is the order of special_tokens, which render follows.
        for (const char* name : {"bos_token", "eos_token", "pad_token", "unk_token"}) {
            const JsonValue* member = json_get(*config, name);
            if (!member) continue;
            if (member->is_string()) {
                chat.special_tokens.emplace_back(name, member->text);
            } else if (member->is_object()) {
                // An entry can be a plain string or an object carrying the string under "content";
                // other shapes, null among them, leave the token out.
                const JsonValue* content = json_get(*member, "content");
                if (content && content->is_string()) chat.special_tokens.emplace_back(name, content->text);
            }
        }
    }

    return std::optional<Chat>(std::move(chat));
}

Result<Chat, std::string> Chat::from_template(std::string template_text, Clock clock) {
    Chat chat;
    chat.template_text = std::move(template_text);
    auto env = std::make_shared<jinja::Environment>(jinja::Settings{true, true, false});
    jinja::add_chat_functions(*env, std::make_shared<const Clock>(std::move(clock)));
    if (auto error = env->compile("chat", chat.template_text)) return err("the chat template: " + error->text());
    // Stored only after compiling succeeded, and from here on as a pointer to const, so copies of
    // the Chat share one compiled template that rendering cannot change.
    chat.env = std::move(env);
    return chat;
}

Result<std::string, std::string> Chat::render(const JsonValue& messages, const RenderOptions& options) const {
    using jinja::Value;
    jinja::MapObject vars;
    // Special tokens go in first, so the request's own variables win over them when names collide.
    for (auto& [name, text] : special_tokens) vars.set(Value::string(name), Value::string(text));
    vars.set(Value::string("messages"), json_to_template_value(messages));
    if (options.tools) {
        std::vector<Value> tools;
        tools.reserve(options.tools->size());
        for (auto& tool : *options.tools) tools.push_back(json_to_template_value(tool));
        vars.set(Value::string("tools"), Value::list(std::move(tools)));
    } else {
        // Set to none rather than left out, so the name is defined in the template; an empty tool
        // list still arrives as a list.
        vars.set(Value::string("tools"), Value::none());
    }
    vars.set(Value::string("documents"), Value::none());
    vars.set(Value::string("add_generation_prompt"), Value::boolean(options.add_generation_prompt));
    // Must stay after the other assignments, since this is what lets a caller replace messages or
    // add_generation_prompt.
    for (auto& [name, value] : options.extra) vars.set(Value::string(name), json_to_template_value(value));

    // Needs a Chat made by from_template or the loaders, which are what set env.
    if (!env->has_template("chat")) return err(std::string("the chat template: no template named 'chat'"));
    jinja::RenderResult result = env->render("chat", vars);
    if (!result.ok) return err("the chat template: " + result.error.text());
    return std::move(result.text);
}

}  // namespace pelk
