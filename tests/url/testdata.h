#pragma once
// Loading the web-platform-tests data files of the URL tests.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace velmora::testing {

// The parsed file `wpt/<name>` of the test data folder, or nullopt when the
// folder or the file is absent.
std::optional<nlohmann::json> load_wpt(const std::string& name);

}  // namespace velmora::testing
