#pragma once
// tvl::diagnostics analyzers — the hooks through which game-specific
// analyzers (the Bethesda load order, the Baldur's Gate 3 mod settings, the
// Minecraft Fabric log and mods directory) join a diagnosis. The paged
// reader and the rules call them where they are present; a diagnosis whose
// `Analyzers` offers none, or a game whose adapter does not call for one,
// never runs it. A log read never calls them.
//
// What the analyzers produce is opaque here: records that write themselves
// as JSON under the diagnosis's keys `fabricStartup`, `fabricDisk` and
// `bethesdaPlugins`, and findings that file themselves into a diagnosis.
// The analyzer modules (diagnostics_bethesda, diagnostics_bg3,
// diagnostics_fabric, diagnostics_fabric_disk) sit beside this one: each
// fills its own `AnalyzerHooks` entry, and `hooked_analyzers` makes the
// `Analyzers` a diagnosis runs with from them (the diagnostics start-up
// component does this for the application).
//
// Thread safety: captures are used by the one worker that reads a file; the
// `Analyzers` object is shared by the sessions and must be usable from
// several workers at once (its methods are const and keep no state).

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "diagnostics/diagnostics_pages/records.h"
#include "platform/runtime/cancellation.h"

namespace tvl::db {
class Db;
}

namespace tvl::diagnostics {

struct Context;
struct Diagnosis;

// An analyzer's evidence record, written as one JSON value.
class AnalyzerEvidence {
 public:
  virtual ~AnalyzerEvidence() = default;
  virtual void write(json::Writer& w) const = 0;
};

// The Fabric start-up evidence, whose mod list is delivered 64 mods a page
// (the Fabric slot of the paged diagnosis).
class FabricStartup : public AnalyzerEvidence {
 public:
  virtual std::size_t mod_count() const = 0;
  // A copy holding only mods [first, first + count) of the list.
  virtual std::shared_ptr<const FabricStartup> with_mods(std::size_t first, std::size_t count) const = 0;
};

// One Bethesda load-order finding; files itself into a diagnosis.
class BethesdaFinding {
 public:
  virtual ~BethesdaFinding() = default;
  virtual void add_to(Diagnosis& diagnosis, const ReadOptions& options) const = 0;
};

// Watches every line of "logs/latest.log" of a "minecraft-java" game.
class FabricCapture {
 public:
  virtual ~FabricCapture() = default;
  virtual void observe(const LineView& line) = 0;
  // After the last line, with the file's last part.
  virtual FabricFileResult finish(const DiagnosticFile& part) = 0;
};

// Watches every line of a "bethesda_plugins" load-order file.
class BethesdaCapture {
 public:
  virtual ~BethesdaCapture() = default;
  virtual Result<void> observe(const LineView& line) = 0;
  // After the last line: the result, in batches. `page_end` is called with
  // each batch's result but the last; it stores it, ends the page and goes on
  // in a continuation part. The last batch's result is returned.
  using PageEnd = std::function<Result<void>(BethesdaFileResult)>;
  virtual Result<BethesdaFileResult> batches(const Context& context, const DiagnosticFile& part,
                                             const runtime::CancellationToken& cancel, const PageEnd& page_end) = 0;
};

// The analyzers a diagnosis may run. Each hook left as it is here means:
// this analyzer is not there.
class Analyzers {
 public:
  virtual ~Analyzers() = default;

  // A capture for the Fabric log, or null.
  virtual std::unique_ptr<FabricCapture> fabric_capture() const { return nullptr; }
  // The "unavailable" start-up evidence of a latest.log that was not read,
  // or null.
  virtual std::shared_ptr<const FabricStartup> fabric_unavailable(const std::optional<std::string>& modified_at) const {
    (void)modified_at;
    return nullptr;
  }
  // A capture for a Bethesda load-order file, or null.
  virtual Result<std::unique_ptr<BethesdaCapture>> bethesda_capture(const Context& context) const {
    (void)context;
    return std::unique_ptr<BethesdaCapture>{};
  }
  // Whether the Baldur's Gate 3 mod-settings inspection is there.
  virtual bool bg3_enabled() const { return false; }
  // The findings of a mod-settings text, or the failure text.
  virtual std::variant<std::string, std::vector<Bg3Finding>> bg3_inspect(std::string_view text) const {
    (void)text;
    return std::vector<Bg3Finding>{};
  }
  // The Fabric mods-directory stage: intermediate chunks go to `emit_chunk`;
  // the last result is returned (none: no result). Only Cancelled fails.
  using EmitChunk = std::function<Result<void>(std::shared_ptr<const AnalyzerEvidence>)>;
  virtual Result<std::shared_ptr<const AnalyzerEvidence>> fabric_disk(const db::Db& db, const Context& context,
                                                                      const FabricStartup* slot,
                                                                      const runtime::CancellationToken& cancel,
                                                                      const EmitChunk& emit_chunk) const {
    (void)db, (void)context, (void)slot, (void)cancel, (void)emit_chunk;
    return std::shared_ptr<const AnalyzerEvidence>{};
  }
};

// The hooks the analyzer modules register, each its own, while the start-up
// table is built (component.h); a hook left empty means that analyzer is not
// there. The modules sit beside or above this one, so they fill these in
// rather than being called by name.
struct AnalyzerHooks {
  // The Fabric log analyzer: its capture, and the "unavailable" evidence of
  // a latest.log that was not read.
  std::function<std::unique_ptr<FabricCapture>()> fabric_capture;
  std::function<std::shared_ptr<const FabricStartup>(const std::optional<std::string>& modified_at)>
      fabric_unavailable;
  // The Bethesda load-order analyzer.
  std::function<Result<std::unique_ptr<BethesdaCapture>>(const Context& context)> bethesda_capture;
  // The Baldur's Gate 3 mod-settings inspection.
  std::function<std::variant<std::string, std::vector<Bg3Finding>>(std::string_view text)> bg3_inspect;
  // The Fabric mods-directory stage; `install_status_sql` is the derived
  // install status expression the diagnosis runs with.
  std::function<Result<std::shared_ptr<const AnalyzerEvidence>>(
      const db::Db& db, const Context& context, const FabricStartup* slot, const runtime::CancellationToken& cancel,
      const Analyzers::EmitChunk& emit_chunk, std::string_view install_status_sql)>
      fabric_disk;
};

// The analyzers made of registered hooks.
std::shared_ptr<const Analyzers> hooked_analyzers(AnalyzerHooks hooks, std::string install_status_sql);

}  // namespace tvl::diagnostics
