/*
 * Lets a test run download_mod against a local TLS server, with no outside host involved. SetUp
 * fills in a network whose resolver maps one host name to loopback and which is given the file
 * server's own CA file, then builds the tasks object from it. A test stores a resolved file, puts
 * the returned id into the download arguments, and the callable handed to download_mod exchanges
 * that id for the file. Events pass through the emitter into the recording sink. The resolution
 * store and the sink each guard their state with a mutex, so worker threads and the test can use
 * them at once.
 */
#pragma once
// A data folder with a real database and file engine, a TLS file server on
// 127.0.0.1 reached under a name of a top-level domain that does not exist
// through the resolver seam, the resolutions the run takes from, and a sink
// that keeps every event the run emits.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine_fixture.h"
#include "http_server.h"
#include "base/paths/paths.h"
#include "mods/artifacts/catalog.h"
#include "mods/download_tasks/tasks.h"
#include "platform/events/events.h"
#include "platform/util/util.h"
#include "result_matchers.h"
#include "rows.h"
#include "test_support.h"

namespace tvl::download_tasks::test_fixture {

inline constexpr std::string_view kHost = "files.mods.tvltest";

// Stands in for the shared source resolutions: an id is taken once.
class FakeResolutions {
 public:
  std::string add(sources::ResolvedMod file) {
    const auto id = util::random_uuid();
    std::lock_guard lock(mu_);
    entries_.emplace(id, std::move(file));
    return id;
  }
  bool holds(const std::string& id) {
    std::lock_guard lock(mu_);
    return entries_.contains(id);
  }
  // The callable holds a bare pointer to this object, which must outlive it. Find, move and erase
  // happen under one lock, so when two threads present the same id one gets the file and the other
  // gets Denied.
  TakeResolution take() {
    return [this](std::string_view id) -> Result<sources::ResolvedMod> {
      std::lock_guard lock(mu_);
      auto it = entries_.find(std::string(id));
      if (it == entries_.end()) return fail(AppError::denied("下载解析 ID 不可用，请从来源重新解析版本"));
      auto file = std::move(it->second);
      entries_.erase(it);
      return file;
    };
  }

 private:
  std::mutex mu_;
  std::map<std::string, sources::ResolvedMod> entries_;
};

class RecordingSink : public events::Sink {
 public:
  void deliver(const std::string& name, const std::string& payload) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(name, payload);
  }
  // Returns a copy made under the lock, so a test can walk the list while further events are still
  // being delivered.
  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_;
};

class TasksTest : public test::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    net.runtime = &env_.runtime();
    // Admits IPv4 loopback alone: 0x7f000001 >> 24 is 127 and passes, while an address that is not
    // IPv4 gives a null pointer and is refused.
    net.admit = [](const url::IpAddress& a) {
      const auto* v4 = std::get_if<url::Ipv4Address>(&a);
      return v4 && (v4->value >> 24) == 127;
    };
    net.system_resolver = [](const std::string& host, std::uint16_t) -> Result<std::vector<url::IpAddress>> {
      if (host == kHost) return std::vector<url::IpAddress>{url::IpAddress(url::Ipv4Address{0x7f000001})};
      return fail(AppError::other("no such host"));
    };
    net.test_ca_file = files.ca_file();
    // Built last because net must already hold its runtime, resolver, address filter and CA file
    // when the tasks are constructed from it.
    tasks.emplace(net);
  }

  std::string url_of(std::string_view path) const { return fmt::format("https://{}:{}{}", kHost, files.port(), path); }

  // A resolved file served at `path`.
  sources::ResolvedMod resolved(std::string_view path, std::string_view filename = "mod.zip") const {
    sources::ResolvedMod m;
    m.source_id = "modrinth";
    m.project_id = "proj";
    m.version_id = "ver";
    m.name = "Cool Mod";
    m.version = "1.0";
    m.file_name = std::string(filename);
    m.download_url = url_of(path);
    return m;
  }

  static ClassificationInput for_game(std::string id) {
    ClassificationInput c;
    c.game_id = std::move(id);
    return c;
  }

  DownloadModArgs download_args(std::string task_id, std::string resolution_id,
                                std::optional<ClassificationInput> classification = for_game("game_1")) const {
    DownloadModArgs a;
    a.task_id = std::move(task_id);
    a.resolution_id = std::move(resolution_id);
    a.classification = std::move(classification);
    return a;
  }

  Result<LibraryDownloadReceipt> download(const DownloadModArgs& args) {
    return download_mod(*tasks, engine(), resolutions.take(), emitter, args);
  }

  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  // Initialised from sink, so sink has to stay declared above it.
  events::Emitter emitter{sink};
  FakeResolutions resolutions;
  test::HttpServer files{test::HttpServer::Options{.tls = true, .tls_names = {std::string(kHost)}}};
  sources::http::download_dns::Network net;
  // Empty until SetUp runs. Being declared last, it is destroyed first, while the network, the
  // file server, the resolutions and the emitter still exist.
  std::optional<DownloadTasks> tasks;
};

}  // namespace tvl::download_tasks::test_fixture
