// Reading the JSON sale receipt and the customer-display list from the events of their text,
// never from a tree of it: each member goes to its field as it comes, a member no field takes is
// passed over without being kept, and the products of a receipt can stay in the text, read one
// at a time when they are wanted. A receipt of 12 MB thus costs about its text, not ten times it.
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "morvane/core/text.h"
#include "morvane/receipt/sale_receipt.h"

namespace morvane::receipt {

namespace {

class Decoder;

// What the events of one open container are for.
class Reader {
public:
    virtual ~Reader() = default;
    // A scalar (null too) as a value inside this reader's container.
    virtual Status scalar(Decoder &d, const JsonNode &value) = 0;
    // A container that starts as a value inside this one: the reader of it is pushed.
    virtual Status open(Decoder &d, JsonKind kind) = 0;
    virtual Status key(std::string) { return okStatus(); }
    // This reader's own container ended.
    virtual Status close() { return okStatus(); }
};

class Decoder : public JsonEvents {
public:
    explicit Decoder(std::unique_ptr<Reader> root) { stack_.push_back(std::move(root)); }
    void push(std::unique_ptr<Reader> r) { stack_.push_back(std::move(r)); }

    Status scalar(JsonNode v) override { return stack_.back()->scalar(*this, v); }
    Status startObject() override { return stack_.back()->open(*this, JsonKind::Object); }
    Status startArray() override { return stack_.back()->open(*this, JsonKind::Array); }
    Status key(std::string k) override { return stack_.back()->key(std::move(k)); }
    Status endObject() override { return pop(); }
    Status endArray() override { return pop(); }

private:
    Status pop() {
        auto done = std::move(stack_.back());
        stack_.pop_back();
        return done->close();
    }
    std::vector<std::unique_ptr<Reader>> stack_;
};

// A value no field takes, however large: nothing of it is kept.
class Skip : public Reader {
public:
    Status scalar(Decoder &, const JsonNode &) override { return okStatus(); }
    Status open(Decoder &d, JsonKind) override {
        d.push(std::make_unique<Skip>());
        return okStatus();
    }
};

Error notObject(JsonKind kind, std::string_view type) {
    return Error("json: cannot unmarshal " + std::string(JsonKindName(kind)) +
                 " into Go value of type " + std::string(type));
}

// One field of a record: its key, how a scalar that is not null is read into it, and the reader
// of a container in its place (or the type error). A null leaves a text, number or boolean as
// it is, and empties a record or a list.
struct Field {
    std::string_view key;
    std::function<Status(const JsonNode &)> scalar;
    std::function<Result<std::unique_ptr<Reader>>(JsonKind)> container;
    std::function<void()> null = [] {};
};
using Fields = std::vector<Field>;

// The members of an object in text order, each to the field whose key equals it exactly, else
// ignoring letter case; members without a field are passed over. `done` runs at the end.
class RecordReader : public Reader {
public:
    RecordReader(Fields fields, std::function<Status()> done = nullptr)
        : fields_(std::move(fields)), done_(std::move(done)) {}

