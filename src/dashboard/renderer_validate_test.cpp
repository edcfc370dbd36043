// Validation through the real bundler: the inputs the renderer reports are the files the
// drift scan reads, shared components included.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dashboard/service.h"
#include "dashboard/testing.h"

namespace qov::dashboard {
namespace {

using testing::Project;

// The local static is set up once per process and then shared by later callers. A failed start is
// remembered too: nullptr is returned from then on, without another attempt.
std::shared_ptr<PageValidator> realValidator() {
  static std::shared_ptr<PageValidator> validator = []() -> std::shared_ptr<PageValidator> {
    Result<std::string> path = render::FindEsbuild();
    if (!path) return nullptr;
    Result<std::unique_ptr<render::Renderer>> r = render::Renderer::Start(*path);
    if (!r) return nullptr;
    return std::make_shared<RendererPageValidator>(std::move(*r));
  }();
  return validator;
}

// Each alias has its own place: jira in the imported shared component, slack in a file nothing
// imports, github nowhere. A single warning, for jira, therefore shows that the scan follows the
// build's inputs and not the directory listing.
TEST(ValidateWithRenderer, ScansTheFilesTheBuildRead) {
  std::shared_ptr<PageValidator> validator = realValidator();
  ASSERT_TRUE(validator) << "esbuild could not be started";
  Project p;
  p.options.validator = validator;
  p.options.configured_aliases = [] { return std::vector<std::string>{"github", "jira", "slack"}; };
  // Create returns an Error that is false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(p.Svc().Create(base::Context(), Metadata{.name = "d"}));
  p.Write(p.Root() + "/.qov/ui-components/Issues.jsx", "export const Issues = () => 'jira';\n");
  p.Write(p.Dash("d") + "/unused.js", "export const x = 'slack';\n");
  p.Write(p.Dash("d") + "/App.jsx",
          "import { Issues } from '@components/Issues';\n"
          "export default function App() { return <Issues />; }\n");
  Result<std::vector<render::Diagnostic>> got = p.Svc().Validate(base::Context(), "d");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].severity, "warning");
  EXPECT_THAT((*got)[0].message, ::testing::StartsWith("configured server \"jira\""))
      << "found in the shared component; the file the build never read is not scanned";

  // The unclosed div makes the build fail. Validate still returns a value: a broken page is
  // reported as a diagnostic, not as a failed call.
  p.Write(p.Dash("d") + "/App.jsx", "export default function App() { return <div>; }\n");
  got = p.Svc().Validate(base::Context(), "d");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_FALSE(got->empty());
  EXPECT_EQ((*got)[0].severity, "error");
  EXPECT_EQ((*got)[0].file, "App.jsx");
}

}  // namespace
}  // namespace qov::dashboard
