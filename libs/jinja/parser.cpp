/*
 * Turns template text into a statement tree in three passes: normalise() settles newlines, Lexer
 * cuts the text into tokens, and Parser builds the tree from them by recursive descent. Whitespace
 * control is finished in the lexer, so the parser receives text that is already trimmed. The whole
 * template is lexed before parsing starts, so a bad character near the end is reported ahead of a
 * grammar error near the top. Errors leave as a thrown TemplateError carrying a line number, and
 * no partial tree is returned. Nesting is bounded twice: DepthGuard limits the parser's own
 * recursion, and bound() limits the height of expression trees that grow in loops.
 */
#include "jinja/parser.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace pelk::jinja {

namespace {

// Text is what stands outside tags. Each tag gives a Begin token, its contents and the matching
// End token, and the list closes with one End, which the parser relies on to stop.
enum class Tok : uint8_t {
    Text, VarBegin, VarEnd, BlockBegin, BlockEnd,
    Name, Int, Float, String, Op, End,
};

// ival is set only for Int and fval only for Float. For both, text keeps the source spelling,
// underscores included, so that messages show the number as it was written.
struct Token {
    Tok type;
    int line;
    std::string text;  // text, name, operator, string contents
    int64_t ival = 0;
    double fval = 0;
};

// Words a token for the "met ..." and "unexpected ..." parts of error messages. Names and
// operators are quoted as written, while the contents of strings and template text are left out.
std::string describe(const Token& t) {
    switch (t.type) {
    case Tok::Text: return "template text";
    case Tok::VarBegin: return "'{{'";
    case Tok::VarEnd: return "end of print statement";
    case Tok::BlockBegin: return "'{%'";
    case Tok::BlockEnd: return "end of statement block";
    case Tok::Name: return "'" + t.text + "'";
    case Tok::Int:
    case Tok::Float: return "number " + t.text;
    case Tok::String: return "a string";
    case Tok::Op: return "'" + t.text + "'";
    case Tok::End: return "end of template";
    }
    return "?";
}

// Being noreturn, it may end a function that returns a value, as parse_statement and parse_primary
// do, without a return after it.
[[noreturn]] void syntax(int line, std::string message) {
    throw TemplateError(Error{"syntax error", std::move(message), line});
}

// Compares plain characters instead of calling std::isspace, so the locale has no say and bytes of
// UTF-8 text, which may be negative as char, are simply not spaces.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Serves one run: the token list is moved out at the end. It owns its copy of the source but only
// refers to the settings, which must outlive it.
class Lexer {
public:
    Lexer(std::string source, const Settings& s) : src_(std::move(source)), settings_(s) {}

    // Alternates between a stretch of text and the tag after it. The end marker of a tag affects
    // the text that follows, so it is carried over to the next round in strip_next and trim_next,
    // while the start marker affects the text just read.
    std::vector<Token> run() {
        size_t pos = 0;
        const size_t n = src_.size();
        bool strip_next = false;   // '-' at the end of the previous tag
        bool trim_next = false;    // trim_blocks after the previous block tag
        // A pos equal to n is still a valid round: the template ended with a tag, the remaining
        // text is empty, and the loop leaves through the break below.
        while (pos <= n) {
            size_t open = find_open(pos);
            size_t text_end = open == std::string::npos ? n : open;
            std::string text = src_.substr(pos, text_end - pos);
            // Taken before any trimming, so the token carries the line on which the text starts in
            // the source, even if its first newlines are then dropped.
            int text_line = line_at(pos);
            if (strip_next) {
                size_t k = 0;
                while (k < text.size() && is_space(text[k])) ++k;
                text.erase(0, k);
            } else if (trim_next && !text.empty() && text[0] == '\n') {
                text.erase(0, 1);
            }
            // Both flags are spent on one stretch of text. lex_tag relies on this reset, as it
            // leaves strip_next alone when the tag ends without a marker.
            strip_next = trim_next = false;
            if (open == std::string::npos) {
                push_text(std::move(text), text_line);
                break;
            }
            // find_open returns only positions with a second character after the brace, so this
            // read stays inside the source. The third character may be missing, hence the check
            // for mod.
            char kind = src_[open + 1];  // '{', '%' or '#'
            char mod = open + 2 < n ? src_[open + 2] : 0;
            if (mod == '-') {
                size_t k = text.size();
                while (k > 0 && is_space(text[k - 1])) --k;
                text.resize(k);
            } else if (mod != '+' && settings_.lstrip_blocks && kind != '{') {
                // Reached for block and comment tags only. A '+' after the opening switches the
                // stripping off for this tag, and a '-' has already removed more than this would.
                lstrip(text, text_end);
            }
            push_text(std::move(text), text_line);
            size_t body = open + 2 + ((mod == '-' || mod == '+') ? 1 : 0);
            if (kind == '#') {
                size_t close = src_.find("#}", body);
                if (close == std::string::npos) syntax(line_at(open), "missing end of comment tag");
                // The test against body keeps one marker from counting twice: in "{#-#}" the dash
                // is already taken as the opening marker, body equals close, and the text after
                // the comment is left as it is.
                bool minus = close > body && src_[close - 1] == '-';
                bool plus = close > body && src_[close - 1] == '+';
                pos = close + 2;
                strip_next = minus;
                // A comment counts as a block tag for trim_blocks. With '-' the following
                // whitespace goes entirely, so trimming one newline would add nothing.
                trim_next = !minus && !plus && settings_.trim_blocks;
                continue;
            }
            int line = line_at(open);
            bool block = kind == '%';
            tokens_.push_back(Token{block ? Tok::BlockBegin : Tok::VarBegin, line, ""});
            // Tokens from this index on belong to the tag's contents, with the Begin token just
            // before it. The raw check uses both facts.
            size_t start_tokens = tokens_.size();
            pos = lex_tag(body, block, strip_next, trim_next);
            // A raw block: "{% raw %}" or "{% raw -%}" (with "+%}" it is an unknown tag, as in
            // Python Jinja); the first newline inside it is kept even with trim_blocks.
            if (block && tokens_.size() == start_tokens + 2 && tokens_[start_tokens].type == Tok::Name &&
                tokens_[start_tokens].text == "raw" && src_[pos - 3] != '+') {
                // Removes the Begin, name and End tokens of the raw tag, so the parser sees a raw
                // block as ordinary text and needs no statement for it.
                tokens_.resize(start_tokens - 1);
                trim_next = false;
                pos = lex_raw(pos, line, strip_next, trim_next);
            }
        }
        tokens_.push_back(Token{Tok::End, line_at(n), ""});
        return std::move(tokens_);
    }

private:
    std::string src_;
    const Settings& settings_;
    std::vector<Token> tokens_;
    size_t line_pos_ = 0;
    int line_ = 1;

