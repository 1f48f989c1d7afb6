// The update feed: one JSON object on the maker's download server, signed by a detached minisign
// signature beside it (its address followed by ".minisig") whose trusted comment names the
// offered version. The signature is checked before anything of the feed is read; the version is
// read by the driver's strict version rules, and only a strictly newer one is offered.
#include <cctype>

#include "morvane/app/update.h"
#include "morvane/core/encoding.h"
#include "morvane/core/json_reader.h"
#include "morvane/core/text.h"
#include "morvane/updater/fetch.h"
#include "morvane/updater/release.h"
#include "morvane/util/https_client.h"
#include "stage.h"

namespace morvane::app {

namespace {

constexpr std::string_view kFeed = "fluxul de actualizări";
constexpr uint64_t kFeedSignatureLimit = updater::kSignatureLimit;

// The bounds test comes first, so a caller may ask about a range that runs past the end of the
// text and gets false, not an invalid read: four digits from 0 in "202" are refused.
bool digits(std::string_view s, size_t from, size_t count) {
    if (from + count > s.size())
        return false;
    for (size_t i = from; i < from + count; ++i)
        if (s[i] < '0' || s[i] > '9')
            return false;
    return true;
}

// Checks nothing itself: the range must already have passed digits(). It is called on two or four
// digits here, so the int cannot overflow.
int number(std::string_view s, size_t from, size_t count) {
    int v = 0;
    for (size_t i = from; i < from + count; ++i)
        v = v * 10 + (s[i] - '0');
    return v;
}

// `month` must be 1 to 12, because it indexes the table as month - 1; PublicationDate tests the
// month before it calls this. February has 29 days in 2024 and 2000, but 28 in 1900, which divides
// by 100 and not by 400.
int daysIn(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

// A small answer of the feed's server read whole: a status of 200 to 299, at most `limit` bytes
// within `time`.
Result<std::string> fetchSmall(const Context &ctx, const updater::ReleaseClient &client,
                               const std::string &url, std::string_view accept,
                               std::chrono::milliseconds time, uint64_t limit,
                               std::string_view what) {
    return updater::fetchSmall(ctx, client, url,
                               {.texts = fetchTexts(what),
                                .accept = accept,
                                .limit = limit,
                                .statuses = updater::AcceptedStatus::Any2xx,
                                .checkDeclared = false,
                                .time = time});
}

// A text member, or none when it is missing or null.
Result<std::optional<std::string>> optionalText(const JsonNode &object, std::string_view key) {
    const JsonNode *v = object.exactMember(key);
    if (!v || v->isNull())
        return std::optional<std::string>();
    // A member of another type is an error, not an absent one, so a feed with a number as its
    // "notes" is refused whole when a newer version is read.
    if (v->kind != JsonKind::String)
        return Error(std::string(kFeed) + " are \"" + std::string(key) +
                     "\" de alt tip decât text");
    return std::optional<std::string>(v->text);
}

// Missing and null both fail with the same text; an empty string counts as present and passes.
Result<std::string> requiredText(const JsonNode &object, std::string_view key,
                                 std::string_view where) {
    auto text = TRY(optionalText(object, key));
    if (!text)
        return Error(std::string(where) + " nu are \"" + std::string(key) + "\"");
    return *text;
}

// Whether the trusted comment holds the word "version:<version>".
bool namesVersion(std::string_view trusted, const std::string &version) {
    // Whole words are compared, not a substring: a signature that names "version:2.0.10" must not
    // pass for a feed that offers 2.0.1.
    std::string word = "version:" + version;
    size_t i = 0;
    while (i < trusted.size()) {
        while (i < trusted.size() && (trusted[i] == ' ' || trusted[i] == '\t'))
            ++i;
        size_t start = i;
        while (i < trusted.size() && trusted[i] != ' ' && trusted[i] != '\t')
            ++i;
        // After trailing blanks the word is empty; it cannot equal "version:...", and the outer
        // loop then ends.
        if (trusted.substr(start, i - start) == word)
            return true;
    }
    return false;
}

} // namespace

std::string_view FeedPlatform() {
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#else
    return "";
#endif
}

Json UpdateInfoJson(const UpdateInfo &info) {
    // An absent value becomes a JSON null, so all five keys are present in every answer.
    auto optional = [](const std::optional<std::string> &v) { return v ? Json(*v) : Json(); };
    return Json::object({
        {"current_version", info.current_version},
        {"available", info.available},
        {"version", optional(info.version)},
        {"notes", optional(info.notes)},
        {"date", optional(info.date)},
    });
}

UpdateInfo InfoOf(const FoundUpdate &update) {
    UpdateInfo info;
    info.current_version = update.current_version;
    info.available = true;
    info.version = update.version;
    // Blank notes are dropped, but notes with any text are passed on untrimmed.
    if (update.notes && !trimSpace(*update.notes).empty())
        info.notes = update.notes;
    // A time stamp that cannot be read only leaves the date out; the update is still offered.
    if (update.pub_date)
        info.date = PublicationDate(*update.pub_date);
    return info;
}

// The steps narrow the text from left to right: the fixed part up to the seconds, the ranges of
// its numbers, an optional fraction, then the offset, which must use up all that is left. Twenty
// characters are the least possible, 19 up to the seconds and one for "Z", and testing that size
// early keeps the fixed indexes after it inside the text.
std::optional<std::string> PublicationDate(std::string_view t) {
    // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
    if (!digits(t, 0, 4) || t.size() < 20 || t[4] != '-' || !digits(t, 5, 2) || t[7] != '-' ||
        !digits(t, 8, 2) || (t[10] != 'T' && t[10] != 't') || !digits(t, 11, 2) || t[13] != ':' ||
        !digits(t, 14, 2) || t[16] != ':' || !digits(t, 17, 2))
        return std::nullopt;
    int year = number(t, 0, 4), month = number(t, 5, 2), day = number(t, 8, 2);
    // The month is tested before the day because daysIn relies on it. A second of 60 is let
    // through, as RFC 3339 allows it for leap seconds.
    if (month < 1 || month > 12 || day < 1 || day > daysIn(year, month) || number(t, 11, 2) > 23 ||
        number(t, 14, 2) > 59 || number(t, 17, 2) > 60)
        return std::nullopt;
    // Index 19 is the first character after the seconds. In "2024-05-01T10:00:00.25Z" it is the
    // dot; the digits move i to 22, and "Z" is left as the offset.
    size_t i = 19;
    if (i < t.size() && t[i] == '.') {
        size_t start = ++i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9')
            ++i;
        if (i == start)
            return std::nullopt;
    }
    // The whole rest is compared, so text after the offset, as in "Zx", makes the time stamp
    // invalid.
    std::string_view offset = t.substr(i);
    bool zulu = offset == "Z" || offset == "z";
    // The size of 6 is tested first, so the indexes that follow exist.
    bool numeric = offset.size() == 6 && (offset[0] == '+' || offset[0] == '-') &&
                   digits(offset, 1, 2) && offset[3] == ':' && digits(offset, 4, 2) &&
                   number(offset, 1, 2) <= 23 && number(offset, 4, 2) <= 59;
    if (!zulu && !numeric)
        return std::nullopt;
    // The date as written is the date in the time stamp's own offset.
    return std::string(t.substr(0, 10));
}

void PendingUpdate::replace(std::optional<FoundUpdate> update) {
    std::lock_guard lock(mu_);
    update_ = std::move(update);
}

std::optional<FoundUpdate> PendingUpdate::take() {
    std::lock_guard lock(mu_);
    std::optional<FoundUpdate> out = std::move(update_);
    // Moving from an optional leaves it engaged with a moved-from value; without the reset a
    // second take() would hand out an emptied update instead of none.
    update_.reset();
    return out;
}

std::optional<FoundUpdate> PendingUpdate::peek() const {
    std::lock_guard lock(mu_);
    // The copy is made while the lock is still held, so a replace() from another thread cannot
    // change it halfway.
    return update_;
}

// A missing configuration is told apart from a wrong one, and therefore tested first: an address
// that does not parse gives an empty host here and is refused as not HTTPS further down.
Result<UpdateChecker> UpdateChecker::build(const UpdateSettings &settings) {
    auto parts = util::ParseUrl(settings.endpoint.feed_url);
    // A build made without the maker's server (no key, no feed, or a feed in the reserved
    // .invalid domain of the defaults) has nothing to ask.
    std::string host = parts.ok() ? toLowerAscii(parts->host) : "";
    bool reserved = host == "invalid" || host.ends_with(".invalid") || host.ends_with(".invalid.");
    if (trimSpace(settings.endpoint.feed_url).empty() ||
        trimSpace(settings.endpoint.public_key).empty() || reserved)
        return Error("această versiune nu are un server de actualizări configurat.");
    UpdateChecker checker;
    checker.settings_ = settings;
    if (!parts.ok() || parts->scheme != "https" || parts->host.empty() || parts->hasUserInfo)
        return Error("adresa fluxului de actualizări nu este o adresă HTTPS: " +
                     quote(settings.endpoint.feed_url));
    checker.host_ = toLowerAscii(parts->host);
    auto dot = checker.host_.find('.');
    // The domain is what follows the first dot: "downloads.example.org" gives "example.org". A
    // host without a dot is its own domain.
    checker.domain_ = dot == std::string::npos ? checker.host_ : checker.host_.substr(dot + 1);
    auto keyFile = Base64Decode(trimSpace(settings.endpoint.public_key));
    if (!keyFile.ok() || keyFile->empty())
        return Error("cheia publică a actualizărilor nu este Base64");
    checker.key_file_ = *keyFile;
    // Tested here so that a wrong own version fails before any request is sent; ReadFeed parses it
    // again for the comparison.
    if (!updater::parseVersion(settings.current_version).ok())
        return Error("versiunea aplicației nu este canonică: " + quote(settings.current_version));
    return checker;
}

updater::ReleaseClient UpdateChecker::client() const {
    updater::ReleaseEndpoint e;
    e.host = host_;
    e.domain = domain_;
    e.testCaFile = settings_.endpoint.test_ca_file;
    e.testConnectTo = settings_.endpoint.test_connect_to;
    return updater::ReleaseClient(util::HttpsProxy::environment(), std::move(e));
}

Result<std::optional<FoundUpdate>> UpdateChecker::check(const Context &ctx) const {
    const UpdateLimits &limits = settings_.limits;
    updater::ReleaseClient http = client();
    const std::string &url = settings_.endpoint.feed_url;
    // The feed and its signature are two requests, each with its own `feed_time`, so with the
    // default 60 seconds a check can take about two minutes.
    std::string body = TRY(
        fetchSmall(ctx, http, url, "application/json", limits.feed_time, limits.feed_size, kFeed));
    std::string signature =
        TRY(fetchSmall(ctx, http, url + ".minisig", "text/plain", limits.feed_time,
                       kFeedSignatureLimit, "semnătura fluxului de actualizări"));
    // The signature covers the exact bytes received, so `body` must reach ReadFeed unchanged. The
    // trusted comment is likewise used only once this call has succeeded.
    std::string trusted = TRY(updater::verifyMinisignData(
        body, signature, key_file_, "fluxului de actualizari", "fluxului descarcat"));

    return ReadFeed(body, trusted, settings_.current_version);
}

// The version is settled before the platforms are looked at, so a feed without a package for this
// platform is an error only when it offers something newer.
Result<std::optional<FoundUpdate>> ReadFeed(std::string_view body, std::string_view trusted,
                                            const std::string &current) {
    auto parsed = ParseJson(body);
    if (!parsed.ok())
        return Error::wrap(parsed.error(), std::string(kFeed) + " nu este JSON valid");
    const JsonNode &feed = *parsed;
    if (feed.kind != JsonKind::Object)
        return Error(std::string(kFeed) + " nu este un obiect JSON");
    // With a key given twice, the value used would depend on the reader, so the feed is refused.
    if (feed.hasDuplicateKeys())
        return Error(std::string(kFeed) + " are o cheie de două ori");
    std::string version = TRY(requiredText(feed, "version", kFeed));
    updater::Version offered = TRY(updater::parseVersion(version));
    // Ties the signature to the version offered: a signature made for one version cannot vouch for
    // a feed that states another. The version is compared as text, exactly as the feed writes it.
    if (!namesVersion(trusted, version))
        return Error("semnătura fluxului de actualizări nu numește versiunea " + version);
    updater::Version own = TRY(updater::parseVersion(current));
    // Success with an empty optional, not an error: with 2.0.1 running, an offer of 2.0.1 or 2.0.0
    // ends here, and check_for_update then clears the kept update.
    if (!(offered > own))
        return std::optional<FoundUpdate>();

    FoundUpdate found;
    found.current_version = current;
    found.version = version;
    found.notes = TRY(optionalText(feed, "notes"));
    found.pub_date = TRY(optionalText(feed, "pub_date"));
    const JsonNode *platforms = feed.exactMember("platforms");
    if (!platforms || platforms->kind != JsonKind::Object)
        return Error(std::string(kFeed) + " nu are \"platforms\"");
    std::string platform(FeedPlatform());
    // An empty platform name is never looked up, so a member with an empty key cannot match it.
    const JsonNode *entry = platform.empty() ? nullptr : platforms->exactMember(platform);
    if (!entry || entry->kind != JsonKind::Object)
        return Error(std::string(kFeed) + " nu are pachet pentru " +
                     (platform.empty() ? std::string("această platformă") : platform));
    std::string where = "pachetul pentru " + platform;
    found.url = TRY(requiredText(*entry, "url", where));
    std::string encoded = TRY(requiredText(*entry, "signature", where));
    auto decoded = Base64Decode(trimSpace(encoded));
    if (!decoded.ok())
        return Error("semnătura pachetului din " + std::string(kFeed) + " nu este Base64");
    // Only the Base64 is undone here. The signature is checked against the package itself later,
    // and install() does so once more before it replaces a file.
    found.signature = *decoded;
    return std::optional<FoundUpdate>(std::move(found));
}

} // namespace morvane::app
