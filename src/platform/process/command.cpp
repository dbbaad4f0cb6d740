/*
 * Collects the settings for a program to start, and turns them into the child's environment list,
 * a printable exit status and a timeout test. The builder calls only store values and check
 * nothing. Variable changes gather in one map, which environment() merges with this process's
 * variables afresh on each call.
 */
#include <fmt/format.h>
#include <string.h>
#include <unistd.h>

#include "platform/process/process.h"

namespace tvl::process {

Command::Command(std::filesystem::path program) : program_(std::move(program)) {}

Command& Command::arg(std::string value) {
  args_.push_back(std::move(value));
  return *this;
}

Command& Command::args(std::vector<std::string> values) {
  for (auto& v : values) args_.push_back(std::move(v));
  return *this;
}

Command& Command::arg0(std::string value) {
  arg0_ = std::move(value);
  return *this;
}

Command& Command::current_dir(std::filesystem::path dir) {
  cwd_ = std::move(dir);
  return *this;
}

Command& Command::env(std::string name, std::string value) {
  env_[std::move(name)] = std::move(value);
  return *this;
}

Command& Command::env_remove(std::string name) {
  // Stores an empty value instead of erasing the key, because environment() needs the name present
  // to hold back the inherited variable.
  env_[std::move(name)] = std::nullopt;
  return *this;
}

Command& Command::env_clear() {
  env_clear_ = true;
  return *this;
}

Command& Command::set_stdin(Stdio mode) {
  stdin_ = mode;
  return *this;
}
Command& Command::set_stdout(Stdio mode) {
  stdout_ = mode;
  return *this;
}
Command& Command::set_stderr(Stdio mode) {
  stderr_ = mode;
  return *this;
}

Command& Command::new_process_group(bool on) {
  new_group_ = on;
  return *this;
}

Command& Command::kill_group_on_exit(bool on) {
  kill_group_on_exit_ = on;
  return *this;
}

Command& Command::search_path(bool on) {
  search_path_ = on;
  return *this;
}

std::vector<std::string> Command::environment() const {
  std::vector<std::string> out;
  if (!env_clear_) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string_view entry(*e);
      // An entry without '=' counts as a name in full, since substr accepts npos.
      auto name = entry.substr(0, entry.find('='));
      // Skips names that are set as well as removed; otherwise overriding an inherited PATH would
      // list it twice.
      if (env_.contains(std::string(name))) continue;
      out.emplace_back(entry);
    }
  }
  for (const auto& [name, value] : env_)
    if (value) out.push_back(name + "=" + *value);
  return out;
}

std::string ExitStatus::text() const {
  if (!by_signal_) return fmt::format("exit status: {}", value_);
  std::string s = fmt::format("signal: {}", value_);
  // Signals without an abbreviation, such as real-time ones, give null and keep just the number.
  if (const char* abbrev = ::sigabbrev_np(value_)) s += fmt::format(" (SIG{})", abbrev);
  if (core_) s += " (core dumped)";
  return s;
}

bool is_timeout(const AppError& error) {
  const auto* io = error.io_error();
  return error.is(error::Kind::Io) && io != nullptr && io->code == std::errc::timed_out;
}

}  // namespace tvl::process