    int line_at(size_t pos) {
        if (pos < line_pos_) {
            line_pos_ = 0;
            line_ = 1;
        }
        for (; line_pos_ < pos && line_pos_ < src_.size(); ++line_pos_)
            if (src_[line_pos_] == '\n') ++line_;
        return line_;
    }

    // A '{' followed by anything but '{', '%' or '#' is ordinary text, so the search moves on by
    // one character.
    size_t find_open(size_t pos) const {
        for (size_t i = src_.find('{', pos); i != std::string::npos; i = src_.find('{', i + 1)) {
            if (i + 1 < src_.size() && (src_[i + 1] == '{' || src_[i + 1] == '%' || src_[i + 1] == '#')) return i;
        }
        return std::string::npos;
    }

    // Drops the spaces and tabs that stand between the start of the line and the tag.
    void lstrip(std::string& text, size_t tag_pos) {
        size_t k = text.size();
        while (k > 0 && (text[k - 1] == ' ' || text[k - 1] == '\t')) --k;
        // Measured in the source and not in text, because trim_blocks may have removed the newline
        // that proves the line start. For "a\n  {% if x %}" the tag is at 4 and two spaces are
        // dropped from the count, giving 2; the character at 1 is a newline, so text becomes
        // "a\n". For "a  {% if x %}" the position is 1, after 'a', and the spaces stay.
        size_t line_start_in_src = tag_pos - (text.size() - k);
        bool at_line_start = line_start_in_src == 0 || src_[line_start_in_src - 1] == '\n';
        if (at_line_start) text.resize(k);
    }

    void push_text(std::string text, int line) {
        // Text trimmed to nothing leaves no token, so every Text token, and the statement made
        // from it, has contents.
        if (text.empty()) return;
        tokens_.push_back(Token{Tok::Text, line, std::move(text)});
    }

    // Reads the tokens of one tag and its end; returns the position after the tag.
    size_t lex_tag(size_t pos, bool block, bool& strip_next, bool& trim_next) {
        const size_t n = src_.size();
        const char close_char = block ? '%' : '}';
        // Brackets open in the tag: inside them "}}" and "%}" are brackets and operators, not
        // the tag's end, so that "{{ {'a': {}} }}" reads as Python Jinja reads it.
        int open = 0;
        // The order of the checks matters: end of tag first, so that the '-' of "-}}" is not read
        // as a minus, then names, numbers and strings, then operators from longest to shortest.
        while (true) {
            while (pos < n && is_space(src_[pos])) ++pos;
            if (pos >= n) syntax(line_at(pos), block ? "unexpected end of template inside a '{%' tag"
                                                     : "unexpected end of template inside a '{{' tag");
            int line = line_at(pos);
            char c = src_[pos];
            // Tag end, with its '-' or '+' marker.
            const char close[3] = {close_char, '}', 0};
            // With '-' or '+' the newline after the tag is not trimmed separately: '-' strips all
            // whitespace anyway and '+' asks to keep it. Position moves by three: the marker and
            // the two closing characters.
            if (open == 0 && (c == '-' || c == '+') && src_.compare(pos + 1, 2, close) == 0) {
                tokens_.push_back(Token{block ? Tok::BlockEnd : Tok::VarEnd, line, ""});
                strip_next = c == '-';
                trim_next = false;
                return pos + 3;
            }
            if (open == 0 && c == close_char && pos + 1 < n && src_[pos + 1] == '}') {
                tokens_.push_back(Token{block ? Tok::BlockEnd : Tok::VarEnd, line, ""});
                trim_next = block && settings_.trim_blocks;
                return pos + 2;
            }
            if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
                size_t e = pos;
                while (e < n && (std::isalnum(static_cast<unsigned char>(src_[e])) || src_[e] == '_')) ++e;
                tokens_.push_back(Token{Tok::Name, line, src_.substr(pos, e - pos)});
                pos = e;
                continue;
            }
            if (std::isdigit(static_cast<unsigned char>(c))) {
                pos = lex_number(pos, line);
                continue;
            }
            if (c == '\'' || c == '"') {
                pos = lex_string(pos, line);
                continue;
            }
            // Tried before the single characters, or "//" would arrive as two divisions and "<="
            // as '<' and '='. A lone '!' is in neither list and is an error.
            static const char* ops2[] = {"//", "**", "==", "!=", "<=", ">="};
            bool matched = false;
            for (auto op : ops2) {
                if (src_.compare(pos, 2, op) == 0) {
                    tokens_.push_back(Token{Tok::Op, line, op});
                    pos += 2;
                    matched = true;
                    break;
                }
            }
            if (matched) continue;
            if (std::string_view("+-*/%~<>=()[]{},.:|").find(c) != std::string_view::npos) {
                if (c == '(' || c == '[' || c == '{') ++open;
                // A closing bracket without an opening one does not take the count below 0, so the
                // tag's end is still recognised and the parser reports the stray bracket. In "{{
                // {'a':{}}}}" the count goes 1, 2, 1, 0, and the last two braces then end the tag.
                if ((c == ')' || c == ']' || c == '}') && open > 0) --open;
                tokens_.push_back(Token{Tok::Op, line, std::string(1, c)});
                ++pos;
                continue;
            }
            syntax(line, std::string("unexpected character '") + c + "'");
        }
    }

