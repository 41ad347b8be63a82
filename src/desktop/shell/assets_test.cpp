#include <gtest/gtest.h>

#include "desktop/shell/shell.h"

namespace kelpwing::shell {
namespace {

FileTree sampleTree() {
  return FileTree({{"index.html", "<html>root</html>"},
                   {"favicon.png", "PNG"},
                   {"assets/app.js", "js"},
                   {"docs/index.html", "<html>docs</html>"}});
}

TEST(FileServer, ServesFilesIndexesAndNotFound) {
  auto serve = FileServer(sampleTree());
  struct Case {
    std::string path;
    int status;
    std::string body;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"/", 200, "<html>root</html>", "text/html; charset=utf-8"},
      {"/favicon.png", 200, "PNG", "image/png"},
      {"/assets/app.js", 200, "js", "text/javascript; charset=utf-8"},
      {"/docs/", 200, "<html>docs</html>", "text/html; charset=utf-8"},
      {"/assets/missing.js", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"/boards/42", 404, "404 page not found\n", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto resp = serve(AssetRequest{.path = c.path});
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.Body(), c.body);
    EXPECT_EQ(resp.content_type, c.type);
  }
}

TEST(FileTree, SubTreeAndFolders) {
  FileTree outer({{"frontend/dist/index.html", "i"}, {"frontend/dist/assets/a.js", "a"}});
  auto dist = outer.Sub("frontend/dist");
  ASSERT_TRUE(dist.has_value());
  EXPECT_EQ(dist->File("index.html").value_or(""), "i");
  EXPECT_TRUE(dist->IsDir("assets"));
  EXPECT_FALSE(dist->IsDir("assets/a.js"));
  EXPECT_TRUE(dist->Exists("assets/a.js"));
  EXPECT_FALSE(dist->Exists("asset"));  // a prefix of a name is not a folder
  EXPECT_FALSE(outer.Sub("frontend/dis").has_value());
}

}  // namespace
}  // namespace kelpwing::shell
