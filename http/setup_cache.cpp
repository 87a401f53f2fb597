// The per-thread cache of request set-up: parsing the endpoint and keying the signature
// cost more than the rest of building a small request, and every request of a file
// system repeats them with the same texts.
#include "http/setup_cache.h"

#include <openssl/crypto.h>
#include <pthread.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "wire/text.h"

namespace vrel::http {
namespace {

// Each thread's set-up hangs on a thread-specific key made when the layer starts, where
// setting it can fail with an error to report: a thread_local with a destructor would
// register that destructor on first use, and glibc aborts the process when it cannot.
pthread_mutex_t g_keyLock = PTHREAD_MUTEX_INITIALIZER;
bool g_haveKey = false;
pthread_key_t g_setupKey;

void dropSetup(void *setup) noexcept { delete static_cast<RequestSetup *>(setup); }

RequestSetup *threadSetup() noexcept {
    return g_haveKey ? static_cast<RequestSetup *>(pthread_getspecific(g_setupKey)) : nullptr;
}

// The Date header of the current second, in a form that needs no destructor either.
struct DateNow {
    std::time_t second;
    size_t length;
    char text[40];
};
thread_local DateNow t_date{-1, 0, {}};

}  // namespace

RequestSetup::RequestSetup(std::string_view endpointText, std::string_view secret)
    : endpointText_(endpointText), secret_(secret), endpoint_(parseEndpoint(endpointText)), key_(secret) {}

RequestSetup::~RequestSetup() { OPENSSL_cleanse(secret_.data(), secret_.size()); }

bool RequestSetup::matches(std::string_view endpointText, std::string_view secret) const {
    return endpointText == endpointText_ && secret == secret_;
}

std::string RequestSetup::authorization(std::string_view keyId, std::string_view toSign) {
    auto mac = key_.mac(toSign);
    std::string out = "OSS ";
    out.append(keyId);
    out += ':';
    out += wire::base64Encode({reinterpret_cast<const char *>(mac.data()), mac.size()});
    return out;
}

bool startRequestSetups() noexcept {
    // The key is made once and kept for the process: other threads' set-ups hang on it
    // until those threads end.
    pthread_mutex_lock(&g_keyLock);
    if (!g_haveKey) g_haveKey = pthread_key_create(&g_setupKey, dropSetup) == 0;
    bool ready = g_haveKey;
    pthread_mutex_unlock(&g_keyLock);
    return ready;
}

RequestSetup &requestSetup(std::string_view endpoint, std::string_view secret) {
    if (!g_haveKey) throw std::bad_alloc();
    RequestSetup *setup = threadSetup();
    if (setup && setup->matches(endpoint, secret)) return *setup;
    forgetRequestSetup();
    auto fresh = std::make_unique<RequestSetup>(endpoint, secret);
    if (pthread_setspecific(g_setupKey, fresh.get()) != 0) throw std::bad_alloc();
    return *fresh.release();
}

void forgetRequestSetup() noexcept {
    RequestSetup *setup = threadSetup();
    if (!setup) return;
    pthread_setspecific(g_setupKey, nullptr);
    delete setup;
}

std::string_view httpDateNow() {
    std::time_t now = std::time(nullptr);
    if (now != t_date.second) {
        std::string text = wire::httpDate(now);
        if (text.size() >= sizeof t_date.text) throw std::bad_alloc();
        std::memcpy(t_date.text, text.data(), text.size());
        t_date.length = text.size();
        t_date.second = now;
    }
    return {t_date.text, t_date.length};
}

}  // namespace vrel::http