    // Collects the number without its underscores in digits, then converts that: "1_500.25e-3"
    // gives "1500.25e-3" and the float 1.50025. A sign in front is not part of the number but an
    // operator.
    size_t lex_number(size_t pos, int line) {
        const size_t n = src_.size();
        size_t e = pos;
        std::string digits;
        bool is_float = false;
        while (e < n && (std::isdigit(static_cast<unsigned char>(src_[e])) || src_[e] == '_')) {
            if (src_[e] != '_') digits += src_[e];
            ++e;
        }
        // A dot belongs to the number only when a digit follows, so in "1.x" the number is 1 and
        // the dot is left as an operator.
        if (e + 1 < n && src_[e] == '.' && std::isdigit(static_cast<unsigned char>(src_[e + 1]))) {
            is_float = true;
            digits += '.';
            ++e;
            while (e < n && (std::isdigit(static_cast<unsigned char>(src_[e])) || src_[e] == '_')) {
                if (src_[e] != '_') digits += src_[e];
                ++e;
            }
        }
        if (e < n && (src_[e] == 'e' || src_[e] == 'E')) {
            // Looks ahead with k and moves e only once a digit is found. In "2else" no digit
            // follows the 'e', so the number ends at 2 and "else" is read as a name.
            size_t k = e + 1;
            if (k < n && (src_[k] == '+' || src_[k] == '-')) ++k;
            if (k < n && std::isdigit(static_cast<unsigned char>(src_[k]))) {
                is_float = true;
                digits += src_.substr(e, k - e);
                e = k;
                while (e < n && std::isdigit(static_cast<unsigned char>(src_[e]))) digits += src_[e++];
            }
        }
        Token t{is_float ? Tok::Float : Tok::Int, line, src_.substr(pos, e - pos)};
        if (is_float) {
            t.fval = std::strtod(digits.c_str(), nullptr);
        } else {
            auto res = std::from_chars(digits.data(), digits.data() + digits.size(), t.ival);
            // from_chars leaves ival unchanged when the value does not fit. The largest integer
            // kept is 9223372036854775807; one more becomes a float and loses its last digits.
            if (res.ec != std::errc()) {
                // Beyond 64 bits: kept as a float, the nearest this engine holds.
                t.type = Tok::Float;
                t.fval = std::strtod(digits.c_str(), nullptr);
            }
        }
        tokens_.push_back(std::move(t));
        return e;
    }

    // Decodes the escapes while reading, so the token holds the final contents without quotes. The
    // token and its errors carry the line of the opening quote, even when the string runs over
    // several lines.
    size_t lex_string(size_t pos, int line) {
        const size_t n = src_.size();
        char quote = src_[pos];
        std::string out;
        size_t i = pos + 1;
        while (true) {
            if (i >= n) syntax(line, "unterminated string");
            char c = src_[i];
            if (c == quote) break;
            // Both characters of an escape are consumed together, which is what keeps an escaped
            // quote from ending the string. A backslash as the very last character is copied, and
            // the next round then reports the unterminated string.
            if (c == '\\' && i + 1 < n) {
                char e = src_[i + 1];
                i += 2;
                switch (e) {
                case 'n': out += '\n'; break;
                case 't': out += '\t'; break;
                case 'r': out += '\r'; break;
                case '0': out += '\0'; break;
                case 'a': out += '\a'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'v': out += '\v'; break;
                case '\\': out += '\\'; break;
                case '\'': out += '\''; break;
                case '"': out += '"'; break;
                // A backslash at the end of a line joins it to the next: neither character enters
                // the string.
                case '\n': break;
                case 'x':
                case 'u':
                case 'U': {
                    // These escapes take exactly 2, 4 or 8 hex digits and name a code point, not a
                    // byte. For \x41 the loop computes 4 * 16 + 1 = 65, which is 'A'. Eight digits
                    // just fill the 32 bits of cp.
                    size_t len = e == 'x' ? 2 : e == 'u' ? 4 : 8;
                    uint32_t cp = 0;
                    // Checked before the loop, so an escape cut short by the end of the template
                    // fails without reading past it.
                    bool ok = i + len <= n;
                    for (size_t k = 0; ok && k < len; ++k) {
                        char h = src_[i + k];
                        if (!std::isxdigit(static_cast<unsigned char>(h))) ok = false;
                        else cp = cp * 16 + uint32_t(std::isdigit(static_cast<unsigned char>(h)) ? h - '0' : (std::tolower(h) - 'a' + 10));
                    }
                    if (!ok) syntax(line, std::string("a string has a bad \\") + e + " escape");
                    utf8_append(out, cp);
                    i += len;
                    break;
                }
                default:
                    // An unknown escape keeps its backslash, as in Python: \d stays two
                    // characters.
                    out += '\\';
                    out += e;
                }
                continue;
            }
            out += c;
            ++i;
        }
        tokens_.push_back(Token{Tok::String, line, std::move(out)});
        return i + 1;
    }

    // The text of a raw block up to its endraw tag, kept as it stands.
    size_t lex_raw(size_t pos, int line, bool& strip_next, bool& trim_next) {
        size_t search = pos;
        while (true) {
            size_t open = src_.find("{%", search);
            if (open == std::string::npos) syntax(line, "missing endraw tag for a raw block");
            size_t k = open + 2;
            bool minus = k < src_.size() && src_[k] == '-';
            if (k < src_.size() && (src_[k] == '-' || src_[k] == '+')) ++k;
            while (k < src_.size() && is_space(src_[k])) ++k;
            // Any other tag is content, so the search resumes just after its "{%".
            if (src_.compare(k, 6, "endraw") != 0) {
                search = open + 2;
                continue;
            }
            std::string text = src_.substr(pos, open - pos);
            if (strip_next) {
                size_t s = 0;
                while (s < text.size() && is_space(text[s])) ++s;
                text.erase(0, s);
            } else if (trim_next && !text.empty() && text[0] == '\n') {
                text.erase(0, 1);
            }
            if (minus) {
                size_t e = text.size();
                while (e > 0 && is_space(text[e - 1])) --e;
                // Trims against the text alone, while the lstrip_blocks case below goes through
                // lstrip, which needs the position of the endraw tag to find the start of its
                // line.
                text.resize(e);
            } else if (settings_.lstrip_blocks && src_[open + 2] != '+') {
                lstrip(text, open);
            }
            push_text(std::move(text), line);
            k += 6;
            while (k < src_.size() && is_space(src_[k])) ++k;
            // True for either marker, as both have to be stepped over. Which one it was decides
            // strip_next here and, through end_plus, trim_next below.
            bool end_minus = k < src_.size() && (src_[k] == '-' || src_[k] == '+');
            bool end_plus = k < src_.size() && src_[k] == '+';
            if (end_minus) {
                strip_next = src_[k] == '-';
                ++k;
            } else {
                strip_next = false;
            }
            // Also rejects a longer name such as "endrawx", because the search above compares only
            // the first six letters.
            if (src_.compare(k, 2, "%}") != 0) syntax(line_at(k), "expected the end of the endraw tag");
            trim_next = !strip_next && !end_plus && settings_.trim_blocks;
            return k + 2;
        }
    }
};

// Each parse function starts at the current token and leaves pos_ just after what it read. Tokens
// are not changed after construction, so references to them stay valid while pos_ moves. The
// limits are held by reference and must outlive the parser.
class Parser {
public:
    Parser(std::vector<Token> tokens, const Limits& limits) : toks_(std::move(tokens)), limits_(limits) {}

