#include "daemon/gateway/turn_driver.hpp"

#include "common/text.hpp"

namespace ov::gateway {

DResult<std::optional<CloudGatewayTurnOutcome>> process_cloud_gateway_turn_once(
    const CloudSyncConfig&, const std::string&, const std::string&, const std::string&, Seconds) {
  return std::optional<CloudGatewayTurnOutcome>{};
}

namespace {

std::optional<std::string> unicode_env(const EnvLookup& env, const char* name) {
  auto value = env(name);
  if (value && !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// A u16 in decimal with at most one leading "+", nothing else.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

RunsApiSettings read_runs_api_settings(const EnvLookup& env) {
  std::string url = unicode_env(env, kOstrelApiServerUrlEnv).value_or(kDefaultOstrelApiServerUrl);
  while (!url.empty() && url.back() == '/') url.pop_back();
  std::uint16_t port = kDefaultOstrelApiServerPort;
  if (auto text = unicode_env(env, kOstrelApiServerPortEnv)) port = parse_port(*text).value_or(port);
  return RunsApiSettings{url + ":" + std::to_string(port),
                         unicode_env(env, kOstrelApiServerKeyEnv).value_or(kDefaultOstrelApiServerKey)};
}

std::vector<std::string> split_answer_into_chunks(std::string_view answer, std::size_t max_bytes) {
  std::vector<std::string> pieces;
  while (!answer.empty()) {
    std::size_t end = std::min(max_bytes, answer.size());
    if (end < answer.size()) {
      std::size_t back = end;
      // Back off to the start of the character that the cut would split.
      while (back > 0 && (static_cast<unsigned char>(answer[back]) & 0xC0) == 0x80) --back;
      if (back > 0) end = back;
    }
    pieces.emplace_back(answer.substr(0, end));
    answer.remove_prefix(end);
  }
  return pieces;
}

}  // namespace ov::gateway
