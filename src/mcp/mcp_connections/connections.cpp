// The MCP connection registry: slots, starts, revokes, plugin
// invalidation and the start-up restoration.

#include <mutex>
#include <optional>
#include <thread>

#include "files/transaction/write_lock.h"
#include "mcp/mcp_connections/connections.h"
#include "mcp/mcp_connections/connections_impl.h"
#include "platform/logging/logging.h"

namespace tvl::mcp::mcp_connections {

namespace {

constexpr std::string_view kLogTarget = "tvl::mcp";
constexpr std::string_view kLocalId = "tvl_local";
using Registry = agent::tools::ToolRegistry;
using Kind = StartOrigin::Kind;

// One answer for each way an attachment can miss: no slot, a slot that is still starting, or a
// connection opened with a different configuration.
AppError attached_conflict() {
  return AppError::conflict("连接已停止、启动失败或配置已更改。请在「设置 → 工具」中检查 MarkItDown 状态后重试。");
}

}  // namespace

void json_write(json::Writer& w, const ConnectionInfo& info) {
  w.begin_object().field("serverId", info.server_id).field("tools", info.tools).end_object();
}

// Gives the configuration the slot was opened with, which may differ from the stored row by now.
// The reference points into the slot, so it must not be used after the slot is moved or erased.
const client::ServerConfig& slot_config(const Slot& slot) {
  if (const auto* s = std::get_if<Starting>(&slot)) return s->config;
  return std::get<Connected>(slot).client.config();
}

// Expects a slot already taken out of the map. A starting slot is only cancelled, because its own
// start call holds the client and cleans it up. A connected one loses its tools before its session
// stops, so no registered tool is left pointing at a stopped session. The client comes back so
// that the caller can wait for the disconnect after giving up the registry lock.
std::optional<client::McpClient> revoke_slot(Slot slot, const Registry& registry) {
  if (auto* s = std::get_if<Starting>(&slot)) {
    s->cancel.cancel();
    return std::nullopt;
  }
  auto& c = std::get<Connected>(slot);
  registry.unregister(c.tools);
  c.client.session()->stop();
  return std::move(c.client);
}

McpConnections::McpConnections(std::shared_ptr<const client::ServerTable> servers, RegistryOptions options)
    : state_(std::make_shared<State>()), servers_(std::move(servers)), options_(std::move(options)) {}

std::vector<ConnectionInfo> McpConnections::list() const {
  std::lock_guard lock(state_->mu);
  std::vector<ConnectionInfo> out;
  for (const auto& [id, slot] : state_->slots)
    if (const auto* c = std::get_if<Connected>(&slot)) out.push_back({id, c->tools});
  return out;
}

// Call it under the registry lock, since `slot` points into the map. A null slot is accepted and
// gives the conflict error.
Result<std::pair<ConnectionInfo, client::McpClient>> McpConnections::attached(const Slot* slot,
                                                                             const client::ServerConfig& config) {
  const auto* c = slot ? std::get_if<Connected>(slot) : nullptr;
  if (!c || !c->client.config().same_connection_config(config)) return std::unexpected(attached_conflict());
  return std::pair{ConnectionInfo{config.id, c->tools}, c->client};
}

// Decides under the registry lock whether to refuse, hand back a live connection, join a start in
// progress or claim the id with a Starting slot. The slow part, connecting or waiting, then runs
// with the lock released, so other servers can be listed, started or revoked meanwhile.
Result<std::pair<ConnectionInfo, client::McpClient>> McpConnections::start(const settings::Settings& settings,
                                                                          const Registry& registry,
                                                                          client::ServerConfig expected,
                                                                          StartOrigin origin) const {
  const bool attachment = origin.kind == Kind::Attachment;
  // The child token ends this start when the caller cancels, and it is also what a revoke cancels
  // through the slot. Comparing it tells this start's slot from a later one under the same id.
  runtime::CancellationToken cancel = origin.caller.child();
  if (cancel.is_cancelled()) return std::unexpected(AppError::cancelled());
  runtime::CancellationToken done;
  // Whatever way this start ends, joined starts wake up, and a Starting
  // slot it left behind (its own, matched by its token) goes with it.
  struct Guard {
    State* state;
    std::string id;
    runtime::CancellationToken cancel, done;
    // The slot goes before `done` fires, so a joined start that wakes and looks again never finds
    // this start's leftover. The guard is declared outside the locked block below: an early return
    // there releases the registry lock first, and taking it again here cannot deadlock.
    ~Guard() {
      {
        std::lock_guard lock(state->mu);
        auto it = state->slots.find(id);
        if (it != state->slots.end())
          if (const auto* s = std::get_if<Starting>(&it->second); s && s->cancel == cancel) state->slots.erase(it);
      }
      done.cancel();
    }
  } guard{state_.get(), expected.id, cancel, done};

  std::optional<client::ConnectionConsent> consent;
  std::optional<client::McpClient> stale;
  std::optional<std::pair<runtime::CancellationToken, runtime::CancellationToken>> join;
  std::optional<Result<std::pair<ConnectionInfo, client::McpClient>>> early;
  {
    std::optional<transaction::WriteGuard> write;
    // The write lock is taken before the registry lock, as in `finish_start`; reversing the order
    // in one of the two places could deadlock them.
    if (expected.plugin_slug) write.emplace(transaction::write_lock());
    std::lock_guard lock(state_->mu);
    auto it = state_->slots.find(expected.id);
    // A connection that ended by itself (its child exited, a frame
    // overflowed) no longer blocks a new start: it is revoked here.
    if (it != state_->slots.end())
      if (auto* c = std::get_if<Connected>(&it->second); c && c->client.is_closed()) {
        Slot slot = std::move(it->second);
        state_->slots.erase(it);
        // Only the revoke happens under the lock; waiting for the old client comes later.
        // Resetting `it` then sends this call down the branch for a fresh start.
        stale = revoke_slot(std::move(slot), registry);
        it = state_->slots.end();
      }
    if (it != state_->slots.end()) {
      if (!attachment) return std::unexpected(AppError::conflict("MCP 正在启动或已连接"));
      if (std::holds_alternative<Connected>(it->second)) {
        early = attached(&it->second, expected);
      } else {
        const auto& s = std::get<Starting>(it->second);
        // The tokens are copied because the slot may be gone as soon as the lock is released.
        join.emplace(s.cancel, s.done);
      }
    } else {
      auto stored = servers_->get(expected.id);
      if (!stored) return std::unexpected(stored.error());
      bool enable = false;
      // A user-confirmed start may turn on a disabled package row. The local copy is switched
      // first so that the comparison sees equal `enabled` values, and the table is written only
      // once consent is granted. That write clears any remembered digest, which `finish_start`
      // stores anew on success.
      if (origin.kind == Kind::UserConfirmed && stored->plugin_slug && !stored->enabled && expected.enabled) {
        stored->enabled = true;
        enable = true;
      }
      if (!stored->same_connection_config(expected))
        return std::unexpected(AppError::conflict("配置已变化，请重新确认完整连接配置"));
      // Restores and attachments have nobody to ask, so they need the remembered digest. The other
      // kinds count as confirmed, but the unsandboxed stdio permission is passed on only for a
      // user-confirmed start that accepts it.
      auto got = origin.kind == Kind::Restore || attachment
                     ? client::ConnectionConsent::from_remembered(*servers_, expected)
                     : client::ConnectionConsent::after_user_confirmation(
                           *servers_, expected, origin.kind == Kind::UserConfirmed && origin.accepts_unsandboxed_stdio);
      if (!got) return std::unexpected(got.error());
      consent.emplace(std::move(*got));
      if (enable)
        if (auto e = servers_->set_enabled(expected.id, true); !e) return std::unexpected(e.error());
      // The id is claimed under the same lock hold that found it free, so two starts cannot both
      // connect. The first field marks a start resting on remembered consent, which
      // `invalidate_plugin` checks again.
      state_->slots.emplace(expected.id,
                            Starting{origin.kind == Kind::Restore || attachment, expected, cancel, done});
    }
  }
  // Failing to reap the old connection is logged and does not stop the new start.
  if (stale)
    if (auto r = stale->disconnect_and_wait(); !r)
      TVL_WARN(kLogTarget, {{"server_id", expected.id}, {"error", r.error().detail()}}, "could not reap a closed MCP connection");

  Result<std::pair<ConnectionInfo, client::McpClient>> result = std::unexpected(AppError::cancelled());
  if (early) {
    result = std::move(*early);
  } else if (join) {
    // Wait for the other start: our cancellation, then its, then its end.
    runtime::CancellationToken any;
    // Three tokens feed one, so a single wait covers them all. The registrations must stay in
    // scope until that wait returns.
    auto r1 = cancel.on_cancel([any] { any.cancel(); });
    auto r2 = join->first.on_cancel([any] { any.cancel(); });
    auto r3 = join->second.on_cancel([any] { any.cancel(); });
    any.wait_for(std::chrono::milliseconds::max());
    // The other start fires `done` however it ends, so waking up does not mean success.
    // Cancellation is tested first, and only then is the slot looked up afresh; a failed start has
    // left none, which gives the conflict error.
    if (cancel.is_cancelled() || join->first.is_cancelled()) {
      result = std::unexpected(AppError::cancelled());
    } else {
      std::lock_guard lock(state_->mu);
      auto it = state_->slots.find(expected.id);
      result = attached(it == state_->slots.end() ? nullptr : &it->second, expected);
    }
  } else {
    // `consent` is set here: `early` and `join` are both empty only on the path that claimed the
    // slot.
    result = finish_start(settings, registry, expected, *consent, origin, cancel);
  }
  // An attachment never asks: a refused start is a failure there, which the
  // converter's caller tells under its own key with this text as the detail.
  if (attachment && !result && result.error().kind() == error::Kind::Denied)
    result = std::unexpected(AppError::other(result.error().detail()));
  return result;
}

// Carries a claimed start to its end: connect and list tools unlocked, commit under the registry
// lock, then disconnect whatever could not be committed, unlocked again.
Result<std::pair<ConnectionInfo, client::McpClient>> McpConnections::finish_start(
    const settings::Settings& settings, const Registry& registry, const client::ServerConfig& expected,
    const client::ConnectionConsent& consent, const StartOrigin& origin, const runtime::CancellationToken& cancel) const {
  // Phase A: connect and list, with no registry lock held.
  std::optional<client::McpClient> client;
  std::vector<agent::tools::SharedTool> tools;
  std::optional<AppError> failure;
  {
    auto connected = client::McpClient::connect(consent, servers_, settings, expected.id, options_.connect, cancel);
    if (!connected) {
      failure = connected.error();
    } else {
      client.emplace(std::move(*connected));
      auto lock = client->lock_operation(cancel);
      if (!lock) {
        failure = lock.error();
      } else {
        Result<std::vector<client::McpTool>> listed = std::unexpected(AppError::cancelled());
        if (!cancel.is_cancelled()) {
          if (auto current = client->ensure_current(); !current) {
            listed = std::unexpected(current.error());
          } else {
            listed = client->discover_tools(cancel);
          }
        }
        if (listed) {
          lock->release();
          tools = bridge::agent_tools(*client, std::move(*listed), options_.maker_download);
        } else {
          // The session stops before the operation lock is released, so whoever gets the lock next
          // meets a stopped session.
          client->session()->stop();
          lock->release();
          failure = listed.error();
        }
      }
      if (failure) {
        // An error from the disconnect replaces the earlier one. Clearing the client leaves the
        // commit phase nothing more to disconnect.
        if (auto d = client->disconnect_and_wait(); !d) failure = d.error();
        client.reset();
      }
    }
  }

  // Phase B: commit, nothing in it waits on the network.
  std::optional<client::McpClient> kept;
  Result<std::pair<ConnectionInfo, client::McpClient>> result = std::unexpected(AppError::cancelled());
  {
    std::optional<transaction::WriteGuard> write;
    if (expected.plugin_slug) write.emplace(transaction::write_lock());
    std::lock_guard lock(state_->mu);
    auto it = state_->slots.find(expected.id);
    // The slot may have been revoked during phase A and the id claimed by another start, so only a
    // slot carrying this token is erased.
    const bool own = it != state_->slots.end() && std::holds_alternative<Starting>(it->second) &&
                     std::get<Starting>(it->second).cancel == cancel;
    if (own) state_->slots.erase(it);
    // Revoking removes the slot and cancels its token under this same lock, so a start that gets
    // past this test has not been revoked. Cancellation also outranks a failure from phase A.
    if (cancel.is_cancelled()) {
      kept = std::move(client);
      result = std::unexpected(AppError::cancelled());
    } else {
      if (failure) {
        result = std::unexpected(*failure);
      } else {
        std::vector<std::string> names;
        for (const auto& t : tools) names.push_back(t->definition().name);
        // The order matters. Configuration and remembered consent are checked again because either
        // may have changed while phase A ran unlocked. The digest is stored last, so a start whose
        // tools could not be registered is not remembered, and if storing fails the tools are
        // taken out again.
        auto commit = [&]() -> Result<void> {
          TVL_TRY(client->ensure_current());
          if (origin.kind == Kind::Restore || origin.kind == Kind::Attachment)
            TVL_TRY(client::ConnectionConsent::from_remembered(*servers_, expected));
          TVL_TRY(registry.register_batch(tools));
          if (origin.kind == Kind::UserConfirmed)
            if (auto r = servers_->remember_start(expected); !r) {
              registry.unregister(names);
              return std::unexpected(r.error());
            }
          return {};
        };
        if (auto committed = commit(); !committed) {
          kept = std::move(client);
          result = std::unexpected(committed.error());
        } else {
          // The slot appears under the same lock hold that registered the tools, so `list` and
          // `revoke` never see one without the other.
          state_->slots.insert_or_assign(expected.id, Connected{*client, names});
          result = std::pair{ConnectionInfo{expected.id, names}, *client};
        }
      }
    }
  }

  // Phase C: clean up what a failed commit kept.
  if (kept)
    if (auto d = kept->disconnect_and_wait(); !d) result = std::unexpected(d.error());
  return result;
}

Result<ConnectionInfo> McpConnections::connect(const settings::Settings& settings, const Registry& registry,
                                               client::ServerConfig expected, bool accepts,
                                               const runtime::CancellationToken& quit) const {
  // The desktop's own connection follows the local server's start and stop.
  if (expected.id == kLocalId) return std::unexpected(AppError::denied("请使用本地工具的启动和停止控件"));
  auto started = TVL_TRY(start(settings, registry, std::move(expected), StartOrigin::user_confirmed(accepts, quit)));
  return std::move(started.first);
}

// The action runs under the registry lock, where `start` also reads the row, so no start can slip
// in between the table change and the slot's removal. Keep leaves the connection alone and Retire
// removes it; without an action the slot is simply retired.
Result<void> McpConnections::revoke(std::string_view id, const TableAction& action, const Registry& registry) const {
  std::optional<client::McpClient> client;
  Result<TableChange> acted = TableChange::Retire;
  {
    std::lock_guard lock(state_->mu);
    if (action) acted = action();
    if (acted && *acted == TableChange::Keep) return {};
    auto it = state_->slots.find(id);
    // A denial spares a package's connection. After other errors the slot is still removed, so a
    // database failure while forgetting consent does not keep the server running.
    if (!acted && acted.error().kind() == error::Kind::Denied && it != state_->slots.end() &&
        slot_config(it->second).plugin_slug)
      return std::unexpected(acted.error());
    if (it != state_->slots.end()) {
      Slot slot = std::move(it->second);
      state_->slots.erase(it);
      client = revoke_slot(std::move(slot), registry);
    }
  }
  Result<void> disconnected = client ? client->disconnect_and_wait() : Result<void>();
  // The action's error takes precedence over one from the disconnect.
  if (!acted) return std::unexpected(acted.error());
  return disconnected;
}

// An empty action stays empty, which makes this a plain revoke. The wrapper may capture by
// reference because it is called before `revoke` returns.
Result<void> McpConnections::revoke(std::string_view id, const RetiringAction& action, const Registry& registry) const {
  TableAction retiring;
  if (action)
    retiring = [&action]() -> Result<TableChange> {
      TVL_TRY(action());
      return TableChange::Retire;
    };
  return revoke(id, retiring, registry);
}

Result<void> McpConnections::disconnect(const Registry& registry, std::string_view id) const {
  auto servers = servers_;
  std::string key(id);
  // Forgetting the consent also takes the server out of the next start-up restoration.
  return revoke(id, [servers, key] { return servers->forget_start(key); }, registry);
}

Result<void> McpConnections::disconnect_local(const Registry& registry) const {
  auto servers = servers_;
  return revoke(kLocalId, [servers]() -> Result<void> {
    auto removed = servers->remove(kLocalId);
    // A row that is already gone counts as success, so the call can be repeated.
    if (!removed && removed.error().kind() == error::Kind::NotFound) return {};
    return removed;
  }, registry);
}

void McpConnections::invalidate_plugin(const Registry& registry, std::string_view slug) const {
  std::lock_guard lock(state_->mu);
  // Ids are collected first and erased afterwards, because erasing during the loop would
  // invalidate its iterator.
  std::vector<std::string> selected;
  for (const auto& [id, slot] : state_->slots) {
    const auto& config = slot_config(slot);
    if (!config.plugin_slug || *config.plugin_slug != slug) continue;
    auto stored = servers_->get(id);
    // A failed read counts as no longer valid. A disabled package is caught by `enabled`, which
    // the table reports as false for it.
    if (!stored || !stored->enabled || !stored->same_connection_config(config)) {
      selected.push_back(id);
      continue;
    }
    // A start the user has just confirmed stores its digest only at commit, so demanding one now
    // would cancel it wrongly.
    if (const auto* s = std::get_if<Starting>(&slot); s && !s->remembered) continue;
    if (!client::ConnectionConsent::from_remembered(*servers_, config)) selected.push_back(id);
  }
  for (const auto& id : selected) {
    // The lookup cannot miss, as the lock has been held since the ids were collected.
    auto it = state_->slots.find(id);
    Slot slot = std::move(it->second);
    state_->slots.erase(it);
    (void)revoke_slot(std::move(slot), registry);
  }
}

Result<ConnectionInfo> McpConnections::restore(const settings::Settings& settings, const Registry& registry,
                                               std::string_view id) const {
  // `start` reads the row again under its lock, so a change made after this read ends in a
  // conflict and not in a start with old settings.
  auto stored = TVL_TRY(servers_->get(id));
  auto started = TVL_TRY(start(settings, registry, std::move(stored), StartOrigin::restore()));
  return std::move(started.first);
}

// Blocks until every worker has finished, which keeps the captured references valid. One server's
// failure is logged and the rest go on. Cancelling `stop` ends the claiming of ids and also
// cancels starts under way.
void McpConnections::restore_requested(const settings::Settings& settings, const Registry& registry,
                                       const std::function<void()>& progress,
                                       const runtime::CancellationToken& stop) const {
  auto ids = servers_->startup_requests();
  if (!ids) {
    TVL_WARN(kLogTarget, {{"error", ids.error().detail()}}, "could not read MCP startup preferences");
    return;
  }
  // At most four starts run at once. A worker takes the next id and reads
  // its stored configuration under one lock, so that servers are tried in id
  // order however the starts before them go; the starts themselves overlap.
  std::mutex claim;
  std::size_t next = 0;
  auto work = [&] {
    while (true) {
      std::string id;
      std::optional<Result<client::ServerConfig>> stored;
      {
        std::lock_guard lock(claim);
        if (next >= ids->size() || stop.is_cancelled()) return;
        id = (*ids)[next++];
        stored.emplace(servers_->get(id));
      }
      auto started = [&]() -> Result<void> {
        // A row that could not be read fails here, so it is logged like a failed start.
        auto config = TVL_TRY(std::move(*stored));
        TVL_TRY(start(settings, registry, std::move(config), StartOrigin::restore(stop)));
        return {};
      }();
      if (!started)
        TVL_WARN(kLogTarget, {{"server_id", id}, {"error", started.error().detail()}},
                 "could not restore MCP connection");
      // Runs on the worker threads after each attempt, successful or not, so calls may overlap and
      // the callback must allow for that.
      if (progress) progress();
    }
  };
  std::vector<std::thread> workers;
  // Two ids get two workers, nine get four that share the remaining five, and an empty list starts
  // none.
  for (std::size_t w = 0; w < std::min<std::size_t>(4, ids->size()); ++w) workers.emplace_back(work);
  for (auto& t : workers) t.join();
}

}  // namespace tvl::mcp::mcp_connections
