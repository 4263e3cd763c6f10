// Reader of the JSON records that the launcher takes from files and from the network.
//
// Rules, the same for every record:
// - the text is one JSON value with nothing but white space after it;
// - an object names the fields by key (exact case); keys the record does not declare are
//   skipped whatever their value; a key given twice anywhere in the document fails;
// - an array gives the values in declaration order; it must hold at least `min_array_len` and
//   at most all the declared fields;
// - each value must have its field's JSON type; null only where the field is optional, and an
//   optional field may be missing;
// - documents nested deeper than MAX_DEPTH fail, so hostile input cannot exhaust the stack.
#pragma once

#include "support/result.hpp"

#include <nlohmann/json.hpp>
#include <span>
#include <string_view>
#include <vector>

namespace support::json_record {

inline constexpr int MAX_DEPTH = 64;

enum class Type {
    String,
    Bool,
    U64,    // a non-negative integer that fits in 64 bits
    Number, // any JSON number
    Object, // read further with read_value()
    Array,
    Any,
};

enum class Presence { Required, Optional };

struct Field {
    std::string_view key;
    Type type;
    Presence presence { Presence::Required };
};

struct Record {
    std::string_view name;  // "OtaManifest": descriptions say "struct OtaManifest"
    std::span<Field const> fields;
    size_t min_array_len;
};

// One value per declared field, in declaration order; an absent optional field is null.
using Values = std::vector<nlohmann::json>;

// Parses text (rejecting duplicate keys and trailing text) and reads it as the record.
Result<Values> read(std::string_view text, Record const& record);

// Reads an already parsed value (a nested record) as the record.
Result<Values> read_value(nlohmann::json const& value, Record const& record);

// Parses one JSON document under the rules above without reading it as a record.
Result<nlohmann::json> parse_strict(std::string_view text);

// Two-space indentation, non-ASCII and "/" unchanged, invalid UTF-8 replaced by U+FFFD,
// and a final line feed: the form of every JSON file the launcher writes.
std::string write_pretty(nlohmann::json const& value);

}
