/*
 * Appends JSON tokens to a string the caller owns and checks or repairs UTF-8 on the way. Text is
 * walked from the front: valid_sequence_length measures what may be copied, and where it gives 0,
 * invalid_run_length tells how many bytes one replacement stands for. The two repeat the same
 * lead-byte classes and second-byte bounds, so a change in one must be made in the other. The
 * append functions neither clear the string nor write commas or colons; the caller places those.
 */
#include "base/json_text.h"

#include <charconv>
#include <cmath>

namespace brenix::json_text {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence starting at `i`, or 0 when the bytes
// there do not form one (overlong forms, surrogates and values past U+10FFFF
// are invalid).
std::size_t valid_sequence_length(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return 1;
    std::size_t len = 0;
    // These bounds hold for the second byte only; later bytes take the full 80..BF. E0 80 80 would
    // be an overlong form, so E0 needs at least A0; ED A0 80 would be the surrogate U+D800, so ED
    // stops at 9F; F4 stops at 8F, which ends at U+10FFFF.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms of ASCII; they, lone
    // continuation bytes and F5..FF end in the last branch.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // Must come before the reads below: a sequence cut off by the end of the text is invalid, and
    // its missing bytes must not be touched.
    if (i + len > s.size()) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b1 < lo || b1 > hi) return 0;
    for (std::size_t k = 2; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (b < 0x80 || b > 0xBF) return 0;
    }
    return len;
}

// Number of bytes that one U+FFFD replaces: the maximal prefix of a valid
// sequence (the "substitution of maximal subparts" practice), at least 1.
std::size_t invalid_run_length(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    // The lead byte is already counted. E2 82 41 gives 2, so one replacement is written and the
    // "A" survives; ED A0 80 gives 1, as A0 is above 9F, and the two bytes left are then replaced
    // one by one.
    std::size_t k = 1;
    for (; k < len && i + k < s.size(); ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        const unsigned char l = k == 1 ? lo : 0x80;
        const unsigned char h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) break;
    }
    return k;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
    return valid_sequence_length(text, i);
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        // A shortcut for ASCII that gives the same answer as the full check. Empty text is valid.
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t n = valid_sequence_length(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string repair_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = valid_sequence_length(text, i);
        if (n == 0) {
            out += kReplacement;
            // At least 1, so the loop moves on even at a byte that can start nothing.
            i += invalid_run_length(text, i);
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

void append_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Bytes from 80 up are dealt with here, so the switch sees ASCII only. DEL (7F) is copied
        // as it is, since JSON requires escapes only below 20.
        if (c >= 0x80) {
            const std::size_t n = valid_sequence_length(text, i);
            if (n == 0) {
                out += kReplacement;
                i += invalid_run_length(text, i);
            } else {
                out.append(text.substr(i, n));
                i += n;
            }
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xF]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
        ++i;
    }
    out.push_back('"');
}

void append_double(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // The longest shortest-form double, such as -2.2250738585072014e-308, takes 24 characters, so
    // the conversion cannot run out of room and its error code is not looked at.
    char buf[32];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    const std::string_view digits(buf, static_cast<std::size_t>(res.ptr - buf));
    out += digits;
    // 3.0 converts to "3" and gets its ".0" here; 1e300 converts to "1e+300", which already reads
    // as a floating-point number and is left alone.
    if (digits.find_first_of(".eEn") == std::string_view::npos) out += ".0";
}

void append_uint(std::string& out, std::uint64_t value) {
    // The largest 64-bit value has 20 digits, so this conversion always fits too.
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    append_string(out, text);
    return out;
}

}  // namespace brenix::json_text
