#include "studio/routes.h"

namespace kelto::studio {

// Document collections are still to come.
void AddDocsRoutes(server::Router&, Project&) {}

}  // namespace kelto::studio
