/*
 * Loads libcurl on first use and forwards each curlapi call to the function bound from it. Load
 * opens the library once per process under std::call_once, binds each symbol into a local Api, and
 * copies it into the shared static only when all of them bind. The static therefore either holds
 * every pointer or holds only an error. Each wrapper checks Loaded before calling through, and
 * when loading failed it returns a failure code, null or its input unchanged; easy_strerror then
 * returns the load error text.
 */
#include "http/curl_api.h"

#include <cstdarg>
#include <mutex>

#include "platform/dynlib.h"

namespace kelto::http::curlapi {
namespace {

// Function pointers typed from libcurl's own declarations, so a signature mismatch is a compile
// error; `error` stays empty once all are bound and holds the first failure otherwise.
struct Api {
  std::string error;
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_free) free = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
};

// Looks up `name` and casts it to the pointer type F. Only the first missing symbol's message is
// recorded, so the && chain in Load, which stops at the first false, reports which symbol was
// absent.
template <typename F>
bool Bind(const platform::SharedLibrary& lib, const char* name, F* out, std::string* error) {
  *out = reinterpret_cast<F>(lib.Symbol(name));
  if (*out == nullptr && error->empty()) *error = std::string("load libcurl: no symbol ") + name;
  return *out != nullptr;
}

const Api& Load() {
  static Api api;
  static std::once_flag once;
  // call_once makes concurrent first callers wait for a single load; a failed load is not retried,
  // so every later call sees the same error.
  std::call_once(once, [] {
    auto lib = platform::SharedLibrary::Open({"libcurl.so.4", "libcurl-gnutls.so.4"});
    if (!lib) {
      api.error = lib.error().message();
      return;
    }
    // Binding goes into a local copy so the shared static is never left half filled when a symbol
    // is missing.
    Api a;
    bool ok = Bind(*lib, "curl_global_init", &a.global_init, &a.error) &&
              Bind(*lib, "curl_easy_init", &a.easy_init, &a.error) &&
              Bind(*lib, "curl_easy_cleanup", &a.easy_cleanup, &a.error) &&
              Bind(*lib, "curl_easy_reset", &a.easy_reset, &a.error) &&
              Bind(*lib, "curl_easy_perform", &a.easy_perform, &a.error) &&
              Bind(*lib, "curl_easy_setopt", &a.easy_setopt, &a.error) &&
              Bind(*lib, "curl_easy_getinfo", &a.easy_getinfo, &a.error) &&
              Bind(*lib, "curl_easy_strerror", &a.easy_strerror, &a.error) &&
              Bind(*lib, "curl_slist_append", &a.slist_append, &a.error) &&
              Bind(*lib, "curl_slist_free_all", &a.slist_free_all, &a.error) &&
              Bind(*lib, "curl_free", &a.free, &a.error) &&
              Bind(*lib, "curl_url", &a.url, &a.error) &&
              Bind(*lib, "curl_url_cleanup", &a.url_cleanup, &a.error) &&
              Bind(*lib, "curl_url_get", &a.url_get, &a.error) &&
              Bind(*lib, "curl_url_set", &a.url_set, &a.error);
    if (!ok) {
      api.error = a.error;
      return;
    }
    api = a;
  });
  return api;
}

// Called at every entry point; after the first call this costs only the call_once check.
bool Loaded() { return Load().error.empty(); }

}  // namespace

const std::string& LoadError() { return Load().error; }

// When libcurl is not loaded, the wrappers below return a failure value (CURLE_FAILED_INIT,
// CURLUE_BAD_HANDLE or null) or do nothing, so callers see ordinary libcurl failures.
CURLcode global_init(long flags) {
  return Loaded() ? Load().global_init(flags) : CURLE_FAILED_INIT;
}
CURL* easy_init() { return Loaded() ? Load().easy_init() : nullptr; }
void easy_cleanup(CURL* h) {
  if (Loaded() && h) Load().easy_cleanup(h);
}
void easy_reset(CURL* h) {
  if (Loaded() && h) Load().easy_reset(h);
}
CURLcode easy_perform(CURL* h) {
  return Loaded() && h ? Load().easy_perform(h) : CURLE_FAILED_INIT;
}

// Every option and info value is one pointer-sized or long argument, so one
// is taken from the list and passed on as such.
CURLcode easy_setopt(CURL* h, int option, ...) {
  if (!Loaded() || h == nullptr) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  // libcurl numbers its options in ranges by argument type: a long below CURLOPTTYPE_OBJECTPOINT,
  // pointers (function pointers included) up to CURLOPTTYPE_OFF_T, curl_off_t up to
  // CURLOPTTYPE_BLOB, and pointers from there on. va_arg must read the type the caller passed, or
  // the value forwarded is wrong.
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = Load().easy_setopt(h, static_cast<CURLoption>(option), va_arg(ap, long));
  } else if (option < CURLOPTTYPE_OFF_T) {
    rc = Load().easy_setopt(h, static_cast<CURLoption>(option), va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = Load().easy_setopt(h, static_cast<CURLoption>(option), va_arg(ap, curl_off_t));
  } else {
    rc = Load().easy_setopt(h, static_cast<CURLoption>(option), va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

CURLcode easy_getinfo(CURL* h, int info, ...) {
  if (!Loaded() || h == nullptr) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  // Every info kind takes a pointer to where the result goes, so one void* is forwarded.
  CURLcode rc = Load().easy_getinfo(h, static_cast<CURLINFO>(info), va_arg(ap, void*));
  va_end(ap);
  return rc;
}

const char* easy_strerror(CURLcode code) {
  // Without libcurl, the load error text stands in for the code's message; it lives in the static
  // Api, so the pointer stays valid.
  return Loaded() ? Load().easy_strerror(code) : Load().error.c_str();
}
curl_slist* slist_append(curl_slist* list, const char* s) {
  // Without libcurl the list comes back unchanged, so nothing is appended but the caller's list is
  // kept.
  return Loaded() ? Load().slist_append(list, s) : list;
}
void slist_free_all(curl_slist* list) {
  if (Loaded() && list) Load().slist_free_all(list);
}
void free(void* p) {
  if (Loaded() && p) Load().free(p);
}
CURLU* url() { return Loaded() ? Load().url() : nullptr; }
void url_cleanup(CURLU* u) {
  if (Loaded() && u) Load().url_cleanup(u);
}
CURLUcode url_get(CURLU* u, CURLUPart part, char** out, unsigned int flags) {
  return Loaded() && u ? Load().url_get(u, part, out, flags) : CURLUE_BAD_HANDLE;
}
CURLUcode url_set(CURLU* u, CURLUPart part, const char* content, unsigned int flags) {
  return Loaded() && u ? Load().url_set(u, part, content, flags) : CURLUE_BAD_HANDLE;
}

}  // namespace kelto::http::curlapi
