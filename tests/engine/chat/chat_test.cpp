// Chat::load and Chat::render on model directories made by the tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "chat/chat.h"

namespace fs = std::filesystem;
using pelk::Chat;
using pelk::JsonValue;
using pelk::RenderOptions;

namespace {

// Each object makes its own directory and deletes it with its contents at the end of the scope, so
// the blocks of one test do not see each other's files.
struct ModelDir {
    fs::path path;
    ModelDir() {
        char tmpl[] = "/tmp/pelk-chat-test-XXXXXX";
        // mkdtemp writes the final name over the six X characters, which is why tmpl is a writable
        // array and not a pointer to a literal.
        path = mkdtemp(tmpl);
    }
    ~ModelDir() { fs::remove_all(path); }
    // The temporary stream closes at the end of the statement, so the text is written out before
    // the next load reads it. Binary mode keeps bytes such as \xff and line ends as given.
    void write(const std::string& name, const std::string& text) const { std::ofstream(path / name, std::ios::binary) << text; }
    std::string str() const { return path.string(); }
};

// ASSERT_ macros need a function returning void, so the helpers here use EXPECT_: a failure marks
// the test and the helper still returns something.
JsonValue parse(const std::string& text) {
    auto p = pelk::parse_json(text);
    EXPECT_TRUE(p.ok()) << p.error;
    return p.value;
}

// 1772669229 is 2026-03-05 00:07:09 UTC; the strftime_now test below relies on that day.
pelk::LocalDateTime fixed_clock() { return pelk::civil_from_unix(1772669229, 0); }

// For directories that must have a template: an error and an empty optional both fail the test.
// The fallback Chat{} avoids reading an optional that holds nothing.
Chat load_ok(const ModelDir& dir) {
    auto r = Chat::with_clock(dir.str(), fixed_clock);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    EXPECT_TRUE(r.ok() && r.value().has_value());
    return r.ok() && r.value() ? std::move(*r.value()) : Chat{};
}

std::string render_ok(const Chat& chat, const std::string& messages, const RenderOptions& options = {}) {
    auto r = chat.render(parse(messages), options);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? r.value() : "";
}

}  // namespace

TEST(ChatLoad, FindsTheTemplateAndTheSpecialTokens) {
    {
        ModelDir dir;  // the .jinja file wins over the configuration's string
        dir.write("tokenizer_config.json", R"({"chat_template": "from config", "bos_token": "<s>"})");
        dir.write("chat_template.jinja", "from file {{ bos_token }}\n");
        Chat chat = load_ok(dir);
        // The stored text keeps its final newline but the rendered text loses it, as Jinja drops
        // one trailing newline by default.
        EXPECT_EQ(chat.template_text, "from file {{ bos_token }}\n");
        EXPECT_EQ(render_ok(chat, "[]"), "from file <s>");
    }
    {
        ModelDir dir;  // named templates and no .jinja file: no template
        dir.write("tokenizer_config.json", R"({"chat_template": [{"name": "default", "template": "x"}]})");
        auto r = Chat::with_clock(dir.str(), fixed_clock);
        // Having no usable template is a success with an empty optional, so callers can tell it
        // from a template that is broken.
        ASSERT_TRUE(r.ok());
        EXPECT_FALSE(r.value().has_value());
    }
    {
        ModelDir dir;  // nothing at all
        auto r = Chat::load(dir.str());
        ASSERT_TRUE(r.ok());
        EXPECT_FALSE(r.value().has_value());
    }
    {
        ModelDir dir;  // only the .jinja file: special tokens are undefined and print as nothing
        dir.write("chat_template.jinja", "[{{ bos_token }}]{{ eos_token is defined }}");
        Chat chat = load_ok(dir);
        EXPECT_TRUE(chat.special_tokens.empty());
        EXPECT_EQ(render_ok(chat, "[]"), "[]False");
    }
    {
        ModelDir dir;
        // Covers the forms a token can take: a string, an object with "content", an object without
        // it, and null. The last two give no token. The repeated bos_token shows that the first
        // one counts, so "second" is ignored.
        dir.write("tokenizer_config.json",
                  R"({"chat_template": "{{ bos_token }}|{{ eos_token }}|{{ pad_token is defined }}|{{ unk_token }}",
                      "unk_token": "<unk>", "bos_token": {"content": "<|begin|>", "lstrip": false},
                      "eos_token": {"lstrip": true}, "pad_token": null, "bos_token": "second"})");
        Chat chat = load_ok(dir);
        ASSERT_EQ(chat.special_tokens.size(), 2u);
        // bos_token comes before unk_token although the file has them the other way round, so the
        // order is not that of the file.
        EXPECT_EQ(chat.special_tokens[0], (std::pair<std::string, std::string>{"bos_token", "<|begin|>"}));
        EXPECT_EQ(chat.special_tokens[1], (std::pair<std::string, std::string>{"unk_token", "<unk>"}));
        EXPECT_EQ(render_ok(chat, "[]"), "<|begin|>||False|<unk>");
    }
}

