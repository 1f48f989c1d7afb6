/*
 * Represents an error as a handle on a shared node that holds its text, an optional cause, joined
 * errors and a typed detail. Wrapping and joining build a new node above existing ones, so errors
 * form a tree that is and findDetail search depth first. Errors are recognised by node identity,
 * not by text, which is why the constants defined here must be passed on or wrapped rather than
 * built again from the same words.
 */
#include "morvane/core/error.h"

#include <cctype>
#include <cstring>
#include <optional>

namespace morvane {

struct Error::Node {
    std::string text;
    std::optional<Error> cause;
    std::vector<Error> joined;
    std::shared_ptr<const void> detail;
    std::type_index detailType = typeid(void);
};

namespace {
const std::vector<Error> &emptyJoin() {
    static const std::vector<Error> empty;
    return empty;
}
} // namespace

Error::Error(std::string text)
    : node_(std::make_shared<Node>(Node{std::move(text), {}, {}, {}, typeid(void)})) {}

Error::Error(std::string text, Error cause)
    : node_(std::make_shared<Node>(Node{std::move(text), std::move(cause), {}, {}, typeid(void)})) {
}

// Wrapping ErrCanceled with the prefix "read" gives "read: context canceled", and is(ErrCanceled)
// still holds because the cause is kept.
Error Error::wrap(const Error &cause, std::string_view prefix) {
    std::string text(prefix);
    text += ": ";
    text += cause.text();
    return Error(std::move(text), cause);
}

// Texts are put together, one per line, before the vector is moved into the node. cause() stays
// null for the result; the parts are reached through joined(). An empty vector gives an empty
// text.
Error Error::join(std::vector<Error> errors) {
    std::string text;
    for (size_t i = 0; i < errors.size(); ++i) {
        if (i)
            text += '\n';
        text += errors[i].text();
    }
    return Error(
        std::make_shared<Node>(Node{std::move(text), {}, std::move(errors), {}, typeid(void)}));
}

const std::string &Error::text() const { return node_->text; }

// The pointer leads into the node and is valid as long as some Error keeps that node alive.
const Error *Error::cause() const { return node_->cause ? &*node_->cause : nullptr; }

const std::vector<Error> &Error::joined() const {
    return node_->joined.empty() ? emptyJoin() : node_->joined;
}

bool Error::is(const Error &sentinel) const {
    if (node_ == sentinel.node_)
        return true;
    if (node_->cause && node_->cause->is(sentinel))
        return true;
    for (const auto &e : node_->joined)
        if (e.is(sentinel))
            return true;
    return false;
}

void Error::setDetail(std::shared_ptr<const void> detail, std::type_index type) {
    // Only called on a node this Error just made and still owns alone.
    auto *node = const_cast<Node *>(node_.get());
    node->detail = std::move(detail);
    node->detailType = type;
}

// The type must match exactly; a base class is not found. This node's own detail comes first, then
// the cause's, then the joined errors in order. The node keeps ownership of the result.
const void *Error::findDetail(std::type_index type) const {
    if (node_->detail && node_->detailType == type)
        return node_->detail.get();
    if (node_->cause)
        if (auto *d = node_->cause->findDetail(type))
            return d;
    for (const auto &e : node_->joined)
        if (auto *d = e.findDetail(type))
            return d;
    return nullptr;
}

const Error ErrEOF = Error::withDetail("EOF", EofDetail{});
const Error ErrCanceled("context canceled");
const Error ErrDeadlineExceeded("context deadline exceeded");

std::string errnoText(int code) {
    char buf[256];
    // This is the GNU form, which returns the text and may leave buf unused, so the returned
    // pointer is what must be read.
    const char *s = strerror_r(code, buf, sizeof buf);
    std::string text(s);
    if (!text.empty())
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

// For "open", "/x" and ENOENT the text is "open /x: no such file or directory"; an empty path
// drops out together with its space. The code is a parameter, so calls made in between cannot
// change it as they could errno.
Error systemError(std::string_view op, std::string_view path, int code) {
    std::string text(op);
    if (!path.empty()) {
        text += ' ';
        text += path;
    }
    text += ": ";
    text += errnoText(code);
    return Error::withDetail(std::move(text),
                             SystemDetail{std::string(op), std::string(path), code});
}

} // namespace morvane
