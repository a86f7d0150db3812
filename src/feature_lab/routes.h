// The feature lab routes: the analysis and the registry's list, promote and demote.
#pragma once

#include "server/route_table.h"

namespace zeph {

void install_feature_lab_routes(ApiHandlerRegistry& handlers);

}  // namespace zeph