TEST(ChatLoad, ReportsBadFilesWithTheirPath) {
    {
        ModelDir dir;  // a broken configuration fails even beside a .jinja file
        dir.write("tokenizer_config.json", "{\"chat_template\": ");
        dir.write("chat_template.jinja", "fine");
        auto r = Chat::with_clock(dir.str(), fixed_clock);
        ASSERT_FALSE(r.ok());
        // rfind with position 0 tests for a prefix, which leaves the parser's own wording after
        // "JSON: " open.
        EXPECT_EQ(r.error().rfind(dir.str() + "/tokenizer_config.json: JSON: ", 0), 0u) << r.error();
    }
    {
        ModelDir dir;
        // The stray endif sits on the second line, and the error appears on loading, before
        // anything is rendered.
        dir.write("chat_template.jinja", "{% for m in messages %}\n{% endif %}");
        auto r = Chat::with_clock(dir.str(), fixed_clock);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "the chat template: syntax error on line 2: unknown tag 'endif'");
    }
    {
        ModelDir dir;  // a configuration that is not UTF-8 counts as absent
        dir.write("tokenizer_config.json", "{\"chat_template\": \"\xff\"}");
        dir.write("chat_template.jinja", "ok");
        EXPECT_EQ(render_ok(load_ok(dir), "[]"), "ok");
    }
}

TEST(ChatRender, BuildsTheVariablesInOrder) {
    ModelDir dir;
    dir.write("tokenizer_config.json", R"({"eos_token": "</s>"})");
    dir.write("chat_template.jinja",
              "{% for m in messages %}{{ m.role }}:{{ m.content }};{% endfor %}"
              "|{{ tools | tojson }}|{{ documents }}|{{ add_generation_prompt }}|{{ enable_thinking }}|{{ eos_token }}");
    Chat chat = load_ok(dir);
    RenderOptions options;
    options.add_generation_prompt = true;
    // Without options, tools and documents are both none: tojson writes the first as null and
    // plain printing writes the second as None. enable_thinking is undefined and prints as
    // nothing.
    EXPECT_EQ(render_ok(chat, R"([{"role": "user", "content": "hi"}])", options), "user:hi;|null|None|True||</s>");

    options.tools = std::vector<JsonValue>{parse(R"({"name": "f", "n": 1})")};
    // Extra variables are applied last: add_generation_prompt turns False although the option
    // above is true, and eos_token replaces the one from the configuration.
    options.extra = {{"enable_thinking", parse("false")}, {"add_generation_prompt", parse("false")},
                     {"documents", parse(R"(["d"])")}, {"eos_token", parse(R"("<eos>")")}};
    EXPECT_EQ(render_ok(chat, "[]", options), "|[{\"name\": \"f\", \"n\": 1}]|['d']|False|False|<eos>");

    // Even the messages passed to render give way to an extra of that name. The assignment drops
    // the earlier extras, so documents and eos_token return to their first values, while
    // options.tools stays set.
    options.extra = {{"messages", parse(R"([{"role": "x", "content": "replaced"}])")}};
    EXPECT_EQ(render_ok(chat, "[]", options), "x:replaced;|[{\"name\": \"f\", \"n\": 1}]|None|True||</s>");
}

TEST(ChatRender, ConvertsJsonNumbersAndRepeatedKeys) {
    ModelDir dir;
    // The messages value is a JSON object here, which works because render does not insist on a
    // list; values() then walks the numbers in order.
    dir.write("chat_template.jinja", "{% for v in messages.values() %}{{ v }} {{ v is integer }} {{ v is float }};{% endfor %}");
    Chat chat = load_ok(dir);
    // A number with a fraction or an exponent becomes a float, so 1e3 prints as 1000.0.
    // 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds, and becomes a
    // float too. -0 is an integer and loses its sign.
    EXPECT_EQ(render_ok(chat, R"({"a": 42, "b": -7, "c": 1.5, "d": 1e3, "e": 9223372036854775808, "f": -0})"),
              "42 True False;-7 True False;1.5 False True;1000.0 False True;9.223372036854776e+18 False True;0 True False;");
    ModelDir dir2;
    dir2.write("chat_template.jinja", "{{ messages | tojson }}");
    // A repeated key keeps its first place and takes its last value, as in a Python dict: k stays
    // ahead of j but holds 3.
    EXPECT_EQ(render_ok(load_ok(dir2), R"({"k": 1, "j": 2, "k": 3})"), R"({"k": 3, "j": 2})");
}

TEST(ChatRender, FailuresBeginWithTheChatTemplate) {
    ModelDir dir;
    // The last strftime_now takes its format from the message, so one template serves all three
    // cases: a raised exception, a good date and a bad directive.
    dir.write("chat_template.jinja",
              "{% if messages[0].role != 'user' %}{{ raise_exception('Conversation must start with the user') }}{% endif %}"
              "{{ strftime_now('%d %b %Y') }}{{ strftime_now(messages[0].content) }}");
    Chat chat = load_ok(dir);
    auto r = chat.render(parse(R"([{"role": "system", "content": "x"}])"), {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "the chat template: invalid operation on line 1: Conversation must start with the user");
    // An empty format adds nothing, which leaves just the date from the fixed clock.
    EXPECT_EQ(render_ok(chat, R"([{"role": "user", "content": ""}])"), "05 Mar 2026");
    r = chat.render(parse(R"([{"role": "user", "content": "%Q"}])"), {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "the chat template: invalid operation on line 1: strftime: %Q is not a directive this engine formats");
}
