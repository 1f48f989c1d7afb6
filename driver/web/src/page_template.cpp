/*
 * Compiles a page template into a tree of nodes once and fills that tree from JSON on each
 * Execute. Parser first cuts the text into literal and action tokens, then descends through the
 * blocks while an HtmlContext follows the literal HTML, so the escape of each value is fixed at
 * parse time and stored in its node. Filler walks the finished tree, resolves paths against the
 * data or the current list item, and appends to one output string. Errors of both stages carry the
 * template's name and a line.
 */
#include "morvane/web/page_template.h"
#include "morvane/core/encoding.h"

#include <variant>
#include <vector>

namespace morvane::web {

namespace {

// Where a value lands, as far as the filler tells HTML apart.
enum class State {
    Text,
    TagOpen, // reading a tag name after "<" or "</"
    InTag,   // between attributes
    AttrName,
    AfterAttrName,
    BeforeValue,
    QuotedValue,
    UnquotedValue,
    Comment,
    Declaration, // "<!DOCTYPE ...>"
    RawText,     // the body of a script or style element
};

// The HTML position of the parser, a plain value: parseIf and parseEach copy it for each branch or
// body and compare the copies where the block ends.
struct HtmlContext {
    State state = State::Text;
    std::string tag; // the tag being read, or the element of RawText
    bool closing = false;
    std::string attr;
    char quote = 0;
    size_t valueLength = 0; // characters of the quoted value so far