    Body parse_all() {
        // With no end tags given, the body runs to the end of the template. A stray "endif" at
        // this level therefore reaches parse_statement and is reported as an unknown tag.
        Body body = parse_body({});
        if (cur().type != Tok::End) syntax(cur().line, "unexpected " + describe(cur()));
        return body;
    }

private:
    std::vector<Token> toks_;
    size_t pos_ = 0;
    const Limits& limits_;
    // Number of DepthGuards alive, shared by statements and expressions, so blocks and brackets
    // draw on the same allowance.
    int depth_ = 0;
    // Names of the blocks being read, innermost last. A block function pushes its name before it
    // asks parse_body for end tags, because the message for a missing end tag reads back().
    std::vector<std::string> open_blocks_;
    // For loops around the statement being read, within the innermost macro or caller body:
    // break and continue are allowed only where it is above 0.
    int loop_depth_ = 0;

    // Macro and caller bodies are functions of their own: a loop outside them is not theirs.
    Body parse_function_body(const char* end) {
        // Saved and put back, so a loop around a macro is in force again after endmacro, while
        // break inside the macro is refused unless the macro has a loop of its own.
        int outer = loop_depth_;
        loop_depth_ = 0;
        Body body = parse_body({end});
        loop_depth_ = outer;
        return body;
    }

    // Holds one level for as long as it is in scope, and releases it on every return. Deep input
    // thus ends in a "limit reached" error instead of exhausting the stack. A pair of brackets
    // takes two levels, one in parse_primary and one in parse_expression: "((x))" reaches 6.
    struct DepthGuard {
        Parser& p;
        explicit DepthGuard(Parser& parser, int line) : p(parser) {
            if (++p.depth_ > p.limits_.max_nesting)
                throw TemplateError(Error{"limit reached", "the template nests deeper than " +
                                                               std::to_string(p.limits_.max_nesting) + " levels", line});
        }
        ~DepthGuard() { --p.depth_; }
    };

    const Token& cur() const { return toks_[pos_]; }
    // Clamped to the last token, so looking ahead near the end yields End.
    const Token& peek(size_t k = 1) const { return toks_[std::min(pos_ + k, toks_.size() - 1)]; }
    // Does not move past End, which keeps cur() in range. The places that advance pos_ directly
    // have first made sure that the current token is not End.
    const Token& next() { return toks_[pos_ < toks_.size() - 1 ? pos_++ : pos_]; }

    bool is_op(const char* op) const { return cur().type == Tok::Op && cur().text == op; }
    bool is_name(const char* name) const { return cur().type == Tok::Name && cur().text == name; }
    bool accept_op(const char* op) {
        if (!is_op(op)) return false;
        ++pos_;
        return true;
    }
    bool accept_name(const char* name) {
        if (!is_name(name)) return false;
        ++pos_;
        return true;
    }
    void expect_op(const char* op) {
        if (!accept_op(op)) syntax(cur().line, std::string("expected '") + op + "', met " + describe(cur()));
    }
    std::string expect_name() {
        if (cur().type != Tok::Name) syntax(cur().line, "expected a name, met " + describe(cur()));
        return next().text;
    }
    void expect_block_end() {
        if (cur().type != Tok::BlockEnd) syntax(cur().line, "expected end of statement block, met " + describe(cur()));
        ++pos_;
    }

    // Statements up to one of the `ends` tags (left unread: the caller reads the tag name).
    Body parse_body(std::vector<std::string> ends) {
        Body body;
        while (true) {
            const Token& t = cur();
            if (t.type == Tok::End) {
                if (!ends.empty()) {
                    std::string wanted;
                    // Joins the names with their quotes: for an if block the result is 'elif' or
                    // 'else' or 'endif'.
                    for (size_t i = 0; i < ends.size(); ++i) wanted += (i ? " or '" : "'") + ends[i] + "'";
                    syntax(t.line, "unexpected end of template: expected " + wanted + " to close the '" +
                                       open_blocks_.back() + "' block");
                }
                return body;
            }
            if (t.type == Tok::Text) {
                auto s = std::make_unique<Stmt>();
                s->kind = StmtKind::Text;
                s->line = t.line;
                s->text = t.text;
                body.push_back(std::move(s));
                ++pos_;
                continue;
            }
            if (t.type == Tok::VarBegin) {
                ++pos_;
                auto s = std::make_unique<Stmt>();
                s->kind = StmtKind::Output;
                s->line = t.line;
                s->expr = parse_expression();
                if (cur().type != Tok::VarEnd) syntax(cur().line, "expected end of print statement, met " + describe(cur()));
                ++pos_;
                body.push_back(std::move(s));
                continue;
            }
            if (t.type == Tok::BlockBegin) {
                const Token& tag = peek();
                if (tag.type != Tok::Name) syntax(tag.line, "expected a tag name, met " + describe(tag));
                // Looks at the name behind '{%' without consuming either, so on return the caller
                // is at '{%' and finds out itself which end tag it was.
                for (auto& e : ends)
                    if (tag.text == e) return body;
                ++pos_;
                body.push_back(parse_statement());
                continue;
            }
            syntax(t.line, "unexpected " + describe(t));
        }
    }

    StmtPtr parse_statement() {
        const Token& tag = next();
        // Stays alive while the whole block is read, body included, so each enclosing block counts
        // as one level for everything inside it.
        DepthGuard guard(*this, tag.line);
        const std::string& name = tag.text;
        if (name == "if") return parse_if(tag.line);
        if (name == "for") return parse_for(tag.line);
        if (name == "set") return parse_set(tag.line);
        if (name == "macro") return parse_macro(tag.line);
        if (name == "call") return parse_call_block(tag.line);
        if (name == "filter") return parse_filter_block(tag.line);
        if (name == "generation") return parse_generation(tag.line);
        if (name == "break" || name == "continue") return parse_loop_control(tag.line, name);
        syntax(tag.line, "unknown tag '" + name + "'");
    }

    void end_tag(const char* name) {
        // parse_body has returned, so this token is known to be '{%'.
        ++pos_;  // '{%'
        if (!accept_name(name)) syntax(cur().line, std::string("expected '") + name + "', met " + describe(cur()));
        expect_block_end();
    }

