// libkova-wft's curl_multi_wakeup: does nothing and succeeds. The library's HTTP export uses
// only libcurl's easy interface, so nothing of it waits for a wake-up. Defined here, it replaces
// libcurl's own function for every user of libcurl in the process.
#include <curl/curl.h>

extern "C" __attribute__((visibility("default"))) CURLMcode curl_multi_wakeup(CURLM* multi_handle) {
  (void)multi_handle;
  return CURLM_OK;
}
