// libcurl, opened the first time a transfer or a URL needs it rather than when the program
// starts. With its TLS, Kerberos, LDAP, SSH and IDN dependencies it is some thirty libraries,
// which were most of the start of a headless command that never goes on the network (reading
// local cells, an export of local data). Once opened it stays open for the life of the process.
//
// The program calls libcurl's own functions, declared by <curl/curl.h>; this file defines the
// ones it uses, each forwarding to the library opened with dlopen. The definitions are hidden, so
// libcurl's calls among its own functions never come back here. Without the library (not
// installed, or too old to have one of these functions) every call fails the way libcurl reports
// a failure: no handle, CURLE_FAILED_INIT, CURLM_BAD_HANDLE or CURLUE_BAD_HANDLE.
#define CURL_DISABLE_TYPECHECK  // the definitions below are the functions, not their checked macros
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>

#include "base/log.h"

namespace {

// The functions the program uses: name, return type, parameter list.
#define KW_CURL_FUNCTIONS(X)                                                     \
  X(curl_global_init, CURLcode, (long))                                          \
  X(curl_easy_init, CURL*, ())                                                   \
  X(curl_easy_cleanup, void, (CURL*))                                            \
  X(curl_easy_setopt, CURLcode, (CURL*, CURLoption, ...))                        \
  X(curl_easy_getinfo, CURLcode, (CURL*, CURLINFO, ...))                         \
  X(curl_easy_strerror, const char*, (CURLcode))                                 \
  X(curl_easy_pause, CURLcode, (CURL*, int))                                     \
  X(curl_slist_append, curl_slist*, (curl_slist*, const char*))                  \
  X(curl_slist_free_all, void, (curl_slist*))                                    \
  X(curl_multi_init, CURLM*, ())                                                 \
  X(curl_multi_cleanup, CURLMcode, (CURLM*))                                     \
  X(curl_multi_add_handle, CURLMcode, (CURLM*, CURL*))                           \
  X(curl_multi_remove_handle, CURLMcode, (CURLM*, CURL*))                        \
  X(curl_multi_perform, CURLMcode, (CURLM*, int*))                               \
  X(curl_multi_poll, CURLMcode, (CURLM*, curl_waitfd*, unsigned int, int, int*)) \
  X(curl_multi_wakeup, CURLMcode, (CURLM*))                                      \
  X(curl_multi_info_read, CURLMsg*, (CURLM*, int*))                              \
  X(curl_url, CURLU*, ())                                                        \
  X(curl_url_cleanup, void, (CURLU*))                                            \
  X(curl_url_set, CURLUcode, (CURLU*, CURLUPart, const char*, unsigned int))     \
  X(curl_url_get, CURLUcode, (CURLU*, CURLUPart, char**, unsigned int))          \
  X(curl_free, void, (void*))

struct Library {
#define KW_CURL_POINTER(name, ret, params) ret(*name) params = nullptr;
  KW_CURL_FUNCTIONS(KW_CURL_POINTER)
#undef KW_CURL_POINTER
  bool ok = false;
};

// Opened once, by whichever thread needs it first (a function-local static is initialised once).
const Library& lib() {
  static const Library library = [] {
    Library l;
    void* handle = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = dlerror();
      kelpwing::base::log::Error(
          fmt::format("libcurl could not be loaded: {}", why != nullptr ? why : "unknown error"));
      return l;
    }
    bool all = true;
#define KW_CURL_RESOLVE(name, ret, params)                                          \
  l.name = reinterpret_cast<ret(*) params>(dlsym(handle, #name));                   \
  if (l.name == nullptr) {                                                          \
    kelpwing::base::log::Error(                                                     \
        fmt::format("libcurl has no {}: the installed version is too old", #name)); \
    all = false;                                                                    \
  }
    KW_CURL_FUNCTIONS(KW_CURL_RESOLVE)
#undef KW_CURL_RESOLVE
    l.ok = all;
    return l;
  }();
  return library;
}

}  // namespace

extern "C" {
#pragma GCC visibility push(hidden)

CURLcode curl_global_init(long flags) {
  return lib().ok ? lib().curl_global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() { return lib().ok ? lib().curl_easy_init() : nullptr; }

void curl_easy_cleanup(CURL* h) {
  if (lib().ok) lib().curl_easy_cleanup(h);
}

// libcurl declares its variadic functions after an enum parameter. Clang warns that va_start
// after a parameter that could be promoted is undefined; CURLoption and CURLINFO are int-sized,
// and the declarations are libcurl's, so the warning is off for these two definitions.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif

// The option's number says the type of its value (CURLOPTTYPE_*), as libcurl itself reads it.
CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  if (!lib().ok) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = lib().curl_easy_setopt(h, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = lib().curl_easy_setopt(h, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    rc = lib().curl_easy_setopt(h, option, va_arg(ap, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = lib().curl_easy_setopt(h, option, va_arg(ap, curl_off_t));
  } else {
    rc = lib().curl_easy_setopt(h, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

// Every CURLINFO takes a pointer to where the answer goes.
CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  if (!lib().ok) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  CURLcode rc = lib().curl_easy_getinfo(h, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

#if defined(__clang__)
#pragma clang diagnostic pop
#endif

const char* curl_easy_strerror(CURLcode code) {
  return lib().ok ? lib().curl_easy_strerror(code) : "libcurl could not be loaded";
}

CURLcode curl_easy_pause(CURL* h, int bitmask) {
  return lib().ok ? lib().curl_easy_pause(h, bitmask) : CURLE_FAILED_INIT;
}

curl_slist* curl_slist_append(curl_slist* list, const char* s) {
  return lib().ok ? lib().curl_slist_append(list, s) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (lib().ok) lib().curl_slist_free_all(list);
}

CURLM* curl_multi_init() { return lib().ok ? lib().curl_multi_init() : nullptr; }

CURLMcode curl_multi_cleanup(CURLM* m) {
  return lib().ok ? lib().curl_multi_cleanup(m) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_add_handle(CURLM* m, CURL* h) {
  return lib().ok ? lib().curl_multi_add_handle(m, h) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* m, CURL* h) {
  return lib().ok ? lib().curl_multi_remove_handle(m, h) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_perform(CURLM* m, int* running) {
  return lib().ok ? lib().curl_multi_perform(m, running) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_poll(CURLM* m, curl_waitfd* extra, unsigned int n, int timeout_ms,
                          int* ready) {
  return lib().ok ? lib().curl_multi_poll(m, extra, n, timeout_ms, ready) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_wakeup(CURLM* m) {
  return lib().ok ? lib().curl_multi_wakeup(m) : CURLM_BAD_HANDLE;
}

CURLMsg* curl_multi_info_read(CURLM* m, int* left) {
  return lib().ok ? lib().curl_multi_info_read(m, left) : nullptr;
}

CURLU* curl_url() { return lib().ok ? lib().curl_url() : nullptr; }

void curl_url_cleanup(CURLU* u) {
  if (lib().ok) lib().curl_url_cleanup(u);
}

CURLUcode curl_url_set(CURLU* u, CURLUPart part, const char* content, unsigned int flags) {
  return lib().ok ? lib().curl_url_set(u, part, content, flags) : CURLUE_BAD_HANDLE;
}

CURLUcode curl_url_get(CURLU* u, CURLUPart part, char** out, unsigned int flags) {
  return lib().ok ? lib().curl_url_get(u, part, out, flags) : CURLUE_BAD_HANDLE;
}

void curl_free(void* p) {
  if (lib().ok) lib().curl_free(p);
}

#pragma GCC visibility pop
}  // extern "C"
