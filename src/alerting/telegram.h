// The Telegram notifier: the alert message, its request and its delivery.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include "model/config.h"
#include "model/threat.h"

namespace brenix {

inline constexpr const char* TELEGRAM_API_BASE = "https://api.telegram.org";

// Where and how messages are sent. Tests point it at a local server.
struct TelegramEndpoint {
    std::string api_base;
    std::string ca_file;  // empty = system store
    std::chrono::seconds connect_timeout{10};
    std::chrono::seconds total_timeout{30};
};

// TELEGRAM_API_BASE, the system store, 10 s to connect, 30 s in all.
TelegramEndpoint production_endpoint();

std::string_view severity_mark(Severity severity);

// Appends `value` for the "Markdown" parse mode outside any entity: '_', '*',
// '`' and '[' get a preceding backslash, everything else stays as it is.
void append_markdown_escaped(std::string& out, std::string_view value);

// Appends `value` shown as inline code. Inside code nothing can be escaped,
// so each backtick is written escaped between two code entities, and no
// empty entity is written (an empty value gives nothing).
void append_markdown_code(std::string& out, std::string_view value);

// The nine-line alert text for the "Markdown" parse mode, the threat's
// values escaped so that any path and description is accepted.
std::string format_alert_text(const ThreatEvent& threat);

// {"chat_id":…,"parse_mode":"Markdown","text":…}, compact.
std::string telegram_request_body(std::string_view chat_id, std::string_view text);

enum class SendOutcome { NotConfigured, Failed, Sent };

// Posts the alert to the configured chat. Without a token or a chat id (only
// absence counts) nothing goes to the network. A failed request or a reply
// other than 2xx is logged at warn, never with the token, and gives Failed.
// `cancel`, when it turns true, abandons a request in flight without a log.
SendOutcome send_telegram_alert(const AppConfig& config, const ThreatEvent& threat,
                                const TelegramEndpoint& endpoint,
                                const std::atomic<bool>* cancel = nullptr);

}  // namespace brenix
