// An independent reading of JSON records under the launcher's reading rules, for the fuzz
// targets to hold the real reader's accept/refuse decision against:
// - one JSON value with nothing but white space after it;
// - a key given twice in any one object, at any depth, refuses the document;
// - more than MAX_DEPTH arrays and objects nested inside each other refuse the document;
// - a record is an object (unknown keys skipped, required keys present) or an array of the
//   values in declaration order; each value has its field's JSON type, null only where the
//   field is optional.
// It walks nlohmann's SAX events itself instead of going through the reader's callback parser.
#pragma once

#include "support/json_record.hpp"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace oracle {

using json = nlohmann::json;

class StrictSax : public nlohmann::json_sax<json> {
public:
    bool refused_duplicate { false };
    bool refused_depth { false };

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, string_t const&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override
    {
        keys_.emplace_back();
        return enter();
    }
    bool key(string_t& k) override
    {
        if (!keys_.back().insert(k).second) {
            refused_duplicate = true;
            return false;
        }
        return true;
    }
    bool end_object() override
    {
        keys_.pop_back();
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override
    {
        keys_.emplace_back();  // arrays hold no keys; keeps the stack in step with the nesting
        return enter();
    }
    bool end_array() override
    {
        keys_.pop_back();
        --depth_;
        return true;
    }
    bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const&) override { return false; }

private:
    bool enter()
    {
        if (++depth_ > support::json_record::MAX_DEPTH) {
            refused_depth = true;
            return false;
        }
        return true;
    }
    int depth_ { 0 };
    std::vector<std::set<std::string>> keys_;
};

// The document, or none when the rules refuse it.
inline std::optional<json> parse(std::string_view text)
{
    StrictSax sax;
    bool ok = json::sax_parse(text.begin(), text.end(), &sax, json::input_format_t::json, /*strict=*/true,
                              /*ignore_comments=*/false);
    if (!ok)
        return std::nullopt;
    return json::parse(text.begin(), text.end());
}

enum class Kind { String, Bool, U64, Object, Any };

struct Field {
    std::string_view key;
    Kind kind;
    bool optional { false };
};

inline bool has_kind(json const& v, Kind kind)
{
    switch (kind) {
    case Kind::String: return v.is_string();
    case Kind::Bool: return v.is_boolean();
    // An integer written without fraction or exponent, not negative, within 64 bits:
    // nlohmann keeps those as integers and everything else as floating point.
    case Kind::U64: return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
    case Kind::Object: return v.is_object();
    case Kind::Any: return true;
    }
    return false;
}

inline bool value_ok(json const& v, Field const& f) { return (f.optional && v.is_null()) || has_kind(v, f.kind); }

// One value per field (null for an absent optional one), or none when the value does not
// read as the record.
inline std::optional<std::vector<json>> record(json const& v, std::vector<Field> const& fields, std::size_t min_array)
{
    std::vector<json> out(fields.size());
    if (v.is_array()) {
        if (v.size() < min_array || v.size() > fields.size())
            return std::nullopt;
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (!value_ok(v[i], fields[i]))
                return std::nullopt;
            out[i] = v[i];
        }
        return out;
    }
    if (!v.is_object())
        return std::nullopt;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        auto it = v.find(std::string(fields[i].key));
        if (it == v.end()) {
            if (!fields[i].optional)
                return std::nullopt;
            continue;
        }
        if (!value_ok(*it, fields[i]))
            return std::nullopt;
        out[i] = *it;
    }
    return out;
}

// Ends the run with both decisions on standard error, so the saved input explains itself.
[[noreturn]] inline void disagree(char const* what, bool reader, bool model, std::string_view detail = {})
{
    std::fprintf(stderr, "%s: the reader %s, the rules %s %.*s\n", what, reader ? "accepts" : "refuses",
                 model ? "accept" : "refuse", int(detail.size()), detail.data());
    std::abort();
}

}