    // Inside a tag between attributes, whatever the tokenizer read last.
    State normalized() const {
        // In <option {{#if On}}selected{{/if}}> the then branch ends in AttrName and the absent
        // else in InTag. Both count as InTag here, so the block is accepted.
        if (state == State::AttrName || state == State::AfterAttrName)
            return State::InTag;
        return state;
    }
    bool sameAs(const HtmlContext &o) const {
        State a = normalized();
        if (a != o.normalized())
            return false;
        // A quoted value must also agree on its attribute, which decides the escape, and on the
        // quote that will close it.
        if (a == State::QuotedValue)
            return attr == o.attr && quote == o.quote;
        if (a == State::RawText)
            return tag == o.tag;
        return true;
    }
};

// These helpers know ASCII only and ignore the locale, so bytes of UTF-8 text never count as
// spaces or letters.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

std::string lowerText(std::string_view s) {
    std::string out(s);
    for (auto &c : out)
        c = lower(c);
    return out;
}

bool startsWithNoCase(std::string_view text, size_t at, std::string_view prefix) {
    // `at` must not exceed the text's size, or the unsigned subtraction wraps. A prefix cut off by
    // the end of the text is no match.
    if (text.size() - at < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (lower(text[at + i]) != lower(prefix[i]))
            return false;
    return true;
}

void endOfTag(HtmlContext &c) {
    std::string tag = lowerText(c.tag);
    // Only an opening script or style tag starts raw text, written <script/> or not, as HTML
    // ignores that slash. The lowered name is kept because advanceOver needs it to find the end
    // tag.
    if (!c.closing && (tag == "script" || tag == "style")) {
        c.state = State::RawText;
        c.tag = tag;
    } else {
        c.state = State::Text;
        c.tag.clear();
    }
    c.attr.clear();
}

// Moves the context over literal template text.
void advanceOver(HtmlContext &c, std::string_view text) {
    // The context outlives the call: a tag or attribute opened in one literal goes on in the next,
    // after the action between them.
    for (size_t i = 0; i < text.size(); ++i) {
        char ch = text[i];
        switch (c.state) {
        case State::Text:
            if (ch != '<')
                break;
            if (startsWithNoCase(text, i, "<!--")) {
                c.state = State::Comment;
                // The loop adds one more, so the four characters of "<!--" are passed.
                i += 3;
            } else if (i + 1 < text.size() && text[i + 1] == '!') {
                c.state = State::Declaration;
            } else if (i + 1 == text.size() ||
                       (i + 1 < text.size() && (isLetter(text[i + 1]) || text[i + 1] == '/'))) {
                // A "<" that ends the literal may open a tag with whatever follows, so a value
                // right after it counts as a tag name.
                c.state = State::TagOpen;
                c.closing = i + 1 < text.size() && text[i + 1] == '/';
                c.tag.clear();
                // Passes the "/" of an end tag; read in TagOpen it would end the name before its
                // first letter.
                if (c.closing)
                    ++i;
            }
            break;
        case State::TagOpen:
            if (isSpace(ch) || ch == '/')
                c.state = State::InTag;
            else if (ch == '>')
                endOfTag(c);
            else
                c.tag += ch;
            break;
        // The two states differ only in "=": after a name it announces a value, while between
        // attributes it starts a name. In <input disabled value="x"> the "v" after the space
        // starts a new attribute.
        case State::InTag:
        case State::AfterAttrName:
            if (ch == '>')
                endOfTag(c);
            else if (ch == '=' && c.state == State::AfterAttrName)
                c.state = State::BeforeValue;
            else if (!isSpace(ch) && ch != '/') {
                c.state = State::AttrName;
                // Names are kept in lower case, so HREF meets the same rules in escapeFor as href.
                c.attr.assign(1, lower(ch));
            }
            break;
        case State::AttrName:
            if (ch == '=')
                c.state = State::BeforeValue;
            else if (ch == '>')
                endOfTag(c);
            else if (isSpace(ch))
                c.state = State::AfterAttrName;
            else if (ch == '/')
                c.state = State::InTag;
            else
                c.attr += lower(ch);
            break;
        case State::BeforeValue:
            if (ch == '"' || ch == '\'') {
                c.state = State::QuotedValue;
                c.quote = ch;
                c.valueLength = 0;
            } else if (ch == '>') {
                endOfTag(c);
            } else if (!isSpace(ch)) {
                c.state = State::UnquotedValue;
            }
            break;
        case State::QuotedValue:
            // Only the quote that opened the value closes it; a ">" or the other quote is part of
            // the value.
            if (ch == c.quote)
                c.state = State::InTag;
            else
                ++c.valueLength;
            break;
        case State::UnquotedValue:
            if (isSpace(ch))
                c.state = State::InTag;
            else if (ch == '>')
                endOfTag(c);
            break;
        case State::Comment:
            if (startsWithNoCase(text, i, "-->")) {
                c.state = State::Text;
                i += 2;
            }
            break;
        case State::Declaration:
            if (ch == '>')
                c.state = State::Text;
            break;
        case State::RawText:
            // Markup in a script or style body is not read as tags; only "</" with the element's
            // own name, in either case, leaves it.
            if (startsWithNoCase(text, i, "</" + c.tag)) {
                c.state = State::TagOpen;
                c.closing = true;
                c.tag.clear();
                // Passes the "/", so TagOpen collects the name anew; with `closing` set, endOfTag
                // then returns to Text.
                i += 1;
            }
            break;
        }
    }
}

} // namespace

// Outside the anonymous namespace, as PageTemplate::Node holds them.
enum class Escape { Html, UrlAttribute, Script };

// The test of an if block. Mode != "a" becomes path Mode, compare, negate and literal a; !Mode
// sets negate alone. The filler works out the positive form and flips it last.
struct Condition {
    std::string path;
    bool negate = false;
    // With a comparison: the text the value's text form is compared with.
    bool compare = false;
    std::string literal;
};

// One step of the tree, owning copies of its texts and, for blocks, its children. A vector may
// hold the still incomplete Node, so blocks nest without pointers.
struct PageTemplate::Node {
    struct Literal {
        std::string text;
    };
    struct Value {
        std::string path;
        Escape escape;
    };
    struct If {
        Condition cond;
        std::vector<Node> then, otherwise;
    };
    struct Each {
        std::string path;
        std::vector<Node> body;
    };
    std::variant<Literal, Value, If, Each> v;
    int line = 0;
};

namespace {

using Node = PageTemplate::Node;

struct Token {
    bool action = false;
    std::string text; // literal text, or the action without its braces, trimmed
    int line = 1;
};

std::string trimmed(std::string_view s) {
    size_t a = 0, b = s.size();
    while (a < b && isSpace(s[a]))
        ++a;
    while (b > a && isSpace(s[b - 1]))
        --b;
    return std::string(s.substr(a, b - a));
}

// Serves one parse: tokens_ and pos_ are not reset. text_ is only a view, so the template text
// must outlive the parser, but not the nodes it returns.
class Parser {
public:
    Parser(std::string_view name, std::string_view text) : name_(name), text_(text) {}

