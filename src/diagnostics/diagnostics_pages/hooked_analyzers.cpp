// The analyzers a diagnosis runs, as the analyzer modules registered them.

#include "diagnostics/diagnostics_pages/analyzers.h"

namespace tvl::diagnostics {

namespace {

// Adapts a set of optional callbacks to the Analyzers interface: an override forwards to its hook,
// and an unset hook yields an empty result, since calling an empty std::function would throw.
// Hooks and SQL text are stored at construction and only read afterwards.
class HookedAnalyzers final : public Analyzers {
 public:
  HookedAnalyzers(AnalyzerHooks hooks, std::string install_status_sql)
      : hooks_(std::move(hooks)), install_status_sql_(std::move(install_status_sql)) {}

  std::unique_ptr<FabricCapture> fabric_capture() const override {
    // Null makes read_open skip observing lines and finishing Fabric evidence.
    return hooks_.fabric_capture ? hooks_.fabric_capture() : nullptr;
  }
  std::shared_ptr<const FabricStartup> fabric_unavailable(const std::optional<std::string>& modified_at) const override {
    return hooks_.fabric_unavailable ? hooks_.fabric_unavailable(modified_at) : nullptr;
  }
  Result<std::unique_ptr<BethesdaCapture>> bethesda_capture(const Context& context) const override {
    // A success holding null, not an error: read_open would turn an error into a failure record
    // for the whole file.
    if (!hooks_.bethesda_capture) return std::unique_ptr<BethesdaCapture>{};
    return hooks_.bethesda_capture(context);
  }
  // Asked before reading, so that without a hook the file's text is not collected.
  bool bg3_enabled() const override { return static_cast<bool>(hooks_.bg3_inspect); }
  std::variant<std::string, std::vector<Bg3Finding>> bg3_inspect(std::string_view text) const override {
    // The vector alternative means no findings; a string would be reported as a failure.
    if (!hooks_.bg3_inspect) return std::vector<Bg3Finding>{};
    return hooks_.bg3_inspect(text);
  }
  Result<std::shared_ptr<const AnalyzerEvidence>> fabric_disk(const db::Db& db, const Context& context,
                                                              const FabricStartup* slot,
                                                              const runtime::CancellationToken& cancel,
                                                              const EmitChunk& emit_chunk) const override {
    if (!hooks_.fabric_disk) return std::shared_ptr<const AnalyzerEvidence>{};
    // The hook takes the stored SQL text as an extra last argument, which callers of this override
    // never pass.
    return hooks_.fabric_disk(db, context, slot, cancel, emit_chunk, install_status_sql_);
  }

 private:
  AnalyzerHooks hooks_;
  std::string install_status_sql_;
};

}  // namespace

std::shared_ptr<const Analyzers> hooked_analyzers(AnalyzerHooks hooks, std::string install_status_sql) {
  return std::make_shared<HookedAnalyzers>(std::move(hooks), std::move(install_status_sql));
}

}  // namespace tvl::diagnostics
