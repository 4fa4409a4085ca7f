#include "studio/routes.h"

namespace kelto::studio {

// Runs and model tests are still to come.
void AddRunRoutes(server::Router&, Project&) {}

}  // namespace kelto::studio
