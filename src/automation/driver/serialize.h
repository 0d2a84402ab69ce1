#pragma once

#include <optional>

#include "common/json.h"

// Values crossing into and out of the page. The driver wraps every value in
// its own tagged form ({"s": "x"}, {"n": 1}, {"a": [...]}, ...) so that it can
// carry what JSON cannot (undefined, NaN, dates, cycles); this client speaks
// plain JSON on both sides and maps the rest to the nearest JSON value.
namespace pelivo::automation::driver {

// The `arg` of an evaluation: `value` as the page should see it, or
// `undefined` when there is none.
Json serialize_argument(const std::optional<Json>& value);

Json serialize_value(const Json& value);

// A value the page gave back, as JSON: undefined, NaN and the infinities
// become null, -0 a negative zero, dates, addresses and big integers their
// text, regular expressions "/pattern/flags", errors {name, message, stack},
// a reference back into a value being built (a cycle) null. Throws
// DriverError for something that is not a serialised value.
Json parse_value(const Json& serialized);

}  // namespace pelivo::automation::driver
