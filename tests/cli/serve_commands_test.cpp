// The route table that the zeph program serves: every row of a built handler library is installed.
#include "cli/serve_commands.h"

#include <gtest/gtest.h>

namespace zeph::cli {
namespace {

TEST(ServedRoutes, EveryRowOfTheServerItselfIsInstalled) {
  ApiHandlerRegistry handlers = installed_api_handlers();
  std::size_t server_rows = 0;
  for (std::size_t i = 0; i < kApiRoutes.size(); ++i) {
    if (kApiRoutes[i].folder != "server") continue;
    ++server_rows;
    EXPECT_TRUE(handlers.find(i)) << kApiRoutes[i].method << " " << kApiRoutes[i].path;
  }
  EXPECT_EQ(server_rows, 9u);
  EXPECT_GE(handlers.installed(), server_rows);
}

}  // namespace
}  // namespace zeph::cli
