#pragma once

// libcurl is loaded when the first request needs it, not at start-up: it
// brings some thirty shared libraries whose loading would otherwise delay
// every command, HTTP or not. curlapi::easy_setopt and the rest stand in for
// libcurl's curl_easy_setopt and the rest, with the same signatures.

#ifndef CURL_DISABLE_TYPECHECK
#define CURL_DISABLE_TYPECHECK
#endif
#include <curl/curl.h>

#include <string>

namespace kelto::http::curlapi {

// Why libcurl could not be loaded; empty once it is.
const std::string& LoadError();

CURLcode global_init(long flags);
CURL* easy_init();
void easy_cleanup(CURL* h);
void easy_reset(CURL* h);
CURLcode easy_perform(CURL* h);
CURLcode easy_setopt(CURL* h, int option, ...);
CURLcode easy_getinfo(CURL* h, int info, ...);
const char* easy_strerror(CURLcode code);
curl_slist* slist_append(curl_slist* list, const char* s);
void slist_free_all(curl_slist* list);
void free(void* p);
CURLU* url();
void url_cleanup(CURLU* u);
CURLUcode url_get(CURLU* u, CURLUPart part, char** out, unsigned int flags);
CURLUcode url_set(CURLU* u, CURLUPart part, const char* content, unsigned int flags);

}  // namespace kelto::http::curlapi