    Result<std::vector<Node>> parse() {
        // The whole text is cut up first, so an unclosed action is reported ahead of any mistake
        // in the blocks.
        if (auto tokens = tokenize(); !tokens.ok())
            return tokens.error();
        HtmlContext ctx;
        auto nodes = TRY(parseBlock(ctx, ""));
        if (pos_ < tokens_.size())
            return fail(tokens_[pos_].line, "unexpected {{" + tokens_[pos_].text + "}}");
        // A template whose last character is "<" fails here too, as that counts as an open tag.
        if (ctx.normalized() != State::Text)
            return fail(line_, "the template ends inside a tag, comment or script");
        return nodes;
    }

private:
    Error fail(int line, const std::string &what) const {
        return Error("template: " + name_ + ":" + std::to_string(line) + ": " + what);
    }

    Status tokenize() {
        size_t at = 0;
        int line = 1;
        auto countLines = [&line](std::string_view s) {
            for (char c : s)
                if (c == '\n')
                    ++line;
        };
        while (at < text_.size()) {
            size_t open = text_.find("{{", at);
            std::string_view literal = text_.substr(
                at, open == std::string_view::npos ? std::string_view::npos : open - at);
            if (!literal.empty())
                tokens_.push_back({false, std::string(literal), line});
            countLines(literal);
            if (open == std::string_view::npos)
                break;
            // The first "}}" ends the action, even inside a quoted text or a comment, so neither
            // can contain it.
            size_t close = text_.find("}}", open + 2);
            if (close == std::string_view::npos)
                return fail(line, "unclosed action");
            std::string_view action = text_.substr(open + 2, close - open - 2);
            tokens_.push_back({true, trimmed(action), line});
            countLines(action);
            at = close + 2;
        }
        line_ = line;
        return {};
    }

    // Accepts "A.B", ".A" and "."; refuses the empty text, "A..B", "A." and "..". The lookup of
    // the filler relies on this when it reads the first character without a check.
    static bool validPath(std::string_view p) {
        if (p.empty())
            return false;
        if (p == ".")
            return true;
        size_t start = p.front() == '.' ? 1 : 0;
        // True while the current name has no character yet; a dot or the end of the path at that
        // point means an empty name.
        bool elementStart = true;
        for (size_t i = start; i < p.size(); ++i) {
            char c = p[i];
            if (c == '.') {
                if (elementStart)
                    return false;
                elementStart = true;
                continue;
            }
            if (!isLetter(c) && !(c >= '0' && c <= '9') && c != '_')
                return false;
            elementStart = false;
        }
        return !elementStart;
    }

    Result<Condition> condition(const std::string &text, int line) const {
        Condition c;
        std::string rest = text;
        for (const char *op : {"==", "!="}) {
            size_t at = rest.find(op);
            if (at == std::string::npos)
                continue;
            std::string lit = trimmed(rest.substr(at + 2));
            // The second quote must be the last character, so the text can hold no quote and has
            // no escapes. An empty pair of quotes is accepted and compares with the empty text.
            if (lit.size() < 2 || lit.front() != '"' || lit.back() != '"' ||
                lit.find('"', 1) != lit.size() - 1)
                return fail(line, "a comparison needs a double-quoted text");
            c.compare = true;
            c.negate = std::string_view(op) == "!=";
            c.literal = lit.substr(1, lit.size() - 2);
            rest = trimmed(rest.substr(0, at));
            break;
        }
        // "!" is read only without a comparison: in !A == "x" it stays in the path and the
        // condition is refused.
        if (!c.compare && !rest.empty() && rest.front() == '!') {
            c.negate = true;
            rest = trimmed(rest.substr(1));
        }
        if (!validPath(rest))
            return fail(line, "bad condition \"" + text + "\"");
        c.path = rest;
        return c;
    }