    // conds[i] decides over bodies[i], and the two lists end with the same length; the else branch
    // is kept apart in else_body. An elif adds to the lists in the loop rather than by recursion,
    // so a long chain costs no nesting.
    StmtPtr parse_if(int line) {
        auto s = std::make_unique<Stmt>();
        s->kind = StmtKind::If;
        s->line = line;
        open_blocks_.push_back("if");
        s->conds.push_back(parse_tuple_or_expression());
        expect_block_end();
        while (true) {
            s->bodies.push_back(parse_body({"elif", "else", "endif"}));
            ++pos_;  // '{%'
            // Copied because next() moves on, and one of the three names parse_body was given.
            std::string tag = next().text;
            if (tag == "elif") {
                s->conds.push_back(parse_tuple_or_expression());
                expect_block_end();
                continue;
            }
            if (tag == "else") {
                expect_block_end();
                // Only endif closes the body after an else, so a further elif or else there is an
                // unknown tag.
                s->else_body = parse_body({"endif"});
                end_tag("endif");
                break;
            }
            expect_block_end();
            break;
        }
        open_blocks_.pop_back();
        return s;
    }

    void parse_targets(Stmt& s) {
        s.targets.push_back(expect_name());
        while (accept_op(",")) {
            // A comma is enough to ask for unpacking, even with no name after it, as in "(a,)".
            s.tuple_target = true;
            if (cur().type != Tok::Name) break;
            s.targets.push_back(expect_name());
        }
    }

    StmtPtr parse_for(int line) {
        auto s = std::make_unique<Stmt>();
        s->kind = StmtKind::For;
        s->line = line;
        open_blocks_.push_back("for");
        if (accept_op("(")) {
            parse_targets(*s);
            s->tuple_target = true;
            expect_op(")");
        } else {
            parse_targets(*s);
        }
        for (auto& t : s->targets)
            if (t == "loop") syntax(line, "cannot assign to 'loop'");
        if (!accept_name("in")) syntax(cur().line, "expected 'in', met " + describe(cur()));
        // Conditional expressions are off here, so that in "for x in xs if x > 1" the "if" is left
        // for the loop's filter below. Inside brackets they work again: "for x in (a if b else
        // c)".
        s->expr = parse_tuple_or_expression(/*no_cond=*/true);
        if (accept_name("if")) s->cond = parse_expression();
        if (accept_name("recursive")) syntax(line, "recursive loops are not supported");
        expect_block_end();
        ++loop_depth_;
        s->body = parse_body({"else", "endfor"});
        // Lowered before the else body is read, since that body runs outside the loop: a break
        // there belongs to an enclosing for and is an error when there is none.
        --loop_depth_;
        ++pos_;
        if (next().text == "else") {
            expect_block_end();
            s->else_body = parse_body({"endfor"});
            end_tag("endfor");
        } else {
            expect_block_end();
        }
        open_blocks_.pop_back();
        return s;
    }

    // Covers three forms, told apart by what follows the first name: a dot sets an attribute ("set
    // ns.x = 1"), an "=" assigns to one or more names, and anything else opens a block whose
    // rendered body is the value, closed by endset.
    StmtPtr parse_set(int line) {
        auto s = std::make_unique<Stmt>();
        s->line = line;
        std::string first = expect_name();
        if (accept_op(".")) {
            s->kind = StmtKind::Set;
            s->targets.push_back(first);
            s->attr = expect_name();
            expect_op("=");
            s->expr = parse_tuple_or_expression();
            expect_block_end();
            return s;
        }
        s->targets.push_back(first);
        while (accept_op(",")) {
            // "set a, = pair" is valid: the trailing comma makes a one-name tuple that unpacks a
            // single item.
            s->tuple_target = true;
            if (cur().type != Tok::Name) break;
            s->targets.push_back(expect_name());
        }
        if (accept_op("=")) {
            s->kind = StmtKind::Set;
            s->expr = parse_tuple_or_expression();
            expect_block_end();
            return s;
        }
        if (s->tuple_target) syntax(cur().line, "expected '=', met " + describe(cur()));
        s->kind = StmtKind::SetBlock;
        // The chain starts from a null operand, because what it filters is the body of the block
        // and not an expression in the tag.
        if (is_op("|")) s->expr = parse_filter_chain(nullptr);
        expect_block_end();
        open_blocks_.push_back("set");
        s->body = parse_body({"endset"});
        end_tag("endset");
        open_blocks_.pop_back();
        return s;
    }

    // Accepts an empty list and a trailing comma, as in "(a, b=1,)". Checking only the last
    // parameter for a default is enough, because the rule already holds for those before it.
    void parse_params(Stmt& s) {
        expect_op("(");
        while (!accept_op(")")) {
            if (!s.params.empty()) expect_op(",");
            if (accept_op(")")) break;
            Param p;
            p.name = expect_name();
            if (accept_op("=")) p.default_value = parse_expression();
            else if (!s.params.empty() && s.params.back().default_value)
                syntax(cur().line, "a parameter without a default follows one with a default");
            s.params.push_back(std::move(p));
        }
    }

    StmtPtr parse_macro(int line) {
        auto s = std::make_unique<Stmt>();
        s->kind = StmtKind::Macro;
        s->line = line;
        s->name = expect_name();
        parse_params(*s);
        expect_block_end();
        open_blocks_.push_back("macro");
        s->body = parse_function_body("endmacro");
        end_tag("endmacro");
        open_blocks_.pop_back();
        return s;
    }

    StmtPtr parse_call_block(int line) {
        auto s = std::make_unique<Stmt>();
        s->kind = StmtKind::CallBlock;
        s->line = line;
        // A parenthesis straight after "call" holds the parameters of the body, not an expression:
        // in "call(user) show(list)" the body takes user and the call is show(list).
        if (is_op("(")) parse_params(*s);
        s->expr = parse_expression();
        // The outermost node must be the call itself, so "call f(x)|upper", whose outermost node
        // is a filter, is refused.
        if (s->expr->kind != ExprKind::Call) syntax(line, "expected a call after 'call'");
        expect_block_end();
        open_blocks_.push_back("call");
        s->body = parse_function_body("endcall");
        end_tag("endcall");
        open_blocks_.pop_back();
        return s;
    }

    StmtPtr parse_filter_block(int line) {
        auto s = std::make_unique<Stmt>();
        s->kind = StmtKind::FilterBlock;
        s->line = line;
        // The first filter is named without a bar, as in "filter trim|upper". As with a set block,
        // the operand of the first filter is null and stands for the body.
        s->expr = parse_filter_chain(nullptr, /*leading_bar=*/false);
        expect_block_end();
        open_blocks_.push_back("filter");
        s->body = parse_body({"endfilter"});
        end_tag("endfilter");
        open_blocks_.pop_back();
        return s;
    }

