// Linked into tolvane-automation only: lets its window accept a WebDriver
// session when WebKitWebDriver starts it, and read the test overrides of
// outside addresses (the stand-ins of the browser tests). The shipped
// tolvane has neither definition.
#include "shell/headless/test_overrides.h"
#include "shell/lib/lib.h"

extern "C" bool tvl_webview_automation_allowed() { return true; }

namespace tvl::lib {
void apply_test_overrides(commands::StateRegistry& states, app::Options& options, runtime::Runtime& runtime) {
  test_overrides::apply(states, options, runtime);
}
}  // namespace tvl::lib
