#pragma once
// The script the service view runs at the start of every top-level document.

#include <string>
#include <string_view>

namespace velmora {

// The script template with the service host put in its placeholder.
std::string service_page_script(std::string_view service_host);

}  // namespace velmora
