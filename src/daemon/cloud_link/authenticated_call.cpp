/*
 * Supplies the two credential steps that the call wrapper runs: reuse the stored credential or
 * exchange the claim token for one, and, after a rejection, clear, save and exchange again. Both
 * finish by reading the credential back from the state, because the exchange only reports whether
 * a fresh one arrived.
 */
#include "daemon/cloud_link/authenticated_call.hpp"

#include "daemon/cloud_link/registration.hpp"

namespace ov::cloud_link {

namespace {

// After an exchange that reported a fresh credential: the credential, or the
// "did not persist" error when the state lost it.
DResult<std::string> stored_credential(const CloudBridgeState& state) {
  if (!state.device_credential) return Err(DaemonError::message(std::string(kCredentialNotPersistedText)));
  return *state.device_credential;
}

}  // namespace

DResult<std::string> obtain_device_credential(const CloudSyncConfig& config, CloudBridgeState& state) {
  if (state.device_credential) return *state.device_credential;
  OV_ASSIGN_OR_RETURN(bool fresh, exchange_device_credential_if_possible(config, state));
  if (!fresh) return Err(DaemonError::message(std::string(kCredentialUnavailableText)));
  return stored_credential(state);
}

DResult<std::string> refresh_rejected_device_credential(const CloudSyncConfig& config, CloudBridgeState& state,
                                                        const CloudRequestError& rejection) {
  OV_TRY(clear_device_credential(config, state));
  OV_ASSIGN_OR_RETURN(bool fresh, exchange_device_credential_if_possible(config, state));
  // The first rejection's message is appended, so the caller sees why the original request failed.
  if (!fresh) return Err(DaemonError::message(std::string(kCredentialRejectedText) + rejection.message));
  return stored_credential(state);
}

}  // namespace ov::cloud_link
