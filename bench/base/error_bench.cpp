// modules: error
// Presentation runs on every failed IPC command and every scan warning.
#include "base/error/error.h"

#include <benchmark/benchmark.h>

static void BM_PresentRekeyed(benchmark::State& state) {
  auto e = tvl::AppError::conflict("计划状态已变化，请刷新后重试");
  for (auto _ : state) benchmark::DoNotOptimize(e.to_ipc_json());
}
BENCHMARK(BM_PresentRekeyed);

static void BM_PresentGeneric(benchmark::State& state) {
  auto e = tvl::AppError::not_found("/home/user/games/some/long/path/to/a/file.esp");
  for (auto _ : state) benchmark::DoNotOptimize(e.to_ipc_json());
}
BENCHMARK(BM_PresentGeneric);
