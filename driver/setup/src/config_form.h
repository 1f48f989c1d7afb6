// The forms the configuration pages post, and how the configuration page's form changes a
// configuration.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvane/config/config.h"
#include "morvane/core/result.h"
#include "morvane/http/request.h"

namespace morvane::setup {

using FormValues = std::vector<std::pair<std::string, std::string>>;

struct Form {
    FormValues post;  // the body's fields, in order
    FormValues query; // the URL query's fields

    // The first value of the body, else of the query.
    std::optional<std::string> value(std::string_view name) const;
    std::optional<std::string> postValue(std::string_view name) const;
    std::vector<std::string> postValues(std::string_view name) const;
};

// "a=1&b=x+y%21": a pair whose escapes do not decode, or a ";" separator, is an error.
Result<FormValues> parseFormText(std::string_view text);
// The query and, for a URL-encoded or multipart body, the body's text fields. A body cut at
// the route's limit is an error.
Result<Form> ParseForm(const http::Request &r);

// Applies the configuration page's form to `cfg`. A negative number for an unsigned field is
// refused with the validation text and leaves `cfg` as it was in that field.
Status applyConfigForm(const Form &form, Config &cfg);

// The port to save: the selected one, the manual input for "__manual__", or
// Echipament.Port when nothing is selected.
std::string postedEquipmentPort(const Form &form);

// "from_setup" is "1" in the URL query, or else in the form (body first).
bool requestFromSetup(const http::Request *r, const Form *form);

} // namespace morvane::setup
