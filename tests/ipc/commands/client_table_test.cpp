// The window's command client (web/src/ipc/commands.ts) against the core's
// command table as the dispatcher registers it: every registered command
// has its client function, and every client function names a command that
// is registered or is still to come.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "ipc/commands/command_table.h"
#include "ipc/commands/commands.h"
#include "table_names.h"
#include "test_support.h"

namespace tvl::commands {
namespace {

using table::kNotYetRegistered;

struct ClientFunction {
  std::string name;     // the exported function
  std::string invokes;  // the command name its body sends
};

std::vector<ClientFunction> client_functions() {
  const std::string text = test::read_file(test::source_dir() / "web" / "src" / "ipc" / "commands.ts");
  // export function NAME(...): Promise<...> {\n  return invoke('NAME'...
  static const std::regex fn(R"(export function (\w+)\([\s\S]*?\{\s*return invoke(?:Bytes)?\('([^']*)')");
  std::vector<ClientFunction> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), fn); it != std::sregex_iterator(); ++it)
    out.push_back({(*it)[1].str(), (*it)[2].str()});
  return out;
}

TEST(ClientTable, EveryRegisteredCommandHasItsClientFunction) {
  Dispatcher dispatcher(std::make_shared<StateRegistry>(), nullptr, nullptr);
  register_commands(dispatcher);
  const auto functions = client_functions();
  ASSERT_FALSE(functions.empty()) << "no client function found";

  std::set<std::string> client;
  for (const auto& f : functions) {
    EXPECT_EQ(f.name, f.invokes) << "a client function sends another command's name";
    EXPECT_TRUE(client.insert(f.name).second) << f.name << " is defined twice";
  }
  const auto registered_list = dispatcher.names();
  const std::set<std::string> registered(registered_list.begin(), registered_list.end());
  for (const auto& name : registered) EXPECT_TRUE(client.contains(name)) << name << " has no client function";
  for (const auto& name : client)
    EXPECT_TRUE(registered.contains(name) || kNotYetRegistered.contains(name))
        << name << " is neither registered nor listed as still to come";
  for (const auto& name : kNotYetRegistered) {
    EXPECT_FALSE(registered.contains(name)) << name << " is registered now: take it off kNotYetRegistered";
    EXPECT_TRUE(client.contains(name)) << name << " is listed but the client has no function for it";
  }
}

}  // namespace
}  // namespace tvl::commands