    Result<Escape> escapeFor(const HtmlContext &c, int line) const {
        switch (c.state) {
        case State::Text:
            return Escape::Html;
        case State::QuotedValue:
            if (c.attr.starts_with("on") || c.attr == "style")
                return fail(line, "a value inside the attribute " + c.attr + " is not allowed");
            // Only a value that begins the attribute gets the URL check. In href="{{Url}}" the
            // length is 0, so it does; in href="/edit?id={{Id}}" it is 9, so the value gets plain
            // HTML escaping.
            if ((c.attr == "href" || c.attr == "src" || c.attr == "action" ||
                 c.attr == "formaction") &&
                c.valueLength == 0)
                return Escape::UrlAttribute;
            return Escape::Html;
        case State::RawText:
            if (c.tag == "script")
                return Escape::Script;
            return fail(line, "a value inside a style element is not allowed");
        // This also catches a value right after a "<" that ended a literal, which would become a
        // tag name.
        default:
            return fail(line,
                        "a value is allowed only in text, quoted attribute values and scripts");
        }
    }

    // Reads nodes until the token that ends the block (`end` is "" for the whole template, else
    // "/if" or "/each"; an if block also stops at "else").
    Result<std::vector<Node>> parseBlock(HtmlContext &ctx, std::string_view end) {
        std::vector<Node> nodes;
        while (pos_ < tokens_.size()) {
            const Token &t = tokens_[pos_];
            if (!t.action) {
                advanceOver(ctx, t.text);
                nodes.push_back(Node{Node::Literal{t.text}, t.line});
                ++pos_;
                continue;
            }
            if (t.text.starts_with("!")) {
                ++pos_;
                continue;
            }
            // Keywords are tested before paths, so a top-level field called "else" cannot be
            // printed.
            if (t.text == "else" || t.text == "/if" || t.text == "/each") {
                if (end.empty() || (t.text == "else" && end != "/if") ||
                    (t.text != "else" && t.text != end))
                    return fail(t.line, "unexpected {{" + t.text + "}}");
                // The ending token is not consumed: parseIf still has to see whether it is "else"
                // or "/if", and the callers step over it.
                return nodes;
            }
            // Steps past the opening action first, so a nested block starts at its own first
            // token. The reference `t` stays valid because tokens_ no longer changes after
            // tokenize.
            ++pos_;
            if (t.text.starts_with("#if ")) {
                nodes.push_back(TRY(parseIf(ctx, t)));
            } else if (t.text.starts_with("#each ")) {
                nodes.push_back(TRY(parseEach(ctx, t)));
            } else if (validPath(t.text)) {
                nodes.push_back(Node{Node::Value{t.text, TRY(escapeFor(ctx, t.line))}, t.line});
                if (ctx.state == State::QuotedValue)
                    ++ctx.valueLength;
            } else {
                return fail(t.line, "bad action {{" + t.text + "}}");
            }
        }
        // The tokens ran out with the block still open, so the line given is the template's last,
        // not that of the opening action.
        if (!end.empty())
            return fail(line_, "missing {{" + std::string(end) + "}}");
        return nodes;
    }

