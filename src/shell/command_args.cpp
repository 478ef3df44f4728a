/*
 * Reads a command's arguments by key, each getter checking first that the key is there, then its
 * type or range, before it converts. Failures carry a message built by invalid(), which names the
 * key and the command.
 */
#include "shell/command_args.h"

namespace brenix {

// Arguments that are not an object behave like an object with no keys, so a required key is
// reported missing. The pointer leads into args_.
const Json* CommandArgs::find(std::string_view key) const {
    if (!args_.is_object()) return nullptr;
    const auto it = args_.find(key);
    return it == args_.end() ? nullptr : &*it;
}

Failure CommandArgs::invalid(std::string_view key, const std::string& reason) const {
    return Failure{"invalid args `" + std::string(key) + "` for command `" + std::string(command_) +
                   "`: " + reason};
}

Failure CommandArgs::missing(std::string_view key) const {
    return invalid(
        key, "command " + std::string(command_) + " missing required key " + std::string(key));
}

Result<std::string> CommandArgs::text(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr) return missing(key);
    // An explicit null counts as present and fails here on its type, not as a missing key.
    if (!v->is_string()) {
        return invalid(key, "invalid type: " + describe_json_value(*v) + ", expected a string");
    }
    return v->get<std::string>();
}

Result<bool> CommandArgs::flag(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr) return missing(key);
    if (!v->is_boolean()) {
        return invalid(key, "invalid type: " + describe_json_value(*v) + ", expected a boolean");
    }
    return v->get<bool>();
}

Result<std::uint32_t> CommandArgs::pid(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr) return missing(key);
    // The type is tested first, so a negative or fractional number does not reach the conversion.
    // 1 and 4294967295 pass, 0 and 4294967296 fail, and the cast below loses nothing.
    if (!v->is_number_unsigned() || v->get<std::uint64_t>() == 0 ||
        v->get<std::uint64_t>() > 0xffffffffu) {
        return invalid(key, "invalid value: " + describe_json_value(*v) +
                                ", expected a process id from 1 to 4294967295");
    }
    return static_cast<std::uint32_t>(v->get<std::uint64_t>());
}

Result<AppConfig> CommandArgs::config(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr) return missing(key);
    auto parsed = config_from_json(*v);
    if (!parsed) return invalid(key, parsed.error());
    return parsed;
}

}  // namespace brenix