    StmtPtr parse_loop_control(int line, const std::string& name) {
        // Checked while parsing, so a misplaced break fails the compilation even if the branch
        // holding it would never run.
        if (loop_depth_ == 0) syntax(line, "'" + name + "' outside a for loop");
        auto s = std::make_unique<Stmt>();
        s->kind = name == "break" ? StmtKind::Break : StmtKind::Continue;
        s->line = line;
        expect_block_end();
        return s;
    }

    // Chat templates written for transformers mark the assistant's text with this block; it
    // takes no arguments and renders its body.
    StmtPtr parse_generation(int line) {
        auto s = std::make_unique<Stmt>();
        s->kind = StmtKind::Generation;
        s->line = line;
        expect_block_end();
        open_blocks_.push_back("generation");
        // Read like a function body, so break and continue inside the block can only refer to a
        // loop that is itself inside it.
        s->body = parse_function_body("endgeneration");
        end_tag("endgeneration");
        open_blocks_.pop_back();
        return s;
    }

    // ---- expressions ----

    ExprPtr make(ExprKind k, int line) {
        auto e = std::make_unique<Expr>();
        e->kind = k;
        e->line = line;
        return e;
    }

    // Chains (a + b + c ..., x.a.b ..., x | f | g ...) grow a tree without recursing in the
    // parser; their depth is checked as each link is made.
    void bound(Expr& e) {
        int d = 0;
        // Entries may be null: a conditional without else, an omitted slice part and the operand
        // of a filter block are stored that way.
        for (auto& k : e.kids)
            if (k) d = std::max(d, k->depth);
        for (auto& k : e.args.positional) d = std::max(d, k->depth);
        for (auto& [n, k] : e.args.keywords) d = std::max(d, k->depth);
        if (e.args.star) d = std::max(d, e.args.star->depth);
        if (e.args.double_star) d = std::max(d, e.args.double_star->depth);
        e.depth = d + 1;
        if (e.depth > limits_.max_nesting * 5)
            throw TemplateError(Error{"limit reached", "an expression nests deeper than " +
                                                           std::to_string(limits_.max_nesting * 5) + " levels", e.line});
    }

    // A bare tuple "a, b" where a statement allows it.
    ExprPtr parse_tuple_or_expression(bool no_cond = false) {
        int line = cur().line;
        ExprPtr first = parse_expression(!no_cond);
        if (!is_op(",")) return first;
        auto t = make(ExprKind::TupleLit, line);
        t->kids.push_back(std::move(first));
        while (accept_op(",")) {
            // A trailing comma is allowed: "a," gives a tuple of one. The "if" is the filter of a
            // for loop, as in "for x in a, b, if c".
            if (cur().type == Tok::BlockEnd || cur().type == Tok::VarEnd || is_name("if")) break;
            t->kids.push_back(parse_expression(!no_cond));
        }
        bound(*t);
        return t;
    }

    // Entry point for a full expression, from here down to parse_unary in order of rising
    // precedence: conditional, or, and, not, comparison, + and -, ~, * and /, **, sign. Each level
    // reads its operands from the next and loops over its own operators.
    ExprPtr parse_expression(bool with_cond = true) {
        DepthGuard guard(*this, cur().line);
        if (!with_cond) return parse_or();
        int line = cur().line;
        ExprPtr value = parse_or();
        while (accept_name("if")) {
            auto c = make(ExprKind::Cond, line);
            c->kids.push_back(std::move(value));
            // The children are stored as value, condition, alternative, in the order of the
            // source, with null for a missing else. The alternative is a full expression, so "a if
            // b else c if d else e" reads as a if b else (c if d else e).
            c->kids.push_back(parse_or());
            c->kids.push_back(accept_name("else") ? parse_expression() : nullptr);
            bound(*c);
            value = std::move(c);
        }
        return value;
    }

    ExprPtr parse_or() {
        ExprPtr left = parse_and();
        while (is_name("or")) {
            int line = next().line;
            auto e = make(ExprKind::Or, line);
            e->kids.push_back(std::move(left));
            e->kids.push_back(parse_and());
            bound(*e);
            left = std::move(e);
        }
        return left;
    }

    ExprPtr parse_and() {
        ExprPtr left = parse_not();
        while (is_name("and")) {
            int line = next().line;
            auto e = make(ExprKind::And, line);
            e->kids.push_back(std::move(left));
            e->kids.push_back(parse_not());
            bound(*e);
            left = std::move(e);
        }
        return left;
    }

    ExprPtr parse_not() {
        if (is_name("not")) {
            int line = next().line;
            // A run of "not not not x" recurses here without passing parse_expression, so it needs
            // a guard of its own.
            DepthGuard guard(*this, line);
            auto e = make(ExprKind::Unary, line);
            e->op = "not";
            e->kids.push_back(parse_not());
            bound(*e);
            return e;
        }
        return parse_compare();
    }

    // A chain becomes one node with one more child than operators: "1 < x <= 5" holds the children
    // 1, x, 5 and the operators "<", "<=". Without a comparison the operand is handed up with no
    // node around it.
    ExprPtr parse_compare() {
        int line = cur().line;
        ExprPtr left = parse_math1();
        ExprPtr cmp;
        while (true) {
            std::string op;
            if (cur().type == Tok::Op && (cur().text == "==" || cur().text == "!=" || cur().text == "<" ||
                                          cur().text == "<=" || cur().text == ">" || cur().text == ">=")) {
                op = next().text;
            } else if (is_name("in")) {
                // The peek is needed because "not" alone does not continue a comparison. "not in"
                // takes two tokens and is stored under the single operator name "notin".
                ++pos_;
                op = "in";
            } else if (is_name("not") && peek().type == Tok::Name && peek().text == "in") {
                pos_ += 2;
                op = "notin";
            } else {
                break;
            }
            if (!cmp) {
                cmp = make(ExprKind::Compare, line);
                cmp->kids.push_back(std::move(left));
            }
            cmp->ops.push_back(op);
            cmp->kids.push_back(parse_math1());
        }
        if (cmp) bound(*cmp);
        return cmp ? std::move(cmp) : std::move(left);
    }

    ExprPtr binary(std::string op, ExprPtr l, ExprPtr r, int line) {
        auto e = make(ExprKind::Binary, line);
        e->op = std::move(op);
        e->kids.push_back(std::move(l));
        e->kids.push_back(std::move(r));
        bound(*e);
        return e;
    }

    // Groups from the left, so "7 - 2 - 1" is (7 - 2) - 1 = 4. The operands come from
    // parse_concat, so ~ binds tighter than +: "'a' ~ 1 + 2" reads as ('a' ~ 1) + 2.
    ExprPtr parse_math1() {
        ExprPtr left = parse_concat();
        while (is_op("+") || is_op("-")) {
            const Token& t = next();
            std::string op = t.text;
            left = binary(op, std::move(left), parse_concat(), t.line);
        }
        return left;
    }

