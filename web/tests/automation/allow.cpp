// Linked into tolvane-automation only: lets its window accept a WebDriver
// session when WebKitWebDriver starts it. The shipped tolvane has no such
// definition.
extern "C" bool tvl_webview_automation_allowed() { return true; }
