// Small builders shared by the provider tests: a provider entry, and a file written with
// its parent directories.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "daemon/agent_config/mcp_fixture.hpp"
#include "daemon/agent_config/provider_state.hpp"

namespace ov::agent_config::test_samples {

inline ProviderConfigEntry provider_entry(std::string kind, ProviderSettings settings = {},
                                          ProviderSettings secrets = {}, std::string default_model = "") {
  ProviderConfigEntry e;
  e.kind = std::move(kind);
  e.settings = std::move(settings);
  e.secrets = std::move(secrets);
  e.default_model = std::move(default_model);
  return e;
}

using test::write_text;

}  // namespace ov::agent_config::test_samples
