// brenix-headless for the tests: the same program, with its Telegram alerts
// sent to the local HTTPS server named by BRENIX_TEST_TELEGRAM_API, trusting
// the certificate in BRENIX_TEST_TELEGRAM_CA.
#include <cstdlib>
#include <utility>

#include "alerting/dispatch.h"
#include "shell/console.h"

int main() {
    if (const char* api = std::getenv("BRENIX_TEST_TELEGRAM_API")) {
        brenix::TelegramEndpoint endpoint = brenix::production_endpoint();
        endpoint.api_base = api;
        const char* ca = std::getenv("BRENIX_TEST_TELEGRAM_CA");
        endpoint.ca_file = ca != nullptr ? ca : "";
        brenix::TelegramSenderPool::use_process_endpoint(std::move(endpoint));
    }
    brenix::run_headless();
}
