// Arbitrary bytes into the URL parser: it must never crash or read out of
// bounds, and a parsed URL must parse back from its href to the same href.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shell/url.h"

namespace {

void check_round_trip(std::string_view input, const velmora::url::Url& url) {
  // Touch every accessor so that each offset is read.
  const std::string parts = url.protocol() + url.username() + url.password() + url.host() +
                            url.hostname() + url.port() + url.pathname() + url.search() +
                            url.hash() + url.origin();
  (void)parts;
  const auto again = velmora::url::Url::parse(url.href());
  if (!again || again->href() != url.href()) {
    std::fprintf(stderr, "round trip failed\ninput: %.*s\nhref:  %s\nagain: %s\n",
                 static_cast<int>(input.size()), input.data(), url.href().c_str(),
                 again ? again->href().c_str() : again.error().message.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  static const auto http_base =
      velmora::url::Url::parse("http://user:pw@example.org:8080/a/b/c?q#f");
  static const auto file_base = velmora::url::Url::parse("file:///C:/dir/file");
  static const auto opaque_base = velmora::url::Url::parse("sc:opaque?q");

  if (const auto url = velmora::url::Url::parse(input)) check_round_trip(input, *url);
  for (const auto* base : {&http_base, &file_base, &opaque_base}) {
    if (const auto url = velmora::url::Url::parse(input, &base->value()))
      check_round_trip(input, *url);
  }
  return 0;
}
