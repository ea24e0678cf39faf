/*
 * Checks that ProvisionerConfig::from_env reads the variables listed in kVars, trims them and
 * falls back to fixed defaults, and that ProvisionerError renders its display, diagnostic and
 * cause texts. The fixture unsets every listed variable before and after each test, so values set
 * by one test cannot leak into another or into the defaults test. Each test sets its variables
 * first and only then calls from_env, which reads the environment at the moment of the call.
 */
#include "provisioner/config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "provisioner/error.hpp"

namespace ov::provisioner {
namespace {

// Every variable the tests may set. clear() unsets exactly these, so a variable a test sets but
// that is not listed here would survive into later tests.
const char* const kVars[] = {
    "YELT_OSTREL_GATEWAY_SERVICE_NAME", "YELT_OSTREL_INSTALL_COMMAND",
    "YELT_OSTREL_INSTALL_HEALTHCHECK_COMMAND", "YELT_OSTREL_INSTALL_HOOK_PATH",
    "YELT_OSTREL_CLI_BIN_PATH", "YELT_OSTREL_GATEWAY_SERVICE_UNIT_PATH",
    "YELT_OSTREL_SYSTEMCTL_BIN", "YELT_OSTREL_DISCORD_API_BASE_URL",
};

class ProvisionerConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (auto* v : kVars) ::unsetenv(v);
  }
};

TEST_F(ProvisionerConfigTest, DefaultsWhenUnset) {
  auto c = ProvisionerConfig::from_env();
  EXPECT_EQ(c.gateway_service_name, "yelt-ostrel-gateway.service");
  EXPECT_FALSE(c.install_command);
  EXPECT_FALSE(c.install_healthcheck_command);
  EXPECT_EQ(c.install_hook_path, "/usr/local/bin/yelt-ostrel-agent-install");
  EXPECT_EQ(c.cli_bin_path, "/usr/local/bin/ostrel");
  EXPECT_EQ(c.gateway_service_unit_path, "/etc/systemd/system/yelt-ostrel-gateway.service");
  EXPECT_EQ(c.systemctl_bin, "systemctl");
  // Only the suffix is pinned, so the test holds whatever host the default URL names.
  EXPECT_TRUE(c.discord_api_base_url.ends_with("/api/v10"));
}

TEST_F(ProvisionerConfigTest, ServiceNameSuffixRule) {
  struct Case {
    const char* value;
    const char* name;
  };
  // The rule traced case by case: the value is trimmed of whitespace, including no-break and
  // ideographic space; a blank value falls back to the default; a name not ending in lowercase
  // ".service" gets it appended, so "gw.SERVICE" becomes "gw.SERVICE.service", while ".service"
  // alone is kept as it is.
  const Case cases[] = {
      {"   ", "yelt-ostrel-gateway.service"},
      {" custom-gw ", "custom-gw.service"},
      {"yelt-ostrel-gateway", "yelt-ostrel-gateway.service"},
      {"gw.SERVICE", "gw.SERVICE.service"},
      {".service", ".service"},
      {"a.service", "a.service"},
      {"\u00a0\tgw\u3000", "gw.service"},
  };
  for (const auto& c : cases) {
    ::setenv("YELT_OSTREL_GATEWAY_SERVICE_NAME", c.value, 1);
    auto cfg = ProvisionerConfig::from_env();
    EXPECT_EQ(cfg.gateway_service_name, c.name) << '"' << c.value << '"';
    // The unit path follows the effective service name only because its own variable is unset
    // here; the next test shows that an explicit path wins.
    EXPECT_EQ(cfg.gateway_service_unit_path, std::filesystem::path("/etc/systemd/system") / c.name);
  }
}

TEST_F(ProvisionerConfigTest, SetValuesAreTrimmedAndUsedUnchanged) {
  ::setenv("YELT_OSTREL_GATEWAY_SERVICE_NAME", "other", 1);
  ::setenv("YELT_OSTREL_GATEWAY_SERVICE_UNIT_PATH", " /run/units/gw.unit ", 1);
  ::setenv("YELT_OSTREL_INSTALL_COMMAND", "", 1);
  ::setenv("YELT_OSTREL_INSTALL_HEALTHCHECK_COMMAND", " ostrel doctor\n", 1);
  ::setenv("YELT_OSTREL_CLI_BIN_PATH", "/opt/ostrel", 1);
  ::setenv("YELT_OSTREL_SYSTEMCTL_BIN", "\xff", 1);  // not UTF-8: unset
  // Trimming removes the leading space and the trailing newline, but a set value is otherwise used
  // as given: setting the service name to "other" does not change the explicit unit path, and an
  // empty install command reads as absent.
  auto c = ProvisionerConfig::from_env();
  EXPECT_EQ(c.gateway_service_unit_path, "/run/units/gw.unit");
  EXPECT_FALSE(c.install_command);
  EXPECT_EQ(c.install_healthcheck_command, "ostrel doctor");
  EXPECT_EQ(c.cli_bin_path, "/opt/ostrel");
  EXPECT_EQ(c.systemctl_bin, "systemctl");
}

TEST(ProvisionerErrorTest, DisplayForms) {
  EXPECT_EQ(ProvisionerError::message("exact text").display(), "exact text");
  EXPECT_EQ(ProvisionerError::message("exact text").diagnostic(), "Message(\"exact text\")");
  ProvisionerError io(IoError::from_errno(ENOENT));
  EXPECT_EQ(io.display(), "I/O error: No such file or directory (os error 2)");
  // The JSON error carries a message plus line and column. display() adds the "JSON error: "
  // prefix and the position, while causes() holds only the inner message with its position.
  ProvisionerError js(json::JsonError{"missing field `version`", 1, 2});
  EXPECT_EQ(js.display(), "JSON error: missing field `version` at line 1 column 2");
  EXPECT_EQ(js.causes(), std::vector<std::string>{"missing field `version` at line 1 column 2"});
}

}  // namespace
}  // namespace ov::provisioner