    Result<Node> parseIf(HtmlContext &ctx, const Token &t) {
        Node::If block{TRY(condition(trimmed(t.text.substr(4)), t.line)), {}, {}};
        // Both branches start from the context before the block. Without an else, elseCtx stays as
        // it was, so the then branch has to come back to where it began.
        HtmlContext thenCtx = ctx, elseCtx = ctx;
        block.then = TRY(parseBlock(thenCtx, "/if"));
        // The index is valid: with a non-empty `end`, parseBlock succeeds only when it stops on a
        // token.
        if (tokens_[pos_].text == "else") {
            ++pos_;
            block.otherwise = TRY(parseBlock(elseCtx, "/if"));
            if (tokens_[pos_].text != "/if")
                return fail(tokens_[pos_].line, "a second {{else}}");
        }
        ++pos_; // {{/if}}
        // With <b> in one branch and <i> in the other both end in text and pass; with <p title="
        // against <p> one ends inside a quoted value and the block is refused.
        if (!thenCtx.sameAs(elseCtx))
            return fail(t.line,
                        "the branches of {{" + t.text + "}} end in different HTML contexts");
        ctx = thenCtx;
        return Node{std::move(block), t.line};
    }

    Result<Node> parseEach(HtmlContext &ctx, const Token &t) {
        std::string path = trimmed(t.text.substr(6));
        if (!validPath(path))
            return fail(t.line, "bad list \"" + path + "\"");
        HtmlContext body = ctx;
        Node::Each block{path, TRY(parseBlock(body, "/each"))};
        ++pos_; // {{/each}}
        // The body may run many times or not at all, so it must end in the context it began in;
        // `ctx` itself is left unchanged.
        if (!body.sameAs(ctx))
            return fail(t.line, "the body of {{" + t.text + "}} ends in another HTML context");
        return Node{std::move(block), t.line};
    }

    std::string name_;
    std::string_view text_;
    std::vector<Token> tokens_;
    size_t pos_ = 0;
    int line_ = 1;
};

// Serves one Execute. It keeps references to the name and the data and pointers to list items
// inside that data, so both must stay alive and unchanged until the run ends.
class Filler {
public:
    Filler(const std::string &name, const Json &root) : name_(name), root_(root) {}

    // Calls node, which calls back here for the body of a block. The first error stops the walk,
    // and Execute then returns the error instead of the partial output.
    Status run(const std::vector<Node> &nodes) {
        for (const auto &n : nodes)
            TRY(node(n));
        return {};
    }
    std::string out;

private:
    Error fail(int line, const std::string &what) const {
        return Error("template: " + name_ + ":" + std::to_string(line) + ": " + what);
    }

    Result<const Json *> lookup(const std::string &path, int line) const {
        const Json *at = &root_;
        std::string_view rest = path;
        // A leading dot starts at the innermost item; for "." the rest is empty and the item
        // itself is returned. Other paths start at the root even inside an each, and items of
        // outer lists cannot be reached.
        if (path.front() == '.') {
            if (items_.empty())
                return fail(line, "\"" + path + "\" outside an each block");
            at = items_.back();
            rest.remove_prefix(1);
        }
        while (!rest.empty()) {
            size_t dot = rest.find('.');
            std::string_view key = rest.substr(0, dot);
            // A path that goes on below something other than an object fails like one with an
            // unknown name. For "Net.Port" the first round finds Net and the second looks for Port
            // in it.
            const Json *next = at->isObject() ? at->find(key) : nullptr;
            if (!next)
                return fail(line, "no field \"" + std::string(key) + "\" in \"" + path + "\"");
            at = next;
            rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
        }
        return at;
    }

    // The single-value form used for output and comparisons. Null gives the empty text, so it
    // equals ""; the number 80 equals "80" and true equals "true". Lists, objects and numbers
    // JsonNumber refuses give nullopt.
    static std::optional<std::string> textOf(const Json &v) {
        return std::visit(
            [](const auto &x) -> std::optional<std::string> {
                using T = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<T, std::string>)
                    return x;
                else if constexpr (std::is_same_v<T, bool>)
                    return x ? "true" : "false";
                else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>)
                    return std::to_string(x);
                else if constexpr (std::is_same_v<T, double>) {
                    auto n = JsonNumber(x);
                    return n.ok() ? std::optional<std::string>(*n) : std::nullopt;
                } else if constexpr (std::is_same_v<T, Json::Null>)
                    return std::string();
                else
                    return std::nullopt;
            },
            v.variant());
    }