    // All operands of a run of ~ go into one node, so a long concatenation adds one level of depth
    // and not one per operand.
    ExprPtr parse_concat() {
        int line = cur().line;
        ExprPtr first = parse_math2();
        if (!is_op("~")) return first;
        auto e = make(ExprKind::Concat, line);
        e->kids.push_back(std::move(first));
        while (accept_op("~")) e->kids.push_back(parse_math2());
        bound(*e);
        return e;
    }

    ExprPtr parse_math2() {
        ExprPtr left = parse_pow();
        while (is_op("*") || is_op("/") || is_op("//") || is_op("%")) {
            const Token& t = next();
            std::string op = t.text;
            left = binary(op, std::move(left), parse_pow(), t.line);
        }
        return left;
    }

    // Groups from the left like the other operators: "2 ** 3 ** 2" is (2 ** 3) ** 2 = 64. Since
    // the sign is read by parse_unary, "-2 ** 2" is (-2) ** 2 = 4.
    ExprPtr parse_pow() {
        ExprPtr left = parse_unary();
        while (is_op("**")) {
            int line = next().line;
            left = binary("**", std::move(left), parse_unary(), line);
        }
        return left;
    }

    ExprPtr parse_unary(bool with_filter = true) {
        ExprPtr node;
        if (is_op("-") || is_op("+")) {
            const Token& t = next();
            DepthGuard guard(*this, t.line);
            node = make(ExprKind::Unary, t.line);
            node->op = t.text;
            // Filters are withheld from the operand, so they apply to the signed value: "-1|abs"
            // negates first and then takes the filter, which gives 1 and not -1.
            node->kids.push_back(parse_unary(false));
            bound(*node);
        } else {
            node = parse_primary();
        }
        node = parse_postfix(std::move(node));
        // Filters and tests attach to a single operand, before any binary operator sees it: "a +
        // b|upper" is a + (b|upper).
        if (with_filter) node = parse_filter_and_tests(std::move(node));
        return node;
    }

    ExprPtr parse_primary() {
        const Token& t = cur();
        DepthGuard guard(*this, t.line);
        switch (t.type) {
        case Tok::Name: {
            ++pos_;
            // Starts as a literal and turns into a name unless the word is one of the constants,
            // which are accepted in both Jinja and Python spelling.
            auto e = make(ExprKind::Literal, t.line);
            if (t.text == "true" || t.text == "True") e->value = Value::boolean(true);
            else if (t.text == "false" || t.text == "False") e->value = Value::boolean(false);
            else if (t.text == "none" || t.text == "None") e->value = Value::none();
            else {
                e->kind = ExprKind::Name;
                e->name = t.text;
            }
            return e;
        }
        case Tok::String: {
            // Adjacent strings are joined as in Python: 'a' 'b' is the one literal "ab".
            std::string text;
            int line = t.line;
            while (cur().type == Tok::String) text += next().text;
            auto e = make(ExprKind::Literal, line);
            e->value = Value::string(std::move(text));
            return e;
        }
        case Tok::Int: {
            ++pos_;
            auto e = make(ExprKind::Literal, t.line);
            e->value = Value::integer(t.ival);
            return e;
        }
        case Tok::Float: {
            ++pos_;
            auto e = make(ExprKind::Literal, t.line);
            e->value = Value::floating(t.fval);
            return e;
        }
        case Tok::Op:
            if (t.text == "(") return parse_paren();
            if (t.text == "[") return parse_list();
            if (t.text == "{") return parse_dict();
            break;
        default: break;
        }
        syntax(t.line, "expected an expression, met " + describe(t));
    }

    // The comma makes the tuple: "()" is an empty one, "(a)" is just a, and "(a,)" has one item.
    ExprPtr parse_paren() {
        int line = next().line;
        if (accept_op(")")) return make(ExprKind::TupleLit, line);
        ExprPtr first = parse_expression();
        if (accept_op(")")) return first;
        auto t = make(ExprKind::TupleLit, line);
        t->kids.push_back(std::move(first));
        while (accept_op(",")) {
            if (is_op(")")) break;
            t->kids.push_back(parse_expression());
        }
        expect_op(")");
        bound(*t);
        return t;
    }

    // The comma is required between items and allowed after the last. The same loop shape serves
    // parse_dict.
    ExprPtr parse_list() {
        int line = next().line;
        auto e = make(ExprKind::ListLit, line);
        while (!accept_op("]")) {
            if (!e->kids.empty()) expect_op(",");
            if (accept_op("]")) break;
            e->kids.push_back(parse_expression());
        }
        bound(*e);
        return e;
    }

    // Keys and values alternate in the children, so {'a': 1, 'b': 2} has four and an entry i sits
    // at 2i and 2i + 1. Keys may be any expression.
    ExprPtr parse_dict() {
        int line = next().line;
        auto e = make(ExprKind::MapLit, line);
        while (!accept_op("}")) {
            if (!e->kids.empty()) expect_op(",");
            if (accept_op("}")) break;
            e->kids.push_back(parse_expression());
            expect_op(":");
            e->kids.push_back(parse_expression());
        }
        bound(*e);
        return e;
    }

    // Wraps what has been read so far as the first child of each new node, so "x.a[0](y)" becomes
    // a call of item 0 of attribute a of x.
    ExprPtr parse_postfix(ExprPtr node) {
        while (true) {
            if (is_op(".")) {
                int line = next().line;
                auto e = make(ExprKind::Attr, line);
                if (cur().type == Tok::Name) e->name = next().text;
                else if (cur().type == Tok::Int) {
                    // x.0 is item 0
                    e->kind = ExprKind::Item;
                    auto idx = make(ExprKind::Literal, line);
                    idx->value = Value::integer(next().ival);
                    e->kids.push_back(std::move(node));
                    e->kids.push_back(std::move(idx));
                    bound(*e);
                    bound(*e);
                node = std::move(e);
                    continue;
                } else syntax(cur().line, "expected a name after '.', met " + describe(cur()));
                e->kids.push_back(std::move(node));
                bound(*e);
                node = std::move(e);
            } else if (is_op("[")) {
                node = parse_subscript(std::move(node));
            } else if (is_op("(")) {
                int line = cur().line;
                auto e = make(ExprKind::Call, line);
                e->kids.push_back(std::move(node));
                parse_args(e->args);
                bound(*e);
                node = std::move(e);
            } else {
                return node;
            }
        }
    }

