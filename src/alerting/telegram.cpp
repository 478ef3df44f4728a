// The Telegram notifier: alert text with its Markdown escaping, request body, delivery.
#include "alerting/telegram.h"

#include "base/json_text.h"
#include "base/log.h"
#include "platform/https.h"

namespace brenix {
namespace {

bool is_markdown_special(char c) {
    return c == '_' || c == '*' || c == '`' || c == '[';
}

}  // namespace

TelegramEndpoint production_endpoint() {
    return TelegramEndpoint{TELEGRAM_API_BASE, "", std::chrono::seconds(10),
                            std::chrono::seconds(30)};
}

std::string_view severity_mark(Severity severity) {
    switch (severity) {
        case Severity::Low:
            return "\U0001F7E2";
        case Severity::Medium:
            return "\U0001F7E1";
        case Severity::High:
            return "\U0001F534";
        case Severity::Critical:
            return "\U0001F6A8";
    }
    return "";
}

void append_markdown_escaped(std::string& out, std::string_view value) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (!is_markdown_special(value[i])) continue;
        out.append(value.substr(start, i - start));
        out.push_back('\\');
        start = i;
    }
    out.append(value.substr(start));
}

void append_markdown_code(std::string& out, std::string_view value) {
    std::size_t start = 0;
    while (start <= value.size()) {
        std::size_t tick = value.find('`', start);
        if (tick == std::string_view::npos) tick = value.size();
        if (tick > start) {
            out.push_back('`');
            out.append(value.substr(start, tick - start));
            out.push_back('`');
        }
        if (tick == value.size()) break;
        out += "\\`";
        start = tick + 1;
    }
}

std::string format_alert_text(const ThreatEvent& threat) {
    std::string text;
    text.reserve(160 + threat.file_path.size() + threat.description.size());
    text += severity_mark(threat.severity);
    text += " *BRENIX DAVEVEZORIZORO*\n\n*Amenaza:* ";
    append_markdown_escaped(text, to_string(threat.threat_type));
    text += "\n*Severidad:* ";
    append_markdown_escaped(text, to_string(threat.severity));
    text += "\n*Archivo:* ";
    append_markdown_code(text, threat.file_path);
    if (threat.process_name || threat.process_pid) {
        text += "\n*Proceso:* ";
        std::string process = threat.process_name.value_or("?");
        if (threat.process_pid) process += " (PID " + std::to_string(*threat.process_pid) + ")";
        append_markdown_escaped(text, process);
    }
    text += "\n*Hora:* ";
    append_markdown_escaped(text, threat.timestamp);
    text += "\n*Descripción:* ";
    append_markdown_escaped(text, threat.description);
    text += "\n\n_BrenixSecurity — Protección activa_";
    return text;
}

std::string telegram_request_body(std::string_view chat_id, std::string_view text) {
    std::string body;
    body.reserve(48 + chat_id.size() + text.size() + text.size() / 8);
    body += "{\"chat_id\":";
    json_text::append_string(body, chat_id);
    body += ",\"parse_mode\":\"Markdown\",\"text\":";
    json_text::append_string(body, text);
    body += '}';
    return body;
}

SendOutcome send_telegram_alert(const AppConfig& config, const ThreatEvent& threat,
                                const TelegramEndpoint& endpoint, const std::atomic<bool>* cancel) {
    if (!config.telegram_token || !config.telegram_chat_id) return SendOutcome::NotConfigured;
    const std::string body =
        telegram_request_body(*config.telegram_chat_id, format_alert_text(threat));
    // The token is part of the URL: neither may appear in anything logged.
    const std::string url = endpoint.api_base + "/bot" + *config.telegram_token + "/sendMessage";
    platform::HttpsOptions options;
    options.ca_file = endpoint.ca_file;
    options.connect_timeout = endpoint.connect_timeout;
    options.total_timeout = endpoint.total_timeout;
    options.cancel = cancel;
    const Result<long> status =
        platform::https_post(url, {"Content-Type: application/json"}, body, options);
    if (!status) {
        if (cancel == nullptr || !cancel->load()) {
            log().warn("Aviso de Telegram no enviado (amenaza {}): {}", threat.id, status.error());
        }
        return SendOutcome::Failed;
    }
    if (*status < 200 || *status > 299) {
        log().warn("Aviso de Telegram rechazado (amenaza {}): HTTP {}", threat.id, *status);
        return SendOutcome::Failed;
    }
    return SendOutcome::Sent;
}

}  // namespace brenix
