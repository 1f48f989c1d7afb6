// Errors are values: a cheap immutable node with a text, an optional cause, an optional typed
// detail, or a join of several errors. Identities (sentinels) are compared by node address
// anywhere in the chain; typed details are found with as<T>().
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

namespace morvane {

class Error {
public:
    // A leaf error whose text is `text`.
    explicit Error(std::string text);
    // An error whose whole text is `text` and whose cause is `cause` (for "... %w ..." forms
    // where the cause text is already part of `text`).
    Error(std::string text, Error cause);

    // "prefix: <cause text>", keeping `cause` in the chain.
    static Error wrap(const Error &cause, std::string_view prefix);
    // Several errors at once; the text is the texts joined by a line feed.
    static Error join(std::vector<Error> errors);
    // A leaf with a typed detail (any copyable struct: network operation, file path, HTTP
    // status, ...); the text is `text`.
    template <class D> static Error withDetail(std::string text, D detail) {
        Error e(std::move(text));
        e.setDetail(std::make_shared<const D>(std::move(detail)), typeid(D));
        return e;
    }
    // Same, wrapping a cause.
    template <class D> static Error withDetail(std::string text, D detail, Error cause) {
        Error e(std::move(text), std::move(cause));
        e.setDetail(std::make_shared<const D>(std::move(detail)), typeid(D));
        return e;
    }

    const std::string &text() const;
    // The direct cause (nullptr for a leaf or a join).
    const Error *cause() const;
    // The joined errors (empty unless this is a join).
    const std::vector<Error> &joined() const;

    // True when `sentinel` is this error or any error in its chain of causes and joins.
    bool is(const Error &sentinel) const;
    // The first detail of type D in the chain, or nullptr.
    template <class D> const D *as() const { return static_cast<const D *>(findDetail(typeid(D))); }

    bool sameAs(const Error &other) const { return node_ == other.node_; }

private:
    struct Node;
    explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
    void setDetail(std::shared_ptr<const void> detail, std::type_index type);
    const void *findDetail(std::type_index type) const;

    std::shared_ptr<const Node> node_;
};

inline bool is(const Error &err, const Error &sentinel) { return err.is(sentinel); }

template <class D> const D *as(const Error &err) { return err.as<D>(); }

inline Error wrap(const Error &cause, std::string_view prefix) {
    return Error::wrap(cause, prefix);
}

// Shorthand for a leaf error.
inline Error errorf(std::string text) { return Error(std::move(text)); }

// Common kinds.
struct EofDetail {};
// The end of a stream ("EOF"); test with is(err, ErrEOF).
extern const Error ErrEOF;
// A wait ended by its context ("context canceled") or its deadline ("context deadline exceeded").
extern const Error ErrCanceled;
extern const Error ErrDeadlineExceeded;

// A failing system call: the operation and errno ("open config.json: no such file or directory").
struct SystemDetail {
    std::string op;
    std::string path;
    int code = 0;
};
// "<op> <path>: <strerror>" (or "<op>: <strerror>" without a path), carrying SystemDetail.
Error systemError(std::string_view op, std::string_view path, int code);
// Lower-case system error text as the messages use it ("no such file or directory").
std::string errnoText(int code);

} // namespace morvane