    // Builds either an Item with two children, the object and the index, or a Slice with four: the
    // object, start, stop and step, null where omitted. "x[1:]" gives x, 1, null, null and
    // "x[::2]" gives x, null, null, 2.
    ExprPtr parse_subscript(ExprPtr node) {
        int line = next().line;  // '['
        ExprPtr parts[3];
        bool slice = false;
        int part = 0;
        while (true) {
            if (is_op("]")) break;
            if (accept_op(":")) {
                slice = true;
                // Each colon moves on to the next part. Raising the error here keeps part within
                // the three entries of the array.
                if (++part > 2) syntax(cur().line, "a slice has at most three parts");
                continue;
            }
            // The current part is filled already, so two expressions stand side by side with
            // neither a colon nor a comma between them.
            if (parts[part]) syntax(cur().line, "expected ':' or ']', met " + describe(cur()));
            parts[part] = parse_expression();
            if (!slice && is_op(",")) {
                // a[1, 2] indexes with a tuple
                auto t = make(ExprKind::TupleLit, line);
                t->kids.push_back(std::move(parts[0]));
                while (accept_op(",")) {
                    if (is_op("]")) break;
                    t->kids.push_back(parse_expression());
                }
                parts[0] = std::move(t);
            }
        }
        expect_op("]");
        if (!slice && !parts[0]) parts[0] = make(ExprKind::TupleLit, line);  // a[] indexes with ()
        auto e = make(slice ? ExprKind::Slice : ExprKind::Item, line);
        e->kids.push_back(std::move(node));
        if (slice)
            for (auto& p : parts) e->kids.push_back(std::move(p));
        else
            e->kids.push_back(std::move(parts[0]));
        bound(*e);
        return e;
    }

    // Sorts arguments into positional, keyword, * and **. The flag first, and not an empty list,
    // tells whether a comma is due, since the previous argument may have gone to any of the four.
    void parse_args(ArgList& args) {
        expect_op("(");
        bool first = true;
        while (!accept_op(")")) {
            if (!first) expect_op(",");
            first = false;
            if (accept_op(")")) break;
            if (accept_op("*")) {
                args.star = parse_expression();
                continue;
            }
            if (accept_op("**")) {
                args.double_star = parse_expression();
                continue;
            }
            // One token of lookahead separates "f(a=1)" from "f(a)". In "f(a == 1)" the lexer has
            // made "==" a single token, so that is a positional argument.
            if (cur().type == Tok::Name && peek().type == Tok::Op && peek().text == "=") {
                std::string name = next().text;
                ++pos_;
                args.keywords.emplace_back(name, parse_expression());
                continue;
            }
            if (!args.keywords.empty()) syntax(cur().line, "a positional argument follows a keyword argument");
            args.positional.push_back(parse_expression());
        }
    }

    // "| name(args) | name ..." applied to `operand` (null for filter blocks).
    ExprPtr parse_filter_chain(ExprPtr operand, bool leading_bar = true) {
        bool first = true;
        while (true) {
            if (leading_bar || !first) {
                if (!accept_op("|")) break;
            }
            first = false;
            int line = cur().line;
            std::string name = expect_name();
            while (accept_op(".")) name += "." + expect_name();
            auto f = make(ExprKind::Filter, line);
            f->name = name;
            f->kids.push_back(std::move(operand));
            if (is_op("(")) parse_args(f->args);
            bound(*f);
            operand = std::move(f);
        }
        return operand;
    }

    // Loops because filters and tests may follow each other: "x|length is odd" tests the filtered
    // value, and a bar after a test filters its result.
    ExprPtr parse_filter_and_tests(ExprPtr node) {
        while (true) {
            if (is_op("|")) {
                node = parse_filter_chain(std::move(node));
            } else if (is_name("is")) {
                int line = next().line;
                auto t = make(ExprKind::Test, line);
                // Taken before the name, so "is not none" is the test none, negated.
                t->negated = accept_name("not");
                t->name = expect_name();
                while (accept_op(".")) t->name += "." + expect_name();
                t->kids.push_back(std::move(node));
                if (is_op("(")) {
                    parse_args(t->args);
                } else if (starts_test_argument()) {
                    // Reads one operand without operators or filters, so "x is divisibleby 2 + 1"
                    // is (x is divisibleby 2) + 1. A parenthesis was handled above as an argument
                    // list.
                    ExprPtr arg = parse_primary();
                    arg = parse_postfix(std::move(arg));
                    t->args.positional.push_back(std::move(arg));
                }
                bound(*t);
                node = std::move(t);
            } else {
                return node;
            }
        }
    }

    // A test may take one bare argument ("is divisibleby 3", "is sameas none").
    bool starts_test_argument() const {
        const Token& t = cur();
        switch (t.type) {
        case Tok::Name:
            // Fails here instead of answering, because a second "is" would otherwise be taken for
            // the name of a variable passed to the first test.
            if (t.text == "is") syntax(t.line, "cannot chain tests with 'is'");
            // These three words continue the expression around the test, as in "a if x is defined
            // else b"; any other name is read as the argument.
            return t.text != "else" && t.text != "or" && t.text != "and";
        case Tok::String:
        case Tok::Int:
        case Tok::Float: return true;
        case Tok::Op: return t.text == "[" || t.text == "{";
        default: return false;
        }
    }
};

// Newlines to '\n', and the single trailing newline dropped unless kept.
std::string normalise(std::string_view source, const Settings& settings) {
    std::string out;
    out.reserve(source.size());
    for (size_t i = 0; i < source.size(); ++i) {
        char c = source[i];
        // "a\r\nb\rc" becomes "a\nb\nc". The line count, trim_blocks and lstrip_blocks look for
        // '\n' alone, so this has to come before the lexer.
        if (c == '\r') {
            out += '\n';
            if (i + 1 < source.size() && source[i + 1] == '\n') ++i;
        } else {
            out += c;
        }
    }
    // Removes one newline at most: "a\n\n" keeps its first.
    if (!settings.keep_trailing_newline && !out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace

// The lexer works on its own normalised copy, so source need not outlive the call, and both
// settings and limits are only referred to until it returns. Raises TemplateError for a malformed
// template or one nested too deeply.
Body parse_template(std::string_view source, const Settings& settings, const Limits& limits) {
    Lexer lexer(normalise(source, settings), settings);
    Parser parser(lexer.run(), limits);
    return parser.parse_all();
}

}  // namespace pelk::jinja
