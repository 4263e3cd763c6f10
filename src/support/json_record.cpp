/*
 * Parses JSON text strictly and maps it onto a declared record. parse_strict turns text into a
 * value while a parser callback keeps one key set per open object and watches the nesting depth;
 * read_value then checks an object or array against the record's fields; read chains the two. Each
 * field's value lands at its declaration index in Values, check decides whether its JSON type
 * fits, and every failure comes back as finished text naming the field or record.
 */
#include "support/json_record.hpp"

#include <fmt/format.h>
#include <set>

namespace support::json_record {

namespace {

// Names the JSON kind of an actual value for error texts; signed and unsigned integers both read
// "integer".
std::string_view type_name(nlohmann::json const& v)
{
    switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "boolean";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::number_integer: return "integer";
    case nlohmann::json::value_t::number_unsigned: return "integer";
    case nlohmann::json::value_t::number_float: return "floating point";
    case nlohmann::json::value_t::object: return "map";
    case nlohmann::json::value_t::array: return "sequence";
    default: return "value";
    }
}

std::string_view expected_name(Type t)
{
    switch (t) {
    case Type::String: return "a string";
    case Type::Bool: return "a boolean";
    case Type::U64: return "u64";
    case Type::Number: return "a number";
    case Type::Object: return "a map";
    case Type::Array: return "a sequence";
    case Type::Any: return "any value";
    }
    return "a value";
}

// U64 accepts an integer that the parser stored as signed only when it is not negative: 5 passes,
// -5 fails, and 1.0 fails because it is floating point.
bool has_type(nlohmann::json const& v, Type t)
{
    switch (t) {
    case Type::String: return v.is_string();
    case Type::Bool: return v.is_boolean();
    // nlohmann reads negative integers as number_integer and anything with a fraction,
    // an exponent or beyond 64 bits as number_float.
    case Type::U64: return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
    case Type::Number: return v.is_number();
    case Type::Object: return v.is_object();
    case Type::Array: return v.is_array();
    case Type::Any: return true;
    }
    return false;
}

// Null passes for an optional field, and also for a required field of type Any, because has_type
// returns true for Any whatever the value.
Result<void> check(nlohmann::json const& v, Field const& f)
{
    if (v.is_null() && f.presence == Presence::Optional)
        return {};
    if (!has_type(v, f.type))
        return fail(fmt::format("invalid type: {}, expected {} for field `{}`", type_name(v), expected_name(f.type), f.key));
    return {};
}

}

Result<nlohmann::json> parse_strict(std::string_view text)
{
    // Per-object key sets detect a key given twice at any depth.
    std::vector<std::set<std::string>> open_objects;
    std::string problem;
    // State carries across events: once problem is set, every later event returns false, and the
    // problem is reported after parsing whether or not the parser threw.
    auto callback = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        if (!problem.empty())
            return false;
        // `depth` counts the arrays and objects already open, so the limit falls on the same
        // nesting whether or not the innermost one holds anything.
        if ((event == E::object_start || event == E::array_start) && depth >= MAX_DEPTH) {
            problem = "recursion limit exceeded";
            return false;
        }
        switch (event) {
        // Each object gets its own key set, pushed on start and popped on end, so
        // {"a":1,"b":{"a":2}} passes while {"a":1,"a":2} fails with duplicate field `a`; arrays
        // push nothing.
        case E::object_start:
            open_objects.emplace_back();
            break;
        case E::object_end:
            if (!open_objects.empty())
                open_objects.pop_back();
            break;
        case E::key:
            if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second)
                problem = fmt::format("duplicate field `{}`", parsed.get<std::string>());
            break;
        default:
            break;
        }
        return true;
    };
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true,
                                      /*ignore_comments=*/false);
    } catch (nlohmann::json::exception const& e) {
        // A recorded problem is reported in place of the parser's own message, since a rejected
        // event may be what made the parse fail.
        if (!problem.empty())
            return fail(problem);
        return fail(e.what());
    }
    if (!problem.empty())
        return fail(problem);
    return value;
}

Result<Values> read_value(nlohmann::json const& value, Record const& record)
{
    Values values(record.fields.size());
    // An array fills fields by position: with three fields and min_array_len 2, [x, y] leaves the
    // third value null, [x] fails on length and [x, y, z, w] fails as trailing characters.
    if (value.is_array()) {
        size_t n = value.size();
        if (n < record.min_array_len)
            return fail(fmt::format("invalid length {}, expected struct {} with {} elements", n, record.name,
                                    record.min_array_len));
        if (n > record.fields.size())
            return fail("trailing characters");
        for (size_t i = 0; i < n; ++i) {
            if (auto ok = check(value[i], record.fields[i]); !ok)
                return fail(ok.error());
            values[i] = value[i];
        }
        return values;
    }
    if (!value.is_object())
        return fail(fmt::format("invalid type: {}, expected struct {}", type_name(value), record.name));
    // Only declared keys are looked up, which is why undeclared keys are skipped whatever they
    // hold; a missing optional field keeps the null the vector was built with.
    for (size_t i = 0; i < record.fields.size(); ++i) {
        Field const& f = record.fields[i];
        auto it = value.find(std::string(f.key));
        if (it == value.end()) {
            if (f.presence == Presence::Required)
                return fail(fmt::format("missing field `{}`", f.key));
            continue;
        }
        if (auto ok = check(*it, f); !ok)
            return fail(ok.error());
        values[i] = *it;
    }
    return values;
}

Result<Values> read(std::string_view text, Record const& record)
{
    auto value = parse_strict(text);
    if (!value)
        return fail(value.error());
    return read_value(*value, record);
}

std::string write_pretty(nlohmann::json const& value)
{
    std::string out = value.dump(2, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
    out += '\n';
    return out;
}

}
