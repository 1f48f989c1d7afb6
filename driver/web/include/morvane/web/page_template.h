// The template filler of the configuration pages. A template is HTML with actions between
// "{{" and "}}":
//   {{Path.To.Value}}            a value of the page data
//   {{.Field}} {{.}}             a member of the current item of an each block, or the item
//   {{#if cond}} {{else}} {{/if}}
//   {{#each Path}} ... {{/each}}  the body once per item of a list
//   {{! a comment }}
// where cond is a path, "!" and a path, or a path, "==" or "!=" and a double-quoted text.
//
// Each value is escaped for the place the template puts it, which the parser works out from the
// HTML around it: text between tags and quoted attribute values get HTML character references;
// a URL attribute (href, src, action, formaction) that begins with a value keeps only http,
// https and relative addresses; inside a script element a value becomes a JSON value whose
// "<", ">", "&" and "'" are escaped, so it can never end the script or a string in it. A value
// anywhere else (a tag or attribute name, an unquoted attribute value, an event-handler or
// style attribute, a style element, a comment) is refused when the template is parsed, as is
// a block whose branches leave the HTML in different states.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "morvane/core/json.h"
#include "morvane/core/result.h"

namespace morvane::web {

class PageTemplate {
public:
    // `name` is used in error texts ("config.html").
    static Result<PageTemplate> Parse(std::string_view name, std::string_view text);

    // Fills the template with `data` (an object). A path that names nothing, a list or an
    // object where a value is expected, and an each over something other than a list fail.
    Result<std::string> Execute(const Json &data) const;

    struct Node;

private:
    std::string name_;
    std::shared_ptr<const std::vector<Node>> nodes_;
};

// The escaping of a URL attribute, for the filler and its tests (text: EscapeHtml of
// morvane/core/encoding.h).
std::string EscapeUrlAttribute(std::string_view url);
Result<std::string> EscapeScriptValue(const Json &value);

} // namespace morvane::web