    Status key(std::string k) override {
        target_ = nullptr;
        for (const auto &f : fields_)
            if (f.key == k)
                target_ = &f;
        if (!target_)
            for (const auto &f : fields_)
                if (equalFold(f.key, k)) {
                    target_ = &f;
                    break;
                }
        return okStatus();
    }
    Status scalar(Decoder &, const JsonNode &value) override {
        if (!target_)
            return okStatus();
        if (value.isNull()) {
            target_->null();
            return okStatus();
        }
        return target_->scalar(value);
    }
    Status open(Decoder &d, JsonKind kind) override {
        if (!target_) {
            d.push(std::make_unique<Skip>());
            return okStatus();
        }
        d.push(TRY(target_->container(kind)));
        return okStatus();
    }
    Status close() override { return done_ ? done_() : okStatus(); }

private:
    Fields fields_;
    std::function<Status()> done_;
    const Field *target_ = nullptr;
};

// A scalar field: a container in its place is the conversion's own type error.
template <class Convert> Field scalarField(std::string_view key, Convert convert) {
    return {key, [convert](const JsonNode &n) { return convert(n); },
            [convert](JsonKind kind) -> Result<std::unique_ptr<Reader>> {
                TRY(convert(JsonNode{kind}));
                return Error("json: unexpected container");
            }};
}
Field text(std::string_view key, std::string &out) {
    return scalarField(key, [&out](const JsonNode &n) -> Status {
        out = TRY(JsonToString(n));
        return okStatus();
    });
}
Field flag(std::string_view key, bool &out) {
    return scalarField(key, [&out](const JsonNode &n) -> Status {
        out = TRY(JsonToBool(n));
        return okStatus();
    });
}
Field number(std::string_view key, double &out) {
    return scalarField(key, [&out](const JsonNode &n) -> Status {
        out = TRY(JsonToDouble(n));
        return okStatus();
    });
}
Field integer(std::string_view key, int64_t &out) {
    return scalarField(key, [&out](const JsonNode &n) -> Status {
        out = TRY(JsonToInt(n, std::numeric_limits<int64_t>::min(),
                            std::numeric_limits<int64_t>::max(), "int"));
        return okStatus();
    });
}

// The fields of each record, and the type name its errors give.
Fields fieldsOf(Discount &d) {
    return {text("discountType", d.DiscountType), number("amount", d.Amount)};
}
Fields fieldsOf(Payment &p) {
    return {text("paymentType", p.PaymentType), number("amount", p.Amount)};
}
Fields fieldsOf(Comment &c) {
    return {text("message", c.Message),       flag("bold", c.Bold),
            flag("italic", c.Italic),         flag("underline", c.Underline),
            flag("doubleSize", c.DoubleSize), integer("align", c.Align)};
}
Fields fieldsOf(Barcode &b) {
    return {text("barcode", b.Text), text("barcodeType", b.BarcodeType),
            integer("barcodeSize", b.BarcodeSize)};
}
Fields fieldsOf(CustomerDisplayMessage &m) {
    return {integer("location", m.Location), text("message", m.Message)};
}
Fields fieldsOf(Product &p);

template <class T> constexpr std::string_view typeName();
template <> constexpr std::string_view typeName<Discount>() { return "receipt.Discount"; }
template <> constexpr std::string_view typeName<Payment>() { return "receipt.Payment"; }
template <> constexpr std::string_view typeName<Comment>() { return "receipt.Comment"; }
template <> constexpr std::string_view typeName<Barcode>() { return "receipt.Barcode"; }
template <> constexpr std::string_view typeName<Product>() { return "receipt.Product"; }
template <> constexpr std::string_view typeName<CustomerDisplayMessage>() {
    return "receipt.CustomerDisplayMessage";
}
template <> constexpr std::string_view typeName<SaleReceipt>() { return "receipt.SaleReceipt"; }

// A record that may be null: a second object for the same key fills the record already read.
template <class T> Field record(std::string_view key, std::optional<T> &out) {
    return {key, [](const JsonNode &n) -> Status { return notObject(n.kind, typeName<T>()); },
            [&out](JsonKind kind) -> Result<std::unique_ptr<Reader>> {
                if (kind != JsonKind::Object)
                    return notObject(kind, typeName<T>());
                if (!out)
                    out.emplace();
                return std::unique_ptr<Reader>(std::make_unique<RecordReader>(fieldsOf(*out)));
            },
            [&out] { out.reset(); }};
}

// The entries of a list one at a time: a null entry stays empty; each goes to `each` once read.
template <class T> class ListReader : public Reader {
public:
    using Each = std::function<Status(std::optional<T> &&)>;
    explicit ListReader(Each each) : each_(std::move(each)) {}

    Status scalar(Decoder &, const JsonNode &value) override {
        if (!value.isNull())
            return notObject(value.kind, typeName<T>());
        return each_(std::optional<T>());
    }
    Status open(Decoder &d, JsonKind kind) override {
        if (kind != JsonKind::Object)
            return notObject(kind, typeName<T>());
        entry_.emplace();
        d.push(std::make_unique<RecordReader>(fieldsOf(*entry_),
                                              [this] { return each_(std::move(entry_)); }));
        return okStatus();
    }

private:
    Each each_;
    std::optional<T> entry_;
};

template <class T>
Result<std::unique_ptr<Reader>> listInto(JsonKind kind, std::vector<std::optional<T>> &out) {
    if (kind != JsonKind::Array)
        return notObject(kind, "[]receipt.Entry");
    // A list replaces what an earlier key gave.
    out.clear();
    return std::unique_ptr<Reader>(
        std::make_unique<ListReader<T>>([&out](std::optional<T> &&entry) -> Status {
            out.push_back(std::move(entry));
            return okStatus();
        }));
}

template <class T> Field list(std::string_view key, std::vector<std::optional<T>> &out) {
    return {key, [](const JsonNode &n) -> Status { return notObject(n.kind, "[]receipt.Entry"); },
            [&out](JsonKind kind) { return listInto(kind, out); }, [&out] { out.clear(); }};
}

template <class T>
Field optionalList(std::string_view key, std::optional<std::vector<std::optional<T>>> &out) {
    return {key, [](const JsonNode &n) -> Status { return notObject(n.kind, "[]receipt.Entry"); },
            [&out](JsonKind kind) -> Result<std::unique_ptr<Reader>> {
                if (kind != JsonKind::Array)
                    return notObject(kind, "[]receipt.Entry");
                out.emplace();
                return listInto(kind, *out);
            },
            [&out] { out.reset(); }};
}

Fields fieldsOf(Product &p) {
    return {text("name", p.Name),
            number("quantity", p.Quantity),
            number("price", p.Price),
            integer("department", p.Department),
            text("vat", p.Vat),
            text("unit", p.Unit),
            optionalList("comments", p.Comments),
            optionalList("barcodes", p.Barcodes),
            record("discount", p.Discount),
            flag("isSubtotalDiscount", p.IsSubtotalDiscount)};
}

// How a receipt's products are read: into its list, or each handed on as it is read. `member`
// counts the members that name the products (the last one counts, as with any field).
struct ProductReading {
    std::function<Status(std::optional<Product> &&)> each;
    size_t members = 0;
    // Whether the last of them was a list (else null: no products).
    bool lastIsList = false;
    size_t count = 0;
};

Field streamedProducts(ProductReading &reading) {
    return {"products",
            [](const JsonNode &n) -> Status { return notObject(n.kind, "[]receipt.Entry"); },
            [&reading](JsonKind kind) -> Result<std::unique_ptr<Reader>> {
                if (kind != JsonKind::Array)
                    return notObject(kind, "[]receipt.Entry");
                ++reading.members;
                reading.lastIsList = true;
                reading.count = 0;
                return std::unique_ptr<Reader>(
                    std::make_unique<ListReader<Product>>([&reading](std::optional<Product> &&p) {
                        ++reading.count;
                        return reading.each(std::move(p));
                    }));
            },
            [&reading] {
                ++reading.members;
                reading.lastIsList = false;
                reading.count = 0;
            }};
}

// The receipt's fields; with `products` its products are handed on instead of kept.
Fields fieldsOf(SaleReceipt &r, ProductReading *products) {
    return {text("uuid", r.Uuid),
            text("fiscalCode", r.FiscalCode),
            flag("isNonFiscalReceipt", r.IsNonFiscalReceipt),
            record("discount", r.Discount),
            list("headerComments", r.HeaderComments),
            products ? streamedProducts(*products) : list("products", r.Products),
            list("payments", r.Payments),
            list("footerComments", r.FooterComments),
            list("barcodes", r.Barcodes)};
}

// The first value of a document: null, or an object read by `object`.
class Root : public Reader {
public:
    Root(std::function<Fields()> object, std::string_view type)
        : object_(std::move(object)), type_(type) {}
    bool isNull = false;

