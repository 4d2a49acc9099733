#include "config/acl.h"

namespace velmora::config {

// The program's command permissions and the resolved table are added with the
// access-control work; until then no page call is admitted from a web page.
AccessData build_access_data() { return AccessData{}; }

}  // namespace velmora::config
