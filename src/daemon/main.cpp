// ov-daemon's entry: logging, configuration, the cloud-pair check, then exactly one mode
// (service-update handoff, runtime-cleanup handoff, one pass, or the main loop).
#include <csignal>
#include <cstdio>
#include <string>

#include <curl/curl.h>

#include "common/log.hpp"
#include "daemon/core/allocator.hpp"
#include "daemon/core/cli_args.hpp"
#include "daemon/core/config.hpp"
#include "daemon/core/startup_error.hpp"
#include "daemon/core/version.hpp"
#include "daemon/loop/work_loop.hpp"
#include "daemon/updates/handoff.hpp"

namespace {

using ov::StartupError;

// Runs the delayed service-update handoff, which needs all three of --service-update-handoff-unit,
// -target and -backup. The first one missing is reported alone and nothing is attempted.
ov::Result<void, StartupError> run_service_update_handoff(const ov::CliArgs& args,
                                                          const ov::RuntimeDaemonConfig& config) {
  if (!args.service_update_handoff_unit) return ov::Err(StartupError::bare("missing --service-update-handoff-unit"));
  if (!args.service_update_handoff_target) {
    return ov::Err(StartupError::bare("missing --service-update-handoff-target"));
  }
  if (!args.service_update_handoff_backup) {
    return ov::Err(StartupError::bare("missing --service-update-handoff-backup"));
  }
  auto done = ov::updates::complete_service_update_handoff(config.systemctl_bin, *args.service_update_handoff_unit,
                                                           *args.service_update_handoff_target,
                                                           *args.service_update_handoff_backup);
  if (!done) return ov::Err(StartupError::with_context("failed to complete delayed service-update handoff", done.error()));
  return ov::Ok{};
}

// Runs the delayed runtime-cleanup handoff using only paths from the configuration; it takes no
// arguments of its own.
ov::Result<void, StartupError> run_runtime_cleanup_handoff(const ov::RuntimeDaemonConfig& config) {
  auto done = ov::updates::complete_runtime_cleanup_handoff(config.systemctl_bin, config.history_path,
                                                            config.update_status_path, config.setup_root);
  if (!done) return ov::Err(StartupError::with_context("failed to complete delayed runtime-cleanup handoff", done.error()));
  return ov::Ok{};
}

// Builds the configuration, then runs exactly one mode.
ov::Result<void, StartupError> run_daemon(const ov::CliArgs& args) {
  // A bad cloud-pair combination stops start-up here, before any mode runs.
  auto cloud = ov::build_cloud_sync_config(args);
  if (!cloud) return ov::Err(StartupError::bare(cloud.error()));
  // The command-line values are laid over the built-in defaults, together with the checked cloud
  // part.
  const ov::RuntimeDaemonConfig config =
      ov::overlay_cli_args(ov::RuntimeDaemonConfig::defaults(), args, std::move(cloud).value());

  // The order of these checks sets which flag wins. A handoff flag beats --once, and --once beats
  // the main loop.
  if (args.service_update_handoff) return run_service_update_handoff(args, config);
  if (args.runtime_cleanup_handoff) return run_runtime_cleanup_handoff(config);
  if (args.once) return ov::loop::run_one_pass(config);
  // MainLoop::run() never returns, so no Ok is needed after it.
  ov::loop::MainLoop(config, ov::derive_loop_parameters(args)).run();
}

}  // namespace

int main(int argc, char** argv) {
  // Process-wide set-up while this is the only thread: freed large buffers go back to the
  // system, a peer that closes a pipe or socket must not kill the daemon, and curl's global
  // state is initialised once.
  ov::configure_allocator();
  std::signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  ov::log::init_logging();
  const ov::CliArgs args = ov::CliArgs::parse(argc, argv);
  // Runs only after parsing, because it is given the parsed args together with argv.
  ov::scrub_access_key(args, argc, argv);

  if (args.version) {
    // The version is printed with an explicit length because kDaemonVersion is given as a data
    // pointer and a size.
    std::printf("ov-daemon %.*s\n", static_cast<int>(ov::kDaemonVersion.size()), ov::kDaemonVersion.data());
    return 0;
  }

  // Any start-up error is written unlogged to stderr as formatted text, and the process exits with
  // status 1.
  auto result = run_daemon(args);
  if (!result) {
    std::string text = ov::format_startup_error(result.error());
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 1;
  }
  return 0;
}
