#include "model/json_reader.h"

#include <vector>

#include "base/json_text.h"

namespace brenix {
namespace {

// Builds the document while checking the rules that nlohmann's own DOM parser
// does not: a repeated key and excessive nesting stop the parse at once.
class StrictDomBuilder {
  public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    explicit StrictDomBuilder(Json& root) : root_(root) {}

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
    bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
    bool string(string_t& v) { return put(Json(std::move(v))); }
    bool binary(binary_t&) { return fail("binary values are not JSON"); }

    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& k) {
        Json& obj = *stack_.back();
        if (obj.contains(k)) return fail("duplicate key \"" + k + "\"");
        pending_key_ = &obj[k];
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        if (error_.empty()) {
            std::string what = ex.what();
            // Drop nlohmann's "[json.exception.parse_error.101] " tag.
            if (const auto pos = what.find("] "); what.starts_with("[json.") && pos != what.npos)
                what.erase(0, pos + 2);
            error_ = what;
        }
        return false;
    }

    const std::string& error() const { return error_; }

  private:
    bool fail(std::string message) {
        if (error_.empty()) error_ = std::move(message);
        return false;
    }

    Json* slot() {
        if (stack_.empty()) return &root_;
        Json& top = *stack_.back();
        if (top.is_array()) {
            top.push_back(nullptr);
            return &top.back();
        }
        return pending_key_;
    }

    bool put(Json&& v) {
        *slot() = std::move(v);
        return true;
    }

    bool open(Json&& container) {
        if (stack_.size() >= kMaxJsonDepth) return fail("nesting deeper than 512 levels");
        Json* s = slot();
        *s = std::move(container);
        stack_.push_back(s);
        return true;
    }

    bool close() {
        stack_.pop_back();
        return true;
    }

    Json& root_;
    std::vector<Json*> stack_;
    Json* pending_key_ = nullptr;
    std::string error_;
};

}  // namespace

Result<Json> parse_json_strict(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) return Failure{"byte-order mark before the JSON text"};
    if (!json_text::is_valid_utf8(text)) return Failure{"the text is not valid UTF-8"};
    Json root;
    StrictDomBuilder builder(root);
    const bool ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json,
                                    /*strict=*/true, /*ignore_comments=*/false);
    if (!ok) {
        return Failure{builder.error().empty() ? std::string("invalid JSON") : builder.error()};
    }
    return root;
}

std::string describe_json_value(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return std::string("boolean `") + (value.get<bool>() ? "true`" : "false`");
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "integer `" + value.dump() + "`";
        case Json::value_t::number_float:
            return "floating point `" + value.dump() + "`";
        case Json::value_t::string: {
            const auto& s = value.get_ref<const std::string&>();
            return "string " + json_text::quoted(s.size() > 60 ? s.substr(0, 60) + "…" : s);
        }
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

}  // namespace brenix