    Status scalar(Decoder &, const JsonNode &value) override {
        if (!value.isNull())
            return notObject(value.kind, type_);
        isNull = true;
        return okStatus();
    }
    Status open(Decoder &d, JsonKind kind) override {
        if (kind != JsonKind::Object)
            return notObject(kind, type_);
        d.push(std::make_unique<RecordReader>(object_()));
        return okStatus();
    }

private:
    std::function<Fields()> object_;
    std::string_view type_;
};

// A tree's events, for the readers of values already parsed.
Status replay(const JsonNode &n, JsonEvents &e) {
    switch (n.kind) {
    case JsonKind::Object:
        TRY(e.startObject());
        for (const auto &[k, v] : n.members) {
            TRY(e.key(k));
            TRY(replay(v, e));
        }
        return e.endObject();
    case JsonKind::Array:
        TRY(e.startArray());
        for (const auto &item : n.items)
            TRY(replay(item, e));
        return e.endArray();
    default:
        return e.scalar(n);
    }
}

using Feed = std::function<Status(JsonEvents &)>;

Result<std::optional<SaleReceipt>> readReceipt(const Feed &feed) {
    SaleReceipt r;
    auto root =
        std::make_unique<Root>([&r] { return fieldsOf(r, nullptr); }, "receipt.SaleReceipt");
    Root &first = *root;
    Decoder d(std::move(root));
    TRY(feed(d));
    if (first.isNull)
        return std::optional<SaleReceipt>();
    return std::optional<SaleReceipt>(std::move(r));
}

// A list document of records of T; none for null.
template <class T>
Result<std::optional<std::vector<std::optional<T>>>> readListDocument(const Feed &feed) {
    std::vector<std::optional<T>> out;
    bool isNull = false, isList = false;
    struct First : Reader {
        std::vector<std::optional<T>> &out;
        bool &isNull, &isList;
        First(std::vector<std::optional<T>> &o, bool &n, bool &l) : out(o), isNull(n), isList(l) {}
        Status scalar(Decoder &, const JsonNode &value) override {
            if (!value.isNull())
                return notObject(value.kind, "[]receipt.Entry");
            isNull = true;
            return okStatus();
        }
        Status open(Decoder &d, JsonKind kind) override {
            d.push(TRY(listInto(kind, out)));
            isList = true;
            return okStatus();
        }
    };
    Decoder d(std::make_unique<First>(out, isNull, isList));
    TRY(feed(d));
    if (isNull)
        return std::optional<std::vector<std::optional<T>>>();
    return std::optional<std::vector<std::optional<T>>>(std::move(out));
}

} // namespace

Result<std::optional<SaleReceipt>> SaleReceiptFromJson(const JsonNode &node) {
    return readReceipt([&node](JsonEvents &e) { return replay(node, e); });
}

Result<std::optional<SaleReceipt>> DecodeSaleReceipt(std::string_view text) {
    return readReceipt(
        [text](JsonEvents &e) { return StreamFirstJson(text, e, InvalidUtf8::Replace); });
}

Result<std::optional<SaleReceipt>>
DecodeSaleReceiptStreaming(std::shared_ptr<const std::string> text) {
    // Repaired once, so that the products read again later read the same text.
    if (auto repaired = WithValidUtf8Strings(*text))
        text = std::make_shared<const std::string>(std::move(*repaired));
    SaleReceipt r;
    ProductReading products;
    // Every product is read whole here, so that a wrong type anywhere refuses the document; none
    // is kept.
    products.each = [](std::optional<Product> &&) { return okStatus(); };
    auto root =
        std::make_unique<Root>([&] { return fieldsOf(r, &products); }, "receipt.SaleReceipt");
    Root &first = *root;
    Decoder d(std::move(root));
    TRY(StreamFirstJson(*text, d));
    if (first.isNull)
        return std::optional<SaleReceipt>();
    if (products.lastIsList)
        r.ProductStream = std::make_shared<const ProductSource>(std::move(text), products.members,
                                                                products.count);
    return std::optional<SaleReceipt>(std::move(r));
}

Status ProductSource::forEach(const std::function<Status(std::optional<Product> &)> &each) const {
    ProductReading reading;
    size_t wanted = member_;
    reading.each = [&](std::optional<Product> &&p) -> Status {
        if (reading.members != wanted)
            return okStatus();
        return each(p);
    };
    // Only the products member is taken; every other member is passed over.
    auto root = std::make_unique<Root>([&reading] { return Fields{streamedProducts(reading)}; },
                                       "receipt.SaleReceipt");
    Decoder d(std::move(root));
    return StreamFirstJson(*text_, d);
}

Result<std::optional<CustomerDisplayMessage>> CustomerDisplayMessageFromJson(const JsonNode &node) {
    if (node.isNull())
        return std::optional<CustomerDisplayMessage>();
    CustomerDisplayMessage m;
    auto root =
        std::make_unique<Root>([&m] { return fieldsOf(m); }, typeName<CustomerDisplayMessage>());
    Decoder d(std::move(root));
    TRY(replay(node, d));
    return std::optional<CustomerDisplayMessage>(std::move(m));
}

Result<std::vector<std::optional<CustomerDisplayMessage>>>
CustomerDisplayMessagesFromJson(const JsonNode &node) {
    auto list = TRY(readListDocument<CustomerDisplayMessage>(
        [&node](JsonEvents &e) { return replay(node, e); }));
    return list ? std::move(*list) : std::vector<std::optional<CustomerDisplayMessage>>();
}

Result<std::optional<std::vector<std::optional<CustomerDisplayMessage>>>>
DecodeCustomerDisplayMessages(std::string_view text) {
    return readListDocument<CustomerDisplayMessage>(
        [text](JsonEvents &e) { return StreamFirstJson(text, e, InvalidUtf8::Replace); });
}

} // namespace morvane::receipt
