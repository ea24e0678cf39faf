// The credential wrapper around every signed device operation.
//
// `operation` is called with the credential text and performs one signed request; it
// returns CloudResult<T> and leaves the bridge state alone, so it may run twice. The
// wrapper:
//   1. without a stored credential, runs the claim-token exchange first ("unavailable" when
//      it gives none, "did not persist" when the state still has none);
//   2. calls the operation with the stored credential, untrimmed;
//   3. on 401 or 403 clears the credential and its header name, saves the state, exchanges
//      once and, with a fresh credential, calls the operation once more (signed anew);
//      without one it fails with the "rejected" text carrying the first error;
//   4. returns any other failure, and the retry's, as a message error (status dropped).
// Save and exchange errors come back as they are. It queues and logs nothing.
#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include "daemon/cloud_link/bridge_state.hpp"
#include "daemon/cloud_link/signed_request.hpp"
#include "daemon/core/config.hpp"
#include "daemon/core/error.hpp"

namespace ov::cloud_link {

inline constexpr std::string_view kCredentialUnavailableText =
    "cloud device credential is unavailable and claim-token exchange did not return a fresh credential";
inline constexpr std::string_view kCredentialNotPersistedText =
    "cloud device credential exchange did not persist a usable credential";
inline constexpr std::string_view kCredentialRejectedText =
    "cloud device credential was rejected and claim-token exchange did not return a fresh credential: ";

// Step 1: the stored credential, obtained through the exchange when there is none.
DResult<std::string> obtain_device_credential(const CloudSyncConfig& config, CloudBridgeState& state);
// Step 3 up to the retry: clear and save, exchange, and give the fresh credential.
DResult<std::string> refresh_rejected_device_credential(const CloudSyncConfig& config, CloudBridgeState& state,
                                                        const CloudRequestError& rejection);

namespace detail {
template <class R>
struct CloudResultValue;
template <class T>
struct CloudResultValue<Result<T, CloudRequestError>> {
  using type = T;
};
}  // namespace detail

template <class Operation>
auto device_authenticated_cloud_call(const CloudSyncConfig& config, CloudBridgeState& state, Operation&& operation)
    -> DResult<typename detail::CloudResultValue<std::invoke_result_t<Operation&, const std::string&>>::type> {
  using T = typename detail::CloudResultValue<std::invoke_result_t<Operation&, const std::string&>>::type;
  auto finish = [](auto&& result) -> DResult<T> {
    if (!result) return Err(result.error().to_daemon_error());
    if constexpr (std::is_void_v<T>) {
      return Ok{};
    } else {
      return std::move(result).value();
    }
  };

  OV_ASSIGN_OR_RETURN(std::string credential, obtain_device_credential(config, state));
  auto first = operation(std::as_const(credential));
  if (first || !first.error().is_credential_rejection()) return finish(std::move(first));
  OV_ASSIGN_OR_RETURN(std::string fresh, refresh_rejected_device_credential(config, state, first.error()));
  return finish(operation(std::as_const(fresh)));
}

}  // namespace ov::cloud_link
