// Owners of libcurl's handles, so that every path out of a function frees what it made.
#pragma once

#include <curl/curl.h>
#include <memory>

namespace support::curl {

struct EasyFree {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiFree {
    void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct ListFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlFree {
    void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
struct TextFree {
    void operator()(char* p) const { curl_free(p); }
};

using Easy = std::unique_ptr<CURL, EasyFree>;
using Multi = std::unique_ptr<CURLM, MultiFree>;
using List = std::unique_ptr<curl_slist, ListFree>;
using Url = std::unique_ptr<CURLU, UrlFree>;
using Text = std::unique_ptr<char, TextFree>;

// An easy handle added to a multi handle; taken out again before either is freed, as libcurl
// wants.
class Added {
public:
    Added(CURLM* multi, CURL* easy)
        : m_multi(multi)
        , m_easy(easy)
    {
    }
    ~Added() { curl_multi_remove_handle(m_multi, m_easy); }
    Added(Added const&) = delete;
    Added& operator=(Added const&) = delete;

private:
    CURLM* m_multi;
    CURL* m_easy;
};

}
