// pelk-chat-render MODEL_DIR [--fixed-clock]: loads the model directory's chat template with
// Chat::load (or with the clock fixed at 2026-03-05 00:07:09 UTC), reads {"messages": ..., "tools": [...] or null,
// "add_generation_prompt": bool, "extra": {...}} on standard input and writes
// {"ok": true, "text": ...}, {"ok": false, "error": ...} or {"ok": null} (no template).
#include <iostream>
#include <iterator>

#include "chat/chat.h"

// Exit status 2 is kept for a missing argument or a request that is not JSON, with the reason on
// standard error and nothing on standard output. A template that fails to load or render still
// exits with 0, so a caller has to read "ok" and not rely on the status.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: pelk-chat-render MODEL_DIR [--fixed-clock] < REQUEST_JSON\n";
        return 2;
    }
    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    pelk::JsonParse request = pelk::parse_json(input);
    if (!request.ok()) {
        std::cerr << request.error << "\n";
        return 2;
    }
    // The object is put together by hand: each branch below adds the value of "ok" and its own
    // fields, and the closing brace comes with the final print.
    std::string out = "{\"ok\":";
    bool fixed = argc > 2 && std::string(argv[2]) == "--fixed-clock";
    auto loaded = fixed ? pelk::Chat::with_clock(argv[1], [] { return pelk::civil_from_unix(1772669229, 0); })
                        : pelk::Chat::load(argv[1]);
    // The result has two layers: an error means the load failed, while a success holding an empty
    // optional means there is no template.
    if (!loaded.ok()) {
        out += "false,\"error\":";
        pelk::write_json_string(loaded.error(), out);
    } else if (!loaded.value()) {
        out += "null";
    } else {
        pelk::RenderOptions options;
        if (const pelk::JsonValue* tools = pelk::json_get(request.value, "tools"); tools && tools->is_array())
            options.tools = tools->items;
        // A value that is not a boolean, such as 1, turns the generation prompt off; a missing key
        // leaves the default of RenderOptions.
        if (const pelk::JsonValue* gen = pelk::json_get(request.value, "add_generation_prompt"))
            options.add_generation_prompt = gen->is_bool() && gen->boolean;
        if (const pelk::JsonValue* extra = pelk::json_get(request.value, "extra"); extra && extra->is_object())
            for (auto& member : extra->pairs) options.extra.emplace_back(member.key, member.value);
        static const pelk::JsonValue empty = pelk::json_array();
        // The type of "messages" is not checked here, so an object or a string reaches the
        // template as it is.
        const pelk::JsonValue* messages = pelk::json_get(request.value, "messages");
        auto rendered = loaded.value()->render(messages ? *messages : empty, options);
        if (rendered.ok()) {
            out += "true,\"text\":";
            pelk::write_json_string(rendered.value(), out);
        } else {
            out += "false,\"error\":";
            pelk::write_json_string(rendered.error(), out);
        }
    }
    std::cout << out << "}\n";
    return 0;
}