    // Null, false, zero and empty strings, lists and objects do not hold. A string holds by its
    // length alone, so "0" and "false" both do.
    static bool truthy(const Json &v) {
        return std::visit(
            [](const auto &x) -> bool {
                using T = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<T, Json::Null>)
                    return false;
                else if constexpr (std::is_same_v<T, bool>)
                    return x;
                else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, JsonArray> ||
                                   std::is_same_v<T, JsonObject>)
                    return !x.empty();
                else
                    return x != 0;
            },
            v.variant());
    }

    Status node(const Node &n) {
        if (auto *lit = std::get_if<Node::Literal>(&n.v)) {
            out += lit->text;
        } else if (auto *value = std::get_if<Node::Value>(&n.v)) {
            const Json *v = TRY(lookup(value->path, n.line));
            // A script takes the value as JSON, so a list or an object is allowed here, unlike in
            // the HTML places below.
            if (value->escape == Escape::Script) {
                out += TRY(EscapeScriptValue(*v));
            } else {
                auto text = textOf(*v);
                if (!text)
                    return fail(n.line, "\"" + value->path + "\" is not a single value");
                out += value->escape == Escape::UrlAttribute ? EscapeUrlAttribute(*text)
                                                             : EscapeHtml(*text);
            }
        } else if (auto *block = std::get_if<Node::If>(&n.v)) {
            const Json *v = TRY(lookup(block->cond.path, n.line));
            bool holds;
            if (block->cond.compare) {
                auto text = textOf(*v);
                if (!text)
                    return fail(n.line, "\"" + block->cond.path + "\" is not a single value");
                holds = *text == block->cond.literal;
            } else {
                holds = truthy(*v);
            }
            if (block->cond.negate)
                holds = !holds;
            TRY(run(holds ? block->then : block->otherwise));
        } else if (auto *each = std::get_if<Node::Each>(&n.v)) {
            const Json *list = TRY(lookup(each->path, n.line));
            // A null list counts as empty, while any other value that is not a list is an error.
            if (list->isNull())
                return {};
            if (!list->isArray())
                return fail(n.line, "\"" + each->path + "\" is not a list");
            for (const auto &item : list->items()) {
                items_.push_back(&item);
                Status done = run(each->body);
                // The item is taken off before the result is checked, so items_ is balanced on a
                // failure as well.
                items_.pop_back();
                TRY(done);
            }
        }
        return {};
    }

    const std::string &name_;
    const Json &root_;
    std::vector<const Json *> items_;
};

} // namespace

std::string EscapeUrlAttribute(std::string_view url) {
    std::string t = trimmed(url);
    size_t colon = t.find(':');
    size_t end = t.find_first_of("/?#");
    if (colon != std::string::npos && (end == std::string::npos || colon < end)) {
        std::string scheme = lowerText(t.substr(0, colon));
        if (scheme != "http" && scheme != "https")
            return "about:invalid#refused";
    }
    // The trimmed copy serves only the check; the address is written with its outer spaces.
    return EscapeHtml(url);
}

Result<std::string> EscapeScriptValue(const Json &value) {
    std::string json = TRY(WriteJson(value));
    std::string out;
    out.reserve(json.size());
    for (char c : json) {
        if (c == '\'')
            out += "\\u0027";
        else
            out += c;
    }
    return out;
}

Result<PageTemplate> PageTemplate::Parse(std::string_view name, std::string_view text) {
    Parser parser(name, text);
    auto nodes = TRY(parser.parse());
    PageTemplate t;
    t.name_ = std::string(name);
    // The tree is const and shared, so copies of a template are cheap and use the same nodes.
    t.nodes_ = std::make_shared<const std::vector<Node>>(std::move(nodes));
    return t;
}

Result<std::string> PageTemplate::Execute(const Json &data) const {
    // A PageTemplate that did not come from Parse has no nodes and gives an error here.
    if (!nodes_)
        return Error("template: not parsed");
    Filler filler(name_, data);
    TRY(filler.run(*nodes_));
    // `out` is a member, so without the move the whole page would be copied.
    return std::move(filler.out);
}

} // namespace morvane::web
