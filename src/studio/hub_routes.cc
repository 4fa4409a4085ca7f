#include "studio/routes.h"

namespace kelto::studio {

// The Hub's routes are still to come.
void AddHubRoutes(server::Router&, Project&) {}

}  // namespace kelto::studio
