/*
 * Builds CliArgs from environment variables and then from command-line arguments, driven by one
 * table, kOptions, that maps each option name to an optional variable, a parsing kind and a member
 * pointer. parse_from applies every table entry's variable first, so an argument naming the same
 * option replaces it; parse wraps argv and the real environment around it. Every value goes
 * through apply_value, which drops text that is not valid UTF-8 and then trims or parses it by
 * kind. The argv indices of access-key values are kept so that scrub_access_key, called after
 * parsing, can zero them and remove the variable.
 */
#include "daemon/core/cli_args.hpp"

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <variant>

#include "common/text.hpp"
#include "daemon/core/config.hpp"

namespace ov {
namespace {

// An optional "+" and one or more decimal digits that fit in 64 bits; nothing else.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  // The "+" goes first, so "+" alone becomes empty and is rejected; "-5" and " 5" fail the digit
  // check below.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Rejects a digit that would push v past UINT64_MAX: with v = 1844674407370955161, d = 6 gives
    // (max - 6) / 10 = 1844674407370955160 < v and fails, while d = 5 gives 1844674407370955161,
    // passes, and yields exactly UINT64_MAX.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// ---- the option table -----------------------------------------------------------------

enum class Kind {
  // Flag entries hold a FlagField, Number entries a NumberField and every other kind a TextField;
  // the std::get calls below rely on that pairing and throw std::bad_variant_access if a table
  // entry breaks it.
  Flag,
  Text,              // taken unchanged
  Trimmed,           // trimmed, unset when empty
  TrimmedKeepEmpty,  // trimmed, an empty result stays set
  BaseUrl,           // trimmed, trailing "/" removed, unset when empty
  Number,
};

using FlagField = bool CliArgs::*;
using TextField = std::optional<std::string> CliArgs::*;
using NumberField = std::optional<std::uint64_t> CliArgs::*;

struct OptionSpec {
  std::string_view name;
  const char* env;  // nullptr: no variable
  Kind kind;
  std::variant<FlagField, TextField, NumberField> field;
};

// Environment variables are read in this table's order.
const OptionSpec kOptions[] = {
    {"--once", nullptr, Kind::Flag, &CliArgs::once},
    {"--service-update-handoff", nullptr, Kind::Flag, &CliArgs::service_update_handoff},
    {"--service-update-handoff-unit", nullptr, Kind::TrimmedKeepEmpty, &CliArgs::service_update_handoff_unit},
    {"--service-update-handoff-target", nullptr, Kind::Text, &CliArgs::service_update_handoff_target},
    {"--service-update-handoff-backup", nullptr, Kind::Text, &CliArgs::service_update_handoff_backup},
    {"--runtime-cleanup-handoff", nullptr, Kind::Flag, &CliArgs::runtime_cleanup_handoff},
    {"--state-path", nullptr, Kind::Text, &CliArgs::state_path},
    {"--history-path", "YELT_OSTREL_HEALTH_HISTORY_PATH", Kind::Text, &CliArgs::history_path},
    {"--systemctl-bin", "YELT_OSTREL_SYSTEMCTL_BIN", Kind::Text, &CliArgs::systemctl_bin},
    {"--systemd-run-bin", "YELT_OSTREL_SYSTEMD_RUN_BIN", Kind::Text, &CliArgs::systemd_run_bin},
    {"--daemon-binary-path", "YELT_OSTREL_DAEMON_BINARY_PATH", Kind::Text, &CliArgs::daemon_binary_path},
    {"--local-api-binary-path", "YELT_OSTREL_LOCAL_API_BINARY_PATH", Kind::Text, &CliArgs::local_api_binary_path},
    {"--ble-binary-path", "YELT_OSTREL_BLE_BINARY_PATH", Kind::Text, &CliArgs::ble_binary_path},
    {"--local-discovery-helper-path", "YELT_OSTREL_LOCAL_DISCOVERY_HELPER_PATH", Kind::Text,
     &CliArgs::local_discovery_helper_path},
    {"--setup-ui-root", "YELT_OSTREL_SETUP_UI_ROOT", Kind::Text, &CliArgs::setup_ui_root},
    {"--setup-ui-nginx-config-path", "YELT_OSTREL_SETUP_UI_NGINX_CONFIG_PATH", Kind::Text,
     &CliArgs::setup_ui_nginx_config_path},
    {"--setup-root", "YELT_OSTREL_SETUP_ROOT", Kind::Text, &CliArgs::setup_root},
    {"--network-probe-target", "YELT_OSTREL_NETWORK_PROBE_TARGET", Kind::Trimmed, &CliArgs::network_probe_target},
    {"--network-probe-timeout-seconds", "YELT_OSTREL_NETWORK_PROBE_TIMEOUT_SECONDS", Kind::Number,
     &CliArgs::network_probe_timeout_seconds},
    {"--cloud-api-base-url", "YELT_CLOUD_API_BASE_URL", Kind::BaseUrl, &CliArgs::cloud_api_base_url},
    {"--cloud-prototype-access-key", kAccessKeyEnv, Kind::Trimmed, &CliArgs::cloud_prototype_access_key},
    {"--cloud-state-path", "YELT_OSTREL_CLOUD_STATE_PATH", Kind::Text, &CliArgs::cloud_state_path},
    {"--cloud-outbox-path", "YELT_OSTREL_CLOUD_OUTBOX_PATH", Kind::Text, &CliArgs::cloud_outbox_path},
    {"--cloud-timeout-seconds", "YELT_OSTREL_CLOUD_TIMEOUT_SECONDS", Kind::Number, &CliArgs::cloud_timeout_seconds},
    {"--update-status-path", "YELT_OSTREL_UPDATE_STATUS_PATH", Kind::Text, &CliArgs::update_status_path},
    {"--update-manifest-source", "YELT_OSTREL_UPDATE_MANIFEST_SOURCE", Kind::Trimmed, &CliArgs::update_manifest_source},
    {"--update-trust-public-key-path", "YELT_OSTREL_UPDATE_TRUST_PUBLIC_KEY_PATH", Kind::Text,
     &CliArgs::update_trust_public_key_path},
    {"--update-timeout-seconds", "YELT_OSTREL_UPDATE_TIMEOUT_SECONDS", Kind::Number, &CliArgs::update_timeout_seconds},
    {"--work-discovery-interval-seconds", nullptr, Kind::Number, &CliArgs::work_discovery_interval_seconds},
    {"--health-write-interval-seconds", nullptr, Kind::Number, &CliArgs::health_write_interval_seconds},
    {"--max-history-entries", nullptr, Kind::Number, &CliArgs::max_history_entries},
    {"--interval-seconds", nullptr, Kind::Number, &CliArgs::interval_seconds},
    {"--version", nullptr, Kind::Flag, &CliArgs::version},
};

// Sets (or unsets) the option's field from one raw value.
void apply_value(CliArgs& out, const OptionSpec& spec, std::optional<std::string_view> raw) {
  // Text that is not valid UTF-8 counts as no value, so it unsets the field rather than being
  // kept.
  if (raw && !is_valid_utf8(*raw)) raw.reset();
  if (spec.kind == Kind::Number) {
    // A value that does not parse leaves the field unset, replacing any earlier value: a variable
    // of "30" followed by the argument "abc" ends unset.
    out.*std::get<NumberField>(spec.field) = raw ? parse_number(*raw) : std::nullopt;
    return;
  }
  std::optional<std::string>& slot = out.*std::get<TextField>(spec.field);
  // Reset first so that a later source always replaces an earlier one, even when its value trims
  // to nothing.
  slot.reset();
  if (!raw) return;
  std::string_view v = *raw;
  switch (spec.kind) {
    case Kind::Text:
      slot = std::string(v);
      return;
    case Kind::TrimmedKeepEmpty:
      // Unlike Trimmed, a value of "   " here leaves the field set to an empty string, which
      // callers can tell apart from unset.
      slot = std::string(trim_unicode_white_space(v));
      return;
    case Kind::BaseUrl:
      v = trim_unicode_white_space(v);
      while (!v.empty() && v.back() == '/') v.remove_suffix(1);
      break;
    default:
      v = trim_unicode_white_space(v);
      break;
  }
  // Reached only by Trimmed and BaseUrl; Flag never gets here because parse_from handles flags
  // itself and no flag has a variable.
  if (!v.empty()) slot = std::string(v);
}

}  // namespace

// Copies the value, since the pointer getenv returns may be changed by a later setenv or unsetenv;
// a variable set to "" yields an empty string, not nullopt.
std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Falls back to the default when the variable is unset or not valid UTF-8; an empty value is
// returned as it is.
std::string cli_executable_path() {
  auto value = process_env(kCliBinPathEnv);
  if (value && is_valid_utf8(*value)) return *value;
  return kDefaultCliExecutablePath;
}

CliArgs CliArgs::parse_from(const EnvLookup& env, const std::vector<std::string>& args) {
  CliArgs out;
  for (const auto& spec : kOptions) {
    if (spec.env == nullptr) continue;
    auto value = env(spec.env);
    if (value) apply_value(out, spec, std::string_view(*value));
  }

  // Starts at 1 to skip the program name. Only exact matches count, so unknown arguments and forms
  // such as "--once=1" are skipped silently.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const OptionSpec* spec = nullptr;
    for (const auto& s : kOptions) {
      if (args[i] == s.name) {
        spec = &s;
        break;
      }
    }
    if (spec == nullptr) continue;
    if (spec->kind == Kind::Flag) {
      out.*std::get<FlagField>(spec->field) = true;
      continue;
    }
    // An option given last with no value after it unsets its field, even if a variable had set it.
    if (i + 1 >= args.size()) {
      apply_value(out, *spec, std::nullopt);
      continue;
    }
    ++i;
    apply_value(out, *spec, std::string_view(args[i]));
    // Records the index of the value, not of the option name; as parse copies argv one for one,
    // that index is valid in argv too.
    if (spec->name == "--cloud-prototype-access-key") {
      out.access_key_argument_indices.push_back(i);
    }
  }
  return out;
}

CliArgs CliArgs::parse(int argc, const char* const* argv) {
  std::vector<std::string> args;
  args.reserve(argc > 0 ? static_cast<std::size_t>(argc) : 0);
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  return parse_from(process_env, args);
}

// Must run after parsing: it zeroes the recorded argv entries in place and removes the variable,
// so a later parse would no longer see the key. Indices at or past argc and null entries are
// skipped.
void scrub_access_key(const CliArgs& args, int argc, char** argv) {
  for (std::size_t index : args.access_key_argument_indices) {
    if (index >= static_cast<std::size_t>(argc) || argv[index] == nullptr) continue;
    // explicit_bzero: the store must happen even though nothing reads the bytes again.
    ::explicit_bzero(argv[index], std::strlen(argv[index]));
  }
  ::unsetenv(kAccessKeyEnv);
}

}  // namespace ov
