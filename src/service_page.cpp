/*
 * Builds the service view's start script. It copies an embedded byte blob into a string and writes
 * the service host over every copy of a fixed placeholder.
 */
#include "src/service_page.h"

#include <cstddef>
#include <cstdint>

namespace velmora::embedded {
extern const std::uint8_t service_page_js[];
extern const std::size_t service_page_js_size;
}  // namespace velmora::embedded

namespace velmora {

namespace {
constexpr std::string_view kPlaceholder = "__VELMORA_SERVICE_HOST__";
}

std::string service_page_script(std::string_view service_host) {
  std::string script(reinterpret_cast<const char*>(embedded::service_page_js),
                     embedded::service_page_js_size);
  for (auto pos = script.find(kPlaceholder); pos != std::string::npos;
       pos = script.find(kPlaceholder, pos + service_host.size())) {
    script.replace(pos, kPlaceholder.size(), service_host);
  }
  return script;
}

}  // namespace velmora
